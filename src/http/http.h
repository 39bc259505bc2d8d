#pragma once
// The HTTP server the program's listeners run on. The request and response
// records it hands to handlers live in net/http_message.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// A certificate chain and its private key, both PEM, for a server over TLS.
struct TlsIdentity {
  std::string certificateChainPem;
  std::string privateKeyPem;
};

struct HttpServerOptions {
  // For a TLS handshake, from the accept.
  std::chrono::milliseconds handshakeTimeout{10000};
  // For the header of every request, counted from its first byte (for the
  // first request, from the accept or the end of the handshake), however
  // slowly the bytes come.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // For the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{60000};
  // For the whole body of a request; an upload still running then gets 408.
  std::chrono::milliseconds bodyTimeout{60000};
  // For writing an answer.
  std::chrono::milliseconds writeTimeout{60000};
  // A request header larger than this is answered 431.
  size_t headerLimit = 64u << 10;
  // When set, every connection speaks TLS (1.2 or later) with this identity.
  std::optional<TlsIdentity> tls;
  // The body limit of the handler-only constructor.
  size_t bodyLimit = 16u << 20;
  // Open connections at most. At the bound a new connection takes the place
  // of one still shaking hands, sending its header or waiting for its next
  // request: the one that has sent the fewest bytes since, then the one
  // waiting the longest (those within candidateGrace of it after all
  // others); a connection whose request passed the remote authentication is
  // never taken. With none to take, the new one is turned away. 0: a
  // quarter of the open-files limit, at most 512.
  size_t maxConnections = 0;
  // A connection is judged by the bytes it has sent only once it has been a
  // candidate this long; until then it goes after the others.
  std::chrono::milliseconds candidateGrace{1000};
  // Open connections from one peer address at most, the same way among that
  // address's own connections; 0: no bound of its own.
  size_t maxPerAddress = 0;
  // Handler threads: kept, at most, and how long an extra one may stay idle.
  int coreWorkers = 2;
  int maxWorkers = 64;
  std::chrono::milliseconds workerIdle{30000};
  // Headers of every answer the server writes itself (malformed requests,
  // time-outs) so that they carry what the handlers' answers carry.
  std::vector<std::pair<std::string, std::string>> headers;
  // Receives serve errors (the process log).
  std::function<void(const std::string&)> errorLog;
};

// A request handler in two steps, so that nothing of a body is read before
// the request is known to be accepted.
struct HttpService {
  // Decides on the header alone (the body is empty). Returns the limit to
  // read the body with, or nothing after filling res with the refusal.
  std::function<std::optional<size_t>(HttpRequest&, HttpResponse&)> admit;
  // Answers an admitted request; res is as admit left it. A body over the
  // limit is not read: the request comes with bodyTooLarge set instead.
  HttpHandler handle;
};

// Serves HTTP/1.1 on one listening socket. Handlers run on a bounded pool of
// worker threads, so a handler may block (on locks, cores, disks) without
// holding up other connections.
class HttpServer {
 public:
  HttpServer(HttpService service, HttpServerOptions options);
  // Every request admitted, with options.bodyLimit.
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on the socket (taken over) in a background thread.
  // Error: the socket cannot be taken over, or the TLS identity is not usable.
  Status serve(ListenSocket&& socket);
  // Stops accepting, closes idle connections, waits at most grace for open
  // requests, then closes everything; a handler still running is left to
  // finish on its own and its answer goes nowhere.
  void shutdown(std::chrono::milliseconds grace);
  // Closes everything at once.
  void close();

  struct Impl;  // connection sessions reach the server through it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nodeharbor
