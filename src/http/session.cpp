#include "http/session.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "http/beast_message.h"
#include "http/server_impl.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long an unread body is discarded after the answer before closing.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Parse errors of a request header; the rest (closed, reset, timed out)
// ends the connection without an answer.
bool malformed(const beast::error_code& ec) {
  // Socket and TLS errors belong to other categories and are no fault in the request's text.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::short_read;
}

bool expectsContinue(const BeastRequest& msg) {
  auto it = msg.find(bhttp::field::expect);
  if (it == msg.end()) return false;
  std::string v(it->value());
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

}  // namespace

template <class Stream>
StreamSession<Stream>::StreamSession(Stream&& stream, std::shared_ptr<HttpServer::Impl> server,
                                     std::uint64_t id, std::uint64_t tick)
    : stream_(std::move(stream)), bodyTimer_(stream_.get_executor()), server_(std::move(server)), id_(id) {
  lowest().rate_policy().countInto(&received_);
  markCandidateAt();
  candidateSince_ = tick;
}

template <class Stream>
void StreamSession<Stream>::start() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest().expires_after(server_->options.handshakeTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->finish(ec);
                              self->doRead(true);
                            });
  } else {
    doRead(true);
  }
}

// Wider than evictIfIdle: busy_ is set once a header is complete, so this also closes a connection
// in its handshake, halfway through a header or draining.
template <class Stream>
void StreamSession<Stream>::closeIfIdle() {
  if (!busy_) closeNow();
}

template <class Stream>
void StreamSession<Stream>::evict() {
  if (!candidate_) return;
  candidate_ = false;
  closeNow();
}

// Leaves the server's table alone: the pending operation fails and its completion calls finish.
// While a worker has the request, the later write fails and does the same.
template <class Stream>
void StreamSession<Stream>::closeNow() {
  beast::error_code ec;
  bodyTimer_.cancel();
  lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest().close();
}

template <class Stream>
void StreamSession<Stream>::offer() {
  if (candidate_ || authenticated_) return;
  candidate_ = true;
  receivedAtOffer_.store(received_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  markCandidateAt();
  candidateSince_ = ++server_->candidateClock;
}

template <class Stream>
bool StreamSession<Stream>::withdraw() {
  if (!candidate_) return true;
  candidate_ = false;
  return candidateSince_.exchange(0) != 0;
}

template <class Stream>
void StreamSession<Stream>::noteAuthenticated(const HttpRequest& req) {
  if (req.authenticated) authenticated_ = true;
}

// Repeated calls with the same value count once. A request adds 1 after its header, doWrite
// changes nothing and onWrite takes 1 away; a drifting count would hold up shutdown, which waits
// for zero.
template <class Stream>
void StreamSession<Stream>::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  server_->addBusy(busy ? 1 : -1);
}

template <class Stream>
void StreamSession<Stream>::doRead(bool first) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
  // The body's limit is the route's, known once the request is admitted.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  firstRequest_ = first;
  bodyUnread_ = false;
  bodyTimedOut_ = false;
  offer();
  if (buffer_.size() > 0) {
    // Pipelined: the next request is already here.
    lowest().expires_after(server_->options.readHeaderTimeout);
    return readHeader();
  }
  lowest().expires_after(first ? server_->options.readHeaderTimeout : server_->options.idleTimeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&StreamSession::onFirstByte, this->shared_from_this()));
}

template <class Stream>
void StreamSession<Stream>::onFirstByte(beast::error_code ec, std::size_t n) {
  if (ec) return finish(ec);
  buffer_.commit(n);
  // The header allowance runs from the request's first byte; for a first
  // request it has run since the connection opened.
  if (!firstRequest_) lowest().expires_after(server_->options.readHeaderTimeout);
  readHeader();
}

template <class Stream>
void StreamSession<Stream>::readHeader() {
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&StreamSession::onReadHeader, this->shared_from_this()));
}

