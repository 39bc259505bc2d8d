// The server: accepts connections on the socket it was given, runs each
// session on a strand of its loop thread and stops gracefully.
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "http/listen_socket.h"
#include "http/server_impl.h"
#include "platform/limits.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A server context with the one certificate chain and key, TLS 1.2 or later.
Result<std::unique_ptr<asio::ssl::context>> tlsContext(const TlsIdentity& id) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return fail("tls: cannot require TLS 1.2");
  ctx->use_certificate_chain(asio::buffer(id.certificateChainPem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(id.privateKeyPem), asio::ssl::context::pem, ec);
  if (ec) return fail("tls: " + ec.message());
  return ctx;
}

size_t connectionBound(size_t configured) {
  if (configured > 0) return configured;
  // Leave most descriptors to the cores' logs, the data files and the other listener.
  const size_t files = static_cast<size_t>(platform::openFileLimit());
  return std::clamp<size_t>(files / 4, 16, 512);
}

WorkerPoolLimits poolLimits(const HttpServerOptions& o) {
  return {o.coreWorkers, o.maxWorkers, o.workerIdle};
}

}  // namespace

HttpServer::Impl::Impl(HttpServerOptions o, std::shared_ptr<asio::io_context> context)
    : options(std::move(o)),
      maxConnections(connectionBound(options.maxConnections)),
      ioOwner(std::move(context)),
      io(*ioOwner),
      workers(poolLimits(options)) {}

void HttpServer::Impl::log(const std::string& message) const {
  if (options.errorLog) options.errorLog(message);
}

void HttpServer::Impl::addBusy(int delta) {
  MutexLock l(m);
  busy += delta;
  cv.notifyAll();
}

void HttpServer::Impl::remove(std::uint64_t id) {
  MutexLock l(m);
  sessions.erase(id);
  cv.notifyAll();
}

bool HttpServer::Impl::evictIdle() {
  std::shared_ptr<Session> oldest;
  {
    MutexLock l(m);
    for (;;) {
      std::uint64_t best = 0;
      oldest.reset();
      for (auto& [id, s] : sessions) {
        const std::uint64_t t = s->idleSince().load();
        if (t != 0 && (best == 0 || t < best)) {
          best = t;
          oldest = s;
        }
      }
      if (!oldest) return false;
      // Taken by this call alone, even when the next accept comes first.
      if (oldest->idleSince().compare_exchange_strong(best, 0)) break;
    }
  }
  asio::post(oldest->executor(), [oldest] { oldest->evictIfIdle(); });
  return true;
}

void HttpServer::Impl::onAcceptError(const boost::system::error_code& ec) {
  log("http: Accept error: " + ec.message());
  // Out of descriptors: free one for the next client (the panel) and back
  // off, doubling the pause up to a second, rather than spin on the error.
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evictIdle();
  acceptDelay = std::clamp(acceptDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  auto t = std::make_shared<asio::steady_timer>(io, acceptDelay);
  t->async_wait([self = shared_from_this(), t](boost::system::error_code) { self->accept(); });
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(
      asio::make_strand(io), [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec != asio::error::operation_aborted && !self->stopping) self->onAcceptError(ec);
          return;
        }
        self->acceptDelay = std::chrono::milliseconds(0);
        size_t open;
        {
          MutexLock l(self->m);
          open = self->sessions.size();
        }
        // At the bound the connection idle the longest makes room; when every
        // connection is at work the new one is turned away.
        if (open >= self->maxConnections && !self->evictIdle()) {
          boost::system::error_code ignored;
          socket.close(ignored);
          return self->accept();
        }
        std::shared_ptr<Session> s;
        {
          MutexLock l(self->m);
          const std::uint64_t id = ++self->accepted;
          if (self->tls) {
            s = std::make_shared<StreamSession<TlsStream>>(
                TlsStream(beast::tcp_stream(std::move(socket)), *self->tls), self, id);
          } else {
            s = std::make_shared<StreamSession<PlainStream>>(PlainStream(std::move(socket)), self, id);
          }
          self->sessions.emplace(id, s);
        }
        asio::dispatch(s->executor(), [s] { s->start(); });
        self->accept();
      });
}

void HttpServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    MutexLock l(m);
    for (auto& [id, s] : sessions) all.push_back(s);
  }
  for (auto& s : all) asio::post(s->executor(), [s] { s->closeIfIdle(); });
}

HttpServer::HttpServer(HttpService service, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->service = std::move(service);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  const size_t limit = impl_->options.bodyLimit;
  impl_->service.admit = [limit](HttpRequest&, HttpResponse&) -> std::optional<size_t> { return limit; };
  impl_->service.handle = [handler = std::move(handler)](HttpRequest& req, HttpResponse& res) {
    if (req.bodyTooLarge) return plainText(res, 413, "http: request body too large");
    handler(req, res);
  };
}

HttpServer::~HttpServer() { close(); }

Status HttpServer::serve(ListenSocket&& socket) {
  if (!socket.isOpen()) return fail("http: listener is not open");
  if (impl_->thread.joinable()) return fail("http: already serving");
  // Nothing runs yet: the server's state is made anew on the listener's loop,
  // and the listener moves within that loop.
  auto moved = std::make_shared<Impl>(std::move(impl_->options), socket.impl_->io);
  moved->service = std::move(impl_->service);
  moved->acceptor = std::move(socket.impl_->acceptor);
  impl_ = std::move(moved);
  if (impl_->options.tls) {
    auto ctx = tlsContext(*impl_->options.tls);
    if (!ctx) return fail(ctx.error().message);
    impl_->tls = std::move(*ctx);
  }
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        // A handler must not end the server; note it and keep serving.
        impl->log(std::string("http: ") + e.what());
      }
    }
  });
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  if (!impl.thread.joinable()) return;
  impl.stopping = true;
  asio::post(impl.io, [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  // Idle connections close now; busy ones close after their answer is sent.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    impl.closeIdle();
    MutexLock l(impl.m);
    if (impl.sessions.empty() && impl.busy == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    impl.cv.waitUntil(impl.m,
                      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  close();
}

void HttpServer::close() {
  auto& impl = *impl_;
  impl.stopping = true;
  if (!impl.thread.joinable()) return;
  std::vector<std::shared_ptr<Session>> all;
  {
    MutexLock l(impl.m);
    for (auto& [id, s] : impl.sessions) all.push_back(s);
  }
  asio::post(impl.io, [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  // The loop stops only once every connection is closed: a stopped loop
  // runs nothing more, and a socket left open would keep its client waiting.
  auto left = std::make_shared<std::atomic<size_t>>(all.size());
  auto closed = std::make_shared<std::promise<void>>();
  auto allClosed = closed->get_future();
  for (auto& s : all)
    asio::post(s->executor(), [s, left, closed] {
      s->closeNow();
      if (--*left == 0) closed->set_value();
    });
  if (!all.empty()) allClosed.wait_for(std::chrono::seconds(1));
  all.clear();
  {
    MutexLock l(impl.m);
    impl.loopEnded = true;
  }
  asio::post(impl.io, [&impl] { impl.io.stop(); });
  impl.work.reset();
  impl.thread.join();
  // Handlers still running are not waited for: one blocked for good (on a
  // file, a lock) must not keep the program from ending. Their answers go
  // nowhere.
  impl.workers.stop();
  {
    MutexLock l(impl.m);
    impl.sessions.clear();
  }
  // What the stopped loop still holds (the ends of the closed connections'
  // reads and timers) holds their sessions, and through them the server:
  // run it out, so that both can go.
  impl.io.restart();
  impl.io.poll();
}

}  // namespace nodeharbor
