#include <algorithm>
#include <optional>
#include <utility>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/http.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// Runs tasks on threads that are started on demand and kept while busy: a
// handler that blocks never holds up another request.
class WorkerPool {
 public:
  ~WorkerPool() { join(); }
  void post(std::function<void()> task) {
    std::unique_lock<std::mutex> l(m_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { run(); });
  }
  void join() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        task();
        l.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(l);
      --idle_;
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct ListenSocket::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

ListenSocket::ListenSocket() = default;
ListenSocket::~ListenSocket() = default;
ListenSocket::ListenSocket(ListenSocket&&) noexcept = default;
ListenSocket& ListenSocket::operator=(ListenSocket&&) noexcept = default;

Result<ListenSocket> ListenSocket::listen(const std::string& host, int port) {
  ListenSocket s;
  s.impl_ = std::make_unique<Impl>();
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto lower = [](std::string m) {
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
  };
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return fail(where + lower(ec.message()));
  if (port < 0 || port > 65535) return fail(where + "invalid port");
  auto& a = s.impl_->acceptor;
  a.open(tcp::v4(), ec);
  if (ec) return fail(where + "socket: " + lower(ec.message()));
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return fail(where + "bind: " + lower(ec.message()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + lower(ec.message()));
  return s;
}

int ListenSocket::port() const {
  if (!isOpen()) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool ListenSocket::isOpen() const { return impl_ && impl_->acceptor.is_open(); }

void ListenSocket::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// ---------------------------------------------------------------------------

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpHandler handler;
  HttpServerOptions options;
  asio::io_context io;
  // Keeps the loop running while a handler works on a worker thread and no
  // socket operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::thread thread;
  WorkerPool workers;
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  int busy = 0;  // requests being handled or written
  std::atomic<bool> stopping{false};

  void accept();
  void closeIdle();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void start() { doRead(true); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Called on the io thread.
  void closeIfIdle() {
    if (!busy_) closeNow();
  }
  void closeNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void doRead(bool first) {
    parser_.emplace();
    parser_->body_limit(server_->options.bodyLimit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(first ? server_->options.readHeaderTimeout : server_->options.idleTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onReadHeader, shared_from_this()));
  }

  void onReadHeader(beast::error_code ec, std::size_t) {
    if (ec) return finish(ec);
    // The body gets the idle allowance: a slow upload is not a stalled header.
    stream_.expires_after(server_->options.idleTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::body_limit) {
      HttpResponse res;
      plainText(res, 413, "http: request body too large");
      keepAlive_ = false;
      return write(std::move(res), false);
    }
    if (ec) return finish(ec);
    stream_.expires_never();
    auto msg = parser_->release();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    std::string_view rawPath = std::string_view(req->target).substr(0, q);
    if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
    keepAlive_ = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    if (!unescapePath(rawPath, req->path) || (rawPath.empty() || rawPath[0] != '/')) {
      // Absolute-form or asterisk targets and broken escapes are not served.
      if (rawPath.rfind("http://", 0) == 0 || rawPath.rfind("https://", 0) == 0) {
        auto slash = rawPath.find('/', rawPath.find("//") + 2);
        std::string p = slash == std::string_view::npos ? "/" : std::string(rawPath.substr(slash));
        if (!unescapePath(p, req->path)) return badRequest();
      } else {
        return badRequest();
      }
    }
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    beast::error_code pec;
    auto peer = stream_.socket().remote_endpoint(pec);
    if (!pec) {
      auto addr = peer.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      req->remoteAddr = addr.to_string();
      req->remotePort = peer.port();
    }
    busy_ = true;
    {
      std::lock_guard<std::mutex> l(server_->m);
      ++server_->busy;
    }
    auto self = shared_from_this();
    server_->workers.post([self, req, head] {
      HttpResponse res;
      try {
        self->server_->handler(*req, res);
      } catch (const std::exception& e) {
        res = HttpResponse();
        plainText(res, 500, "Internal Server Error");
        if (self->server_->options.errorLog) self->server_->options.errorLog(std::string("http: panic serving request: ") + e.what());
      }
      asio::post(self->stream_.get_executor(), [self, res = std::move(res), head]() mutable {
        self->write(std::move(res), head);
      });
    });
  }

  void badRequest() {
    HttpResponse res;
    plainText(res, 400, "400 Bad Request");
    keepAlive_ = false;
    write(std::move(res), false);
  }

  void write(HttpResponse&& res, bool head) {
    if (!busy_) {
      busy_ = true;
      std::lock_guard<std::mutex> l(server_->m);
      ++server_->busy;
    }
    if (server_->stopping) keepAlive_ = false;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out->insert(k, v);
    if (out->find(bhttp::field::date) == out->end()) out->set(bhttp::field::date, httpDate());
    const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (head || noBody) {
      if (!noBody && out->find(bhttp::field::content_length) == out->end())
        out->set(bhttp::field::content_length, std::to_string(res.body.size()));
    } else {
      if (out->find(bhttp::field::content_type) == out->end() && !res.body.empty())
        out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    out->keep_alive(keepAlive_);
    stream_.expires_after(std::chrono::seconds(60));
    if (head || noBody) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*out);
      bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code ec, std::size_t) {
        self->onWrite(ec);
      });
    } else {
      bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
        self->onWrite(ec);
      });
    }
  }

  void onWrite(beast::error_code ec) {
    busy_ = false;
    {
      std::lock_guard<std::mutex> l(server_->m);
      --server_->busy;
    }
    server_->cv.notify_all();
    if (ec || !keepAlive_ || server_->stopping) return finish(ec);
    doRead(false);
  }

  void finish(beast::error_code ec) {
    if (ec && ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset && ec != asio::error::eof && ec != bhttp::error::partial_message &&
        server_->options.errorLog && !server_->stopping) {
      server_->options.errorLog("http: connection error: " + ec.message());
    }
    closeNow();
    std::lock_guard<std::mutex> l(server_->m);
    server_->sessions.erase(shared_from_this());
    server_->cv.notify_all();
  }

  static std::string httpDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<HttpServer::Impl> server_;
  bool keepAlive_ = true;
  bool busy_ = false;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !self->stopping) {
        if (self->options.errorLog) self->options.errorLog("http: Accept error: " + ec.message());
        // Out of descriptors and the like: try again shortly rather than spin.
        auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
        t->async_wait([self, t](beast::error_code) { self->accept(); });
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

}  // namespace nodeharbor

namespace nodeharbor {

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
    if (impl.cv.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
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
