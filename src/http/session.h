#pragma once
// One HTTP connection of the server (private to the folder), organised as
// Beast's advanced server: read a request's header, let a worker admit it,
// read its body, hand it to a worker, write the answer, read the next.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "http/http.h"

namespace nodeharbor {

// Counts the bytes a connection receives (TLS records included), so that the
// server can tell a client that sends nothing from one at work; no limit.
class ReceivedBytes {
 public:
  void countInto(std::atomic<std::uint64_t>* counter) { counter_ = counter; }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) const noexcept {
    if (counter_) counter_->fetch_add(n, std::memory_order_relaxed);
  }
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}

  std::atomic<std::uint64_t>* counter_ = nullptr;
};

using CountedTcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, ReceivedBytes>;
using PlainStream = CountedTcpStream;
using TlsStream = boost::beast::ssl_stream<CountedTcpStream>;

// Every operation runs on the connection's strand; the server holds each
// session in its table until it finishes.
class Session {
 public:
  virtual ~Session() = default;

  virtual void start() = 0;
  virtual boost::asio::any_io_executor executor() = 0;

  // Closes the connection unless a request is being handled or answered.
  virtual void closeIfIdle() = 0;
  // Closes the connection the server took as the one to give way, unless it
  // has already closed itself on finding it was taken.
  virtual void evict() = 0;
  virtual void closeNow() = 0;

  // A connection may give way to a new one from its start until its first
  // header is complete, and again while it waits for (or reads the header
  // of) a next request, unless a request of it passed the remote
  // authentication. The tick at which it last became such a candidate; 0
  // while it is not one. The server takes it by setting 0.
  std::atomic<std::uint64_t>& candidateSince() { return candidateSince_; }
  // When it last became a candidate.
  std::chrono::steady_clock::time_point candidateAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(candidateAt_.load(std::memory_order_relaxed)));
  }
  // Bytes received since it last became a candidate.
  std::uint64_t receivedAsCandidate() const {
    const std::uint64_t at = receivedAtOffer_.load(std::memory_order_relaxed);
    const std::uint64_t now = received_.load(std::memory_order_relaxed);
    return now > at ? now - at : 0;
  }

 protected:
  std::atomic<std::uint64_t> candidateSince_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> receivedAtOffer_{0};
  std::atomic<std::chrono::steady_clock::rep> candidateAt_{0};

  void markCandidateAt() {
    candidateAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
};

// A session over a plain TCP stream or over TLS on one (explicitly
// instantiated for PlainStream and TlsStream in session.cpp).
template <class Stream>
class StreamSession final : public Session, public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  // tick: the server's clock at the accept, from which the connection is a
  // candidate to give way.
  StreamSession(Stream&& stream, std::shared_ptr<HttpServer::Impl> server, std::uint64_t id,
                std::uint64_t tick);

  // A TLS connection shakes hands first, within the handshake allowance.
  void start() override;
  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  void closeIfIdle() override;
  void evict() override;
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
  // Becomes a candidate to give way again, unless authenticated.
  void offer();
  // Stops being a candidate; false when the server took it meanwhile, and
  // the connection is to close.
  bool withdraw();
  void noteAuthenticated(const HttpRequest& req);
  CountedTcpStream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  Stream stream_;
  boost::asio::steady_timer bodyTimer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<HttpServer::Impl> server_;
  std::uint64_t id_;
  bool candidate_ = true;  // this side's view: a candidate since the accept
  bool authenticated_ = false;
  bool firstRequest_ = true;
  bool keepAlive_ = true;
  bool version10_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool bodyUnread_ = false;  // the request's body was not (fully) read
  bool bodyTimedOut_ = false;
};

}  // namespace nodeharbor
