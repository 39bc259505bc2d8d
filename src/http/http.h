#pragma once
// The HTTP server the program's listeners run on. The request and response
// records it hands to handlers live in net/http_message.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_message.h"
#include "util/result.h"

namespace nodeharbor {

// A TCP listening socket over IPv4, bound before the server that uses it exists.
class ListenSocket {
 public:
  ListenSocket();
  ~ListenSocket();
  ListenSocket(ListenSocket&&) noexcept;
  ListenSocket& operator=(ListenSocket&&) noexcept;

  // Binds and listens on host:port. The error text reads like
  // "listen tcp 127.0.0.1:15060: bind: address already in use".
  static Result<ListenSocket> listen(const std::string& host, int port);
  int port() const;
  bool isOpen() const;
  void close();

 private:
  friend class HttpServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  size_t bodyLimit = 16u << 20;
  // Receives serve errors (the process log).
  std::function<void(const std::string&)> errorLog;
};

// Serves HTTP/1.1 on one listening socket. Each request's handler runs on a
// worker thread of its own, so a handler may block (on locks, cores, disks)
// without holding up other connections.
class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on the socket (taken over) in a background thread.
  Status serve(ListenSocket&& socket);
  // Stops accepting, closes idle connections, waits at most grace for open
  // requests, then closes everything.
  void shutdown(std::chrono::milliseconds grace);
  // Closes everything at once.
  void close();

  struct Impl;  // connection sessions reach the server through it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nodeharbor
