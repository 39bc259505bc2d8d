#pragma once
// HTTP types and the server the program's listeners run on. The request and
// response are plain records so that handlers can be tested without sockets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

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
  bool localAccess = false;  // set by the access guard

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