template <class Stream>
void StreamSession<Stream>::onReadHeader(beast::error_code ec, std::size_t) {
  // Taken to make room while its header came in: it goes as if closed first.
  if (!withdraw()) return finish({});
  if (ec == bhttp::error::header_limit) return answerSelf(431, "431 Request Header Fields Too Large");
  if (ec && malformed(ec)) return answerSelf(400, "400 Bad Request");
  if (ec) return finish(ec);
  // Admission may wait on locks; the client has nothing to send meanwhile.
  lowest().expires_never();
  const BeastRequest& msg = parser_->get();
  if (!wellFormedHeader(msg)) return answerSelf(400, "400 Bad Request");
  keepAlive_ = msg.keep_alive();
  version10_ = msg.version() == 10;
  head_ = msg.method() == bhttp::verb::head;
  BeastRequest head;
  head.base() = msg.base();
  beast::error_code pec;
  const auto peer = lowest().socket().remote_endpoint(pec);
  auto converted = toHttpRequest(std::move(head), pec ? std::nullopt : std::optional<tcp::endpoint>(peer));
  if (!converted) return answerSelf(400, "400 Bad Request");
  auto req = std::make_shared<HttpRequest>(std::move(*converted));
  auto res = std::make_shared<HttpResponse>();
  setBusy(true);
  auto self = this->shared_from_this();
  server_->workers.post([self, req, res]() mutable {
    std::optional<size_t> limit;
    try {
      limit = self->server_->service.admit(*req, *res);
    } catch (const std::exception& e) {
      *res = HttpResponse();
      plainText(*res, 500, "Internal Server Error");
      self->server_->log(std::string("http: panic serving request: ") + e.what());
    }
    asio::post(self->stream_.get_executor(), [self, req, res, limit] { self->onAdmitted(req, res, limit); });
  });
}

template <class Stream>
void StreamSession<Stream>::onAdmitted(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res,
                                       std::optional<size_t> limit) {
  noteAuthenticated(*req);
  const bool bodyAhead = !parser_->is_done();
  if (!limit) {
    // Refused on its header: the body is never read.
    if (bodyAhead) bodyUnread_ = true;
    return doWrite(std::move(*res));
  }
  if (!bodyAhead) return handle(req, res);
  if (auto length = parser_->content_length(); length && *length > *limit) {
    req->bodyTooLarge = true;
    bodyUnread_ = true;
    return handle(req, res);
  }
  parser_->body_limit(*limit);
  if (expectsContinue(parser_->get()) && !version10_) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    lowest().expires_after(server_->options.bodyTimeout);
    return asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                             [self = this->shared_from_this(), req, res](beast::error_code ec, std::size_t) {
                               if (ec) return self->finish(ec);
                               self->readBody(req, res);
                             });
  }
  readBody(req, res);
}

template <class Stream>
void StreamSession<Stream>::readBody(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res) {
  // The stream's own timer would close the socket; this one leaves room
  // for an answer.
  lowest().expires_never();
  bodyTimer_.expires_after(server_->options.bodyTimeout);
  bodyTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    // Cancelling the timer also completes the wait, with an error.
    if (ec) return;
    self->bodyTimedOut_ = true;
    beast::error_code ignored;
    // Makes the pending read complete with an error while the socket stays open for the 408.
    self->lowest().socket().cancel(ignored);
  });
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = this->shared_from_this(), req, res](beast::error_code ec, std::size_t) {
                      self->onReadBody(req, res, ec);
                    });
}

template <class Stream>
void StreamSession<Stream>::onReadBody(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res,
                                       beast::error_code ec) {
  bodyTimer_.cancel();
  // Looked at before ec, which holds just the cancelled read's error and would end the connection
  // unanswered.
  if (bodyTimedOut_) {
    setBusy(false);
    return answerSelf(408, "408 Request Timeout");
  }
  // Also ahead of malformed, which would make it a 400 and keep the request from its handler.
  if (ec == bhttp::error::body_limit) {
    req->bodyTooLarge = true;
    bodyUnread_ = true;
    return handle(req, res);
  }
  if (ec && malformed(ec)) {
    setBusy(false);
    return answerSelf(400, "400 Bad Request");
  }
  if (ec) return finish(ec);
  // req was built from the header alone, so its body is filled in here.
  req->body = std::move(parser_->get().body());
  handle(req, res);
}

