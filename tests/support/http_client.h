#pragma once
// A minimal HTTP/1.1 client for tests: one request per connection to a
// server on 127.0.0.1.
#include <chrono>
#include <map>
#include <string>

namespace nodeharbor::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // chunked bodies joined
  std::string error;                           // transport failure
};

// One request over a fresh connection to 127.0.0.1:port. A Host header is
// added unless headers carry one; the answer is read until the server closes.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// True once GET / on 127.0.0.1:port answers at all (the server is serving,
// not merely bound); false when the limit passes first.
bool waitForHttp(int port, std::chrono::milliseconds limit);

}  // namespace nodeharbor::test
