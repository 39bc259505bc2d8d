// The server: accepts connections on the socket it was given, runs each
// session on a strand of its loop thread and stops gracefully.
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/listen_socket.h"
#include "http/server_impl.h"

namespace nodeharbor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void HttpServer::Impl::accept() {
  acceptor.async_accept(
      asio::make_strand(io), [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec != asio::error::operation_aborted && !self->stopping) {
            if (self->options.errorLog) self->options.errorLog("http: Accept error: " + ec.message());
            // Out of descriptors and the like: try again shortly rather than spin.
            auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
            t->async_wait([self, t](boost::system::error_code) { self->accept(); });
          }
          return;
        }
        auto s = std::make_shared<Session>(std::move(socket), self);
        {
          std::lock_guard<std::mutex> l(self->m);
          self->sessions.insert(s);
        }
        asio::dispatch(s->executor(), [s] { s->start(); });
        self->accept();
      });
}

void HttpServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> l(m);
    all.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : all) asio::post(s->executor(), [s] { s->closeIfIdle(); });
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() { close(); }

Status HttpServer::serve(ListenSocket&& socket) {
  if (!socket.isOpen()) return fail("http: listener is not open");
  boost::system::error_code ec;
  auto native = socket.impl_->acceptor.release(ec);
  if (ec) return fail("http: " + ec.message());
  impl_->acceptor.assign(tcp::v4(), native, ec);
  if (ec) return fail("http: " + ec.message());
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        // A handler must not end the server; note it and keep serving.
        if (impl->options.errorLog) impl->options.errorLog(std::string("http: ") + e.what());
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
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    impl.closeIdle();
    std::unique_lock<std::mutex> l(impl.m);
    if (impl.sessions.empty() && impl.busy == 0) break;
    if (impl.cv.wait_until(
            l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            [&] { return impl.sessions.empty() && impl.busy == 0; }))
      break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  close();
}

void HttpServer::close() {
  auto& impl = *impl_;
  impl.stopping = true;
  if (!impl.thread.joinable()) return;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> l(impl.m);
    all.assign(impl.sessions.begin(), impl.sessions.end());
  }
  asio::post(impl.io, [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  for (auto& s : all) asio::post(s->executor(), [s] { s->closeNow(); });
  all.clear();
  // Give the closes a moment to run, then stop the loop.
  asio::post(impl.io, [&impl] { impl.io.stop(); });
  impl.work.reset();
  impl.thread.join();
  // Handlers still running finish on their workers; their answers go nowhere.
  impl.workers.join();
  std::lock_guard<std::mutex> l(impl.m);
  impl.sessions.clear();
}

}  // namespace nodeharbor