template <class Stream>
void StreamSession<Stream>::handle(std::shared_ptr<HttpRequest> req, std::shared_ptr<HttpResponse> res) {
  auto self = this->shared_from_this();
  server_->workers.post([self, req, res]() mutable {
    try {
      self->server_->service.handle(*req, *res);
    } catch (const std::exception& e) {
      *res = HttpResponse();
      plainText(*res, 500, "Internal Server Error");
      self->server_->log(std::string("http: panic serving request: ") + e.what());
    }
    const std::shared_ptr<HttpServer::Impl> server = self->server_;
    bool ended = false;
    {
      MutexLock l(server->m);
      ended = server->loopEnded;
      if (!ended)
        asio::post(self->stream_.get_executor(), [self, req, res] {
          self->noteAuthenticated(*req);
          self->doWrite(std::move(*res));
        });
    }
    // The session's sockets and timers go before the loop they belong to.
    if (ended) self.reset();
  });
}

template <class Stream>
void StreamSession<Stream>::answerSelf(int status, const char* text) {
  HttpResponse res;
  for (const auto& [k, v] : server_->options.headers) res.setHeader(k, v);
  plainText(res, status, text);
  // After a header that failed to parse, this flag is still the previous request's; an earlier
  // HEAD would suppress the text.
  head_ = false;
  keepAlive_ = false;
  // What is left of the request is not read.
  bodyUnread_ = true;
  doWrite(std::move(res));
}

template <class Stream>
void StreamSession<Stream>::doWrite(HttpResponse&& res) {
  setBusy(true);
  // Unread body bytes would be taken for the start of the next request.
  if (server_->stopping || bodyUnread_) keepAlive_ = false;
  const bool headerOnly = head_ || bodilessStatus(res.status);
  // Shared with the completion handler because the write refers to the message until it ends; the
  // serializer below is held for the same reason.
  auto out = std::make_shared<BeastResponse>(
      toBeastResponse(std::move(res), head_, keepAlive_, httpDate(std::time(nullptr))));
  // An HTTP/1.0 client keeps the connection only when told so.
  if (keepAlive_ && version10_) out->set(bhttp::field::connection, "keep-alive");
  lowest().expires_after(server_->options.writeTimeout);
  if (headerOnly) {
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*out);
    bhttp::async_write_header(
        stream_, *sr,
        [self = this->shared_from_this(), out, sr](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  } else {
    bhttp::async_write(
        stream_, *out,
        [self = this->shared_from_this(), out](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }
}

template <class Stream>
void StreamSession<Stream>::onWrite(beast::error_code ec) {
  setBusy(false);
  // Comes before the keepAlive_ test: an unread body has already cleared that flag, and the
  // connection would close without draining.
  if (!ec && bodyUnread_) return drain();
  if (ec || !keepAlive_ || server_->stopping) return finish(ec);
  doRead(false);
}

template <class Stream>
void StreamSession<Stream>::drain() {
  beast::error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole drain and not renewed per read, so a client that trickles bytes is
  // still cut off after two seconds.
  lowest().expires_after(kDrainTime);
  auto scratch = std::make_shared<std::array<char, 4096>>();
  // The object is its own completion handler and moves itself into the next read. The call below,
  // with its default empty error, starts the first one.
  struct Loop {
    std::shared_ptr<StreamSession> self;
    std::shared_ptr<std::array<char, 4096>> scratch;
    void operator()(beast::error_code ec = {}, std::size_t = 0) {
      // The answer is already written, so whatever ended the drain is not passed on for logging.
      if (ec || self->server_->stopping) return self->finish({});
      self->stream_.async_read_some(asio::buffer(*scratch), std::move(*this));
    }
  };
  Loop{this->shared_from_this(), scratch}();
}

template <class Stream>
void StreamSession<Stream>::finish(beast::error_code ec) {
  // Clients that leave and timeouts are ordinary ends and are not logged, nor is anything during a
  // stop.
  if (ec && ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
      ec != asio::error::operation_aborted && ec != asio::error::connection_reset && ec != asio::error::eof &&
      ec != bhttp::error::partial_message && ec != asio::ssl::error::stream_truncated && !server_->stopping) {
    server_->log("http: connection error: " + ec.message());
  }
  closeNow();
  setBusy(false);
  // Drops the table's reference; the completion handler that led here still holds the session
  // until it returns.
  server_->remove(id_);
}

// The member templates are defined in this source alone, so another stream type needs its own line
// here to link.
template class StreamSession<PlainStream>;
template class StreamSession<TlsStream>;

}  // namespace nodeharbor
