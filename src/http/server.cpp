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
#include <tuple>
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

// TLS 1.2 suites of the usual intermediate server profile: forward secret,
// authenticated encryption only. TLS 1.3 keeps OpenSSL's own suites, all AEAD.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A server context with the one certificate chain and key, TLS 1.2 or later,
// without compression or renegotiation.
Result<std::unique_ptr<asio::ssl::context>> tlsContext(const TlsIdentity& id) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail("tls: cannot require TLS 1.2");
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) return fail("tls: cannot set the cipher suites");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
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
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  if (!it->second.leaving) forget(it->second);
  sessions.erase(it);
  cv.notifyAll();
}

void HttpServer::Impl::forget(Entry& e) {
  e.leaving = true;
  --open;
  auto at = perAddress.find(e.peer);
  if (at != perAddress.end() && --at->second == 0) perAddress.erase(at);
}

std::shared_ptr<Session> HttpServer::Impl::takeCandidate(const asio::ip::address* peer) {
  // A scan of the table, only when a listener or an address is full.
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    Entry* best = nullptr;
    bool bestFresh = false;
    std::uint64_t bestSince = 0, bestBytes = 0;
    for (auto& [id, e] : sessions) {
      if (e.leaving || (peer && e.peer != *peer)) continue;
      const std::uint64_t since = e.session->candidateSince().load();
      if (since == 0) continue;
      // One that has only just come has had no time to send: it goes after
      // the others, whatever they sent.
      const bool fresh = now - e.session->candidateAt() < options.candidateGrace;
      const std::uint64_t bytes = e.session->receivedAsCandidate();
      if (!best || std::tie(fresh, bytes, since) < std::tie(bestFresh, bestBytes, bestSince)) {
        best = &e;
        bestFresh = fresh;
        bestSince = since;
        bestBytes = bytes;
      }
    }
    if (!best) return nullptr;
    // Taken by this call alone: a session that stops being a candidate at
    // the same moment either sees it taken and closes, or wins and stays.
    if (best->session->candidateSince().compare_exchange_strong(bestSince, 0)) {
      forget(*best);
      return best->session;
    }
  }
}

bool HttpServer::Impl::makeRoom(const asio::ip::address& peer,
                                std::vector<std::shared_ptr<Session>>& leaving) {
  if (options.maxPerAddress > 0) {
    auto at = perAddress.find(peer);
    // A full address makes room among its own connections only.
    if (at != perAddress.end() && at->second >= options.maxPerAddress) {
      auto s = takeCandidate(&peer);
      if (!s) return false;
      leaving.push_back(std::move(s));
    }
  }
  if (open < maxConnections) return true;
  auto s = takeCandidate(nullptr);
  if (!s) return false;
  leaving.push_back(std::move(s));
  return true;
}

bool HttpServer::Impl::evictOne() {
  std::shared_ptr<Session> s;
  {
    MutexLock l(m);
    s = takeCandidate(nullptr);
  }
  if (!s) return false;
  asio::post(s->executor(), [s] { s->evict(); });
  return true;
}

void HttpServer::Impl::onAcceptError(const boost::system::error_code& ec) {
  log("http: Accept error: " + ec.message());
  // Out of descriptors: free one for the next client (the panel) and back
  // off, doubling the pause up to a second, rather than spin on the error.
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evictOne();
  acceptDelay = std::clamp(acceptDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  auto t = std::make_shared<asio::steady_timer>(io, acceptDelay);
  t->async_wait([self = shared_from_this(), t](boost::system::error_code) { self->accept(); });
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](boost::system::error_code ec,
                                                                           tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !self->stopping) self->onAcceptError(ec);
      return;
    }
    self->acceptDelay = std::chrono::milliseconds(0);
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec).address();
    // An answer goes out as written: over TLS its header and body are
    // records of their own, and the second must not wait for the client's
    // delayed acknowledgement of the first.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At a bound a candidate makes room; when every connection is at
    // work or authenticated the new one is turned away.
    std::vector<std::shared_ptr<Session>> leaving;
    std::shared_ptr<Session> s;
    {
      MutexLock l(self->m);
      if (pec || !self->makeRoom(peer, leaving)) {
        socket.close(ignored);
      } else {
        const std::uint64_t id = ++self->accepted;
        const std::uint64_t tick = ++self->candidateClock;
        if (self->tls) {
          s = std::make_shared<StreamSession<TlsStream>>(
              TlsStream(CountedTcpStream(std::move(socket)), *self->tls), self, id, tick);
        } else {
          s = std::make_shared<StreamSession<PlainStream>>(PlainStream(std::move(socket)), self, id, tick);
        }
        self->sessions.emplace(id, Entry{s, peer});
        ++self->open;
        ++self->perAddress[peer];
      }
    }
    for (auto& gone : leaving) asio::post(gone->executor(), [gone] { gone->evict(); });
    if (s) asio::dispatch(s->executor(), [s] { s->start(); });
    self->accept();
  });
}

void HttpServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    MutexLock l(m);
    for (auto& [id, e] : sessions) all.push_back(e.session);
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
    for (auto& [id, e] : impl.sessions) all.push_back(e.session);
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
