#include "http/session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "http/beast_message.h"
#include "http/server_impl.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

Session::Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> server)
    : stream_(std::move(socket)), server_(std::move(server)) {}

void Session::closeIfIdle() {
  if (!busy_) closeNow();
}

void Session::closeNow() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void Session::doRead(bool first) {
  parser_.emplace();
  parser_->body_limit(server_->options.bodyLimit);
  parser_->header_limit(64 * 1024);
  stream_.expires_after(first ? server_->options.readHeaderTimeout : server_->options.idleTimeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Session::onReadHeader, shared_from_this()));
}

void Session::onReadHeader(beast::error_code ec, std::size_t) {
  if (ec) return finish(ec);
  // The body gets the idle allowance: a slow upload is not a stalled header.
  stream_.expires_after(server_->options.idleTimeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

void Session::onRead(beast::error_code ec, std::size_t) {
  if (ec == bhttp::error::body_limit) {
    HttpResponse res;
    plainText(res, 413, "http: request body too large");
    keepAlive_ = false;
    return doWrite(std::move(res), false);
  }
  if (ec) return finish(ec);
  stream_.expires_never();
  auto msg = parser_->release();
  keepAlive_ = msg.keep_alive();
  const bool head = msg.method() == bhttp::verb::head;
  beast::error_code pec;
  const auto peer = stream_.socket().remote_endpoint(pec);
  auto converted = toHttpRequest(std::move(msg), pec ? std::nullopt : std::optional<tcp::endpoint>(peer));
  if (!converted) return badRequest();
  auto req = std::make_shared<HttpRequest>(std::move(*converted));
  setBusy();
  auto self = shared_from_this();
  server_->workers.post([self, req, head] {
    HttpResponse res;
    try {
      self->server_->handler(*req, res);
    } catch (const std::exception& e) {
      res = HttpResponse();
      plainText(res, 500, "Internal Server Error");
      if (self->server_->options.errorLog)
        self->server_->options.errorLog(std::string("http: panic serving request: ") + e.what());
    }
    asio::post(self->stream_.get_executor(),
               [self, res = std::move(res), head]() mutable { self->doWrite(std::move(res), head); });
  });
}

void Session::badRequest() {
  HttpResponse res;
  plainText(res, 400, "400 Bad Request");
  keepAlive_ = false;
  doWrite(std::move(res), false);
}

void Session::setBusy() {
  if (busy_) return;
  busy_ = true;
  std::lock_guard<std::mutex> l(server_->m);
  ++server_->busy;
}

void Session::doWrite(HttpResponse&& res, bool head) {
  setBusy();
  if (server_->stopping) keepAlive_ = false;
  const bool headerOnly = head || bodilessStatus(res.status);
  auto out = std::make_shared<BeastResponse>(
      toBeastResponse(std::move(res), head, keepAlive_, httpDate(std::time(nullptr))));
  stream_.expires_after(std::chrono::seconds(60));
  if (headerOnly) {
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*out);
    bhttp::async_write_header(
        stream_, *sr,
        [self = shared_from_this(), out, sr](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  } else {
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->onWrite(ec);
    });
  }
}

void Session::onWrite(beast::error_code ec) {
  busy_ = false;
  {
    std::lock_guard<std::mutex> l(server_->m);
    --server_->busy;
  }
  server_->cv.notify_all();
  if (ec || !keepAlive_ || server_->stopping) return finish(ec);
  doRead(false);
}

void Session::finish(beast::error_code ec) {
  if (ec && ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
      ec != asio::error::operation_aborted && ec != asio::error::connection_reset && ec != asio::error::eof &&
      ec != bhttp::error::partial_message && server_->options.errorLog && !server_->stopping) {
    server_->options.errorLog("http: connection error: " + ec.message());
  }
  closeNow();
  std::lock_guard<std::mutex> l(server_->m);
  server_->sessions.erase(shared_from_this());
  server_->cv.notify_all();
}

}  // namespace nodeharbor
