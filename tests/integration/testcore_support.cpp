#include "testcore_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "util/crypto.h"

extern char** environ;

namespace nodeharbor::testcore_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- files

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "testcore-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string TempDir::core(const std::string& name) const {
  std::string p = file(name);
  if (std::filesystem::is_symlink(p)) return p;
  std::error_code ec;
  std::filesystem::create_symlink(NODEHARBOR_TESTCORE, p, ec);
  if (ec) throw std::runtime_error("symlink " + p + ": " + ec.message());
  return p;
}

// ---------------------------------------------------------------- sockets

namespace {

// Owned POSIX socket; clients use plain blocking calls with a receive time
// limit so that a fault in the core fails a test instead of hanging it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd dialLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

void sendAll(const Fd& fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the peer went away; the reply tells the test what happened
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the stream ends (or fails, or times out).
std::string readToEnd(const Fd& fd, std::string already = {}) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    already.append(buf, static_cast<std::size_t>(n));
  }
  return already;
}

// Reads exactly n bytes (fewer when the stream ends first).
std::string readExactly(const Fd& fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads an HTTP head; bytes after it are left in rest.
std::string readHead(const Fd& fd, std::string& rest) {
  std::string data;
  char buf[1024];
  for (;;) {
    auto pos = data.find("\r\n\r\n");
    if (pos != std::string::npos) {
      rest = data.substr(pos + 4);
      return data.substr(0, pos + 4);
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      rest.clear();
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

uint16_t freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind port 0");
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool portAccepts(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool waitForPort(uint16_t port, Process* p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(port)) return true;
    if (p && !p->running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------- processes

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& dir) {
  logPath_ = dir + "/process-" + newID() + ".log";
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("TESTCORE_", 0) == 0 || env.count(name)) continue;
    envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<std::string> argText = {exe};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + exe + ": " + std::strerror(rc));
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)); }

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string Process::output() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult runCore(const std::string& exe, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& dir) {
  Process p(exe, args, env, dir);
  RunResult r;
  auto st = p.wait(std::chrono::seconds(20));
  r.status = st ? *st : -2;
  r.output = p.output();
  return r;
}

// ---------------------------------------------------------------- origin

namespace {

class OriginConn : public std::enable_shared_from_this<OriginConn> {
 public:
  explicit OriginConn(tcp::socket s) : socket_(std::move(s)) {}
  void start() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, buf_, "\r\n\r\n", [this, self](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      std::istream in(&buf_);
      std::string method, target;
      in >> method >> target;
      std::string body = OriginServer::bodyFor(target);
      out_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
      asio::async_write(socket_, asio::buffer(out_), [this, self](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

 private:
  tcp::socket socket_;
  asio::streambuf buf_;
  std::string out_;
};

}  // namespace

struct OriginServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<OriginConn>(std::move(s))->start();
      accept();
    });
  }
};

OriginServer::OriginServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

OriginServer::~OriginServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// ---------------------------------------------------------------- clients

std::string originRequest(const std::string& host, uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: testcore-test\r\nConnection: close\r\n\r\n";
}

Exchange httpForward(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  std::string req = "GET http://" + host + ":" + std::to_string(port) + path + " HTTP/1.1\r\nHost: " + host + ":" +
                    std::to_string(port) + "\r\nProxy-Connection: keep-alive\r\n" + extraHeaders + "\r\n";
  sendAll(fd, req);
  x.sentBytes = req.size();
  x.response = readToEnd(fd);
  x.handshakeOk = x.response.rfind("HTTP/1.1 200", 0) == 0;
  return x;
}

Exchange httpConnect(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  std::string target = host + ":" + std::to_string(port);
  sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extraHeaders + "\r\n");
  std::string rest;
  x.handshake = readHead(fd, rest);
  x.handshakeOk = x.handshake.rfind("HTTP/1.1 200", 0) == 0;
  if (!x.handshakeOk) return x;
  std::string req = originRequest(host, port, path);
  sendAll(fd, req);
  x.sentBytes = req.size();
  x.response = readToEnd(fd, rest);
  return x;
}

Exchange socks5(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                const std::optional<std::pair<std::string, std::string>>& auth) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  sendAll(fd, auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  std::string method = readExactly(fd, 2);
  x.handshake = method;
  if (method.size() != 2 || method[0] != 5 || method[1] != (auth ? 2 : 0)) return x;
  if (auth) {
    std::string a = "\x01";
    a.push_back(static_cast<char>(auth->first.size()));
    a += auth->first;
    a.push_back(static_cast<char>(auth->second.size()));
    a += auth->second;
    sendAll(fd, a);
    std::string status = readExactly(fd, 2);
    x.handshake += status;
    if (status.size() != 2 || status[1] != 0) return x;
  }
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  sendAll(fd, req);
  std::string reply = readExactly(fd, 10);  // IPv4 bound address
  x.handshake += reply;
  x.handshakeOk = reply.size() == 10 && reply[0] == 5 && reply[1] == 0;
  if (!x.handshakeOk) return x;
  std::string get = originRequest(host, port, path);
  sendAll(fd, get);
  x.sentBytes = get.size();
  x.response = readToEnd(fd);
  return x;
}

HttpAnswer httpGet(uint16_t port, const std::string& target, const std::string& extraHeaders) {
  HttpAnswer a;
  Fd fd = dialLoopback(port);
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
                  "Connection: close\r\n\r\n");
  std::string rest;
  std::string head = readHead(fd, rest);
  if (head.size() >= 12) a.status = std::atoi(head.substr(9, 3).c_str());
  a.body = readToEnd(fd, rest);
  return a;
}

// ---------------------------------------------------------------- documents

Json xrayInbound(const std::string& tag, uint16_t port) {
  return {{"tag", tag},
          {"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "mixed"},
          {"settings", {{"auth", "noauth"}, {"udp", true}}}};
}

Json singInbound(const std::string& tag, uint16_t port) {
  return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

Json xrayRule(const std::string& inbound, const std::string& outbound, const Json& condition) {
  Json r = condition;
  r["type"] = "field";
  r["inboundTag"] = Json::array({inbound});
  r["outboundTag"] = outbound;
  return r;
}

Json singRule(const std::string& inbound, const Json& fields) {
  Json r = fields;
  r["inbound"] = Json::array({inbound});
  return r;
}

Json xrayDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t metricsPort,
                  const std::string& domainStrategy) {
  Json outbounds = Json::array({{{"tag", "block"}, {"protocol", "blackhole"}},
                                {{"tag", "direct"}, {"protocol", "freedom"}}});
  for (const auto& o : extraOutbounds) outbounds.push_back(o);
  Json doc = {{"log", {{"loglevel", "info"}, {"access", "none"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"routing", {{"domainStrategy", domainStrategy}, {"rules", rules}}}};
  if (metricsPort > 0) {
    doc["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(metricsPort)}};
    doc["stats"] = Json::object();
    doc["policy"] = {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}};
  }
  return doc;
}

Json singDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t apiPort,
                  const std::string& secret) {
  Json outbounds = Json::array({{{"tag", "direct"}, {"type", "direct"}}});
  for (const auto& o : extraOutbounds) outbounds.push_back(o);
  Json allRules = rules;
  allRules.push_back({{"action", "reject"}});
  Json doc = {{"log", {{"level", "info"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "local"}}})}}},
              {"route", {{"rules", allRules}, {"default_domain_resolver", "local"}}}};
  if (apiPort > 0)
    doc["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", secret}}}};
  return doc;
}

}  // namespace nodeharbor::testcore_test
