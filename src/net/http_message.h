#pragma once
// HTTP request and response records: what a handler reads and writes, with
// no sockets behind them, so that every subsystem can serve and be tested
// through plain values.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodeharbor {

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // decoded path without the query
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // peer IP text
  uint16_t remotePort = 0;
  bool tls = false;
  bool localAccess = false;    // set by the access guard
  bool authenticated = false;  // set by the access guard: remote credentials passed
  bool bodyTooLarge = false;   // the body was over the limit and is not read
  // Kept with the request until it is answered: a place admission took for it.
  std::shared_ptr<const void> hold;

  // First value of the header (case-blind name), empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of the header (case-blind name).
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// A plain-text answer: status, "text/plain; charset=utf-8", nosniff, and the
// message followed by a line feed.
void plainText(HttpResponse& res, int status, std::string_view message);

// Sets status 301 and Location.
void redirect(HttpResponse& res, std::string location);

}  // namespace nodeharbor
