#pragma once
// An HTTPS origin on 127.0.0.1 for tests: a self-signed certificate for
// 127.0.0.1 made at start (its PEM file is the only trust a client needs),
// one request per connection, answers from a handler, every request recorded.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_http.h"
#include "temp_dir.h"

namespace nodeharbor::test {

class LocalHttpsServer {
 public:
  using Handler = std::function<LocalReply(const LocalRequest&)>;
  explicit LocalHttpsServer(Handler handler);
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  int port() const { return listener_.port(); }
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  // The PEM file of the server's certificate.
  const std::string& certificateFile() const { return certFile_; }
  std::vector<LocalRequest> requests() const;

 private:
  struct Tls;
  void acceptLoop();
  void handle(int fd);

  Handler handler_;
  TempDir dir_{"nh-https"};
  std::string certFile_;
  std::unique_ptr<Tls> tls_;
  HeldPort listener_{HeldPort::Listening};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<LocalRequest> requests_;
  std::thread acceptor_;
};

}  // namespace nodeharbor::test
