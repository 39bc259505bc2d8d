#pragma once
// One HTTP connection of the server (private to the folder), organised as
// Beast's advanced server: read a request's header, let a worker admit it,
// read its body, hand it to a worker, write the answer, read the next.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/http.h"

namespace nodeharbor {

// Every operation runs on the connection's strand; the server holds each
// session in its table until it finishes.
class Session {
 public:
  virtual ~Session() = default;

  virtual void start() = 0;
  virtual boost::asio::any_io_executor executor() = 0;

  // Closes the connection unless a request is being handled or answered.
  virtual void closeIfIdle() = 0;
  // Closes the connection if it still waits for a request.
  virtual void evictIfIdle() = 0;
  virtual void closeNow() = 0;
  // The tick at which the connection began to wait for a request; 0 while
  // it reads or answers one. Taken (set to 0) by the server to evict it.
  std::atomic<std::uint64_t>& idleSince() { return idleSince_; }

 protected:
  std::atomic<std::uint64_t> idleSince_{0};
};

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A session over a plain TCP stream or over TLS on one (explicitly
// instantiated for PlainStream and TlsStream in session.cpp).
template <class Stream>
class StreamSession final : public Session, public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  StreamSession(Stream&& stream, std::shared_ptr<HttpServer::Impl> server, std::uint64_t id);

  // A TLS connection shakes hands first, within the header allowance.
  void start() override;
  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  void closeIfIdle() override;
  void evictIfIdle() override;
  void closeNow() override;

 private:
  // The first request gets the header allowance from the start; a later
  // one the idle allowance until its first byte, then the header allowance.
  void doRead(bool first);
  void onFirstByte(boost::beast::error_code ec, std::size_t n);
  void readHeader();
  void onReadHeader(boost::beast::error_code ec, std::size_t);
  void onAdmitted(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res,
                  std::optional<size_t> limit);
  void readBody(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res);
  void onReadBody(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res,
                  boost::beast::error_code ec);
  void handle(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res);
  // An answer of the server itself (malformed request, time-out); the
  // connection closes after it.
  void answerSelf(int status, const char* text);
  void doWrite(HttpResponse&& res);
  void onWrite(boost::beast::error_code ec);
  // After an answer to a request whose body was not read: stop sending,
  // discard what still comes for a short while, then close, so that the
  // client sees the answer rather than a reset.
  void drain();
  // Logs unexpected errors, closes and leaves the server's table.
  void finish(boost::beast::error_code ec);
  void setBusy(bool busy);
  void setWaiting(bool waiting);
  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  Stream stream_;
  boost::asio::steady_timer bodyTimer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<HttpServer::Impl> server_;
  std::uint64_t id_;
  bool waiting_ = false;
  bool firstRequest_ = true;
  bool keepAlive_ = true;
  bool version10_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool bodyUnread_ = false;  // the request's body was not (fully) read
  bool bodyTimedOut_ = false;
};

}  // namespace nodeharbor
