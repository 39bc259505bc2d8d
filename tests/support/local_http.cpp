#include "local_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nodeharbor::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// Waits until fd is readable or the stop flag is set; false on stop.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// "127.0.0.1:8080", "localhost:8080" or the stand-in remote host -> 8080;
// anything else (not loopback) -> 0.
int loopbackPort(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = hostPort.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != kStandInRemoteHost) return 0;
  try {
    return std::stoi(hostPort.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

LocalListener::LocalListener() {
  if (!listener_.ok()) throw std::runtime_error("local listener: bind failed");
}

LocalListener::~LocalListener() = default;

void LocalListener::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LocalListener::stop() {
  {
    std::lock_guard<std::mutex> l(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

bool LocalListener::waitStopping(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(stopMu_);
  return stopCv_.wait_for(l, limit, [this] { return stopping_.load(); });
}

std::string LocalListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string LocalListener::remoteURL(const std::string& path, const std::string& scheme) const {
  return scheme + "://" + kStandInRemoteHost + ":" + std::to_string(port()) + path;
}

std::vector<LocalRequest> LocalListener::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t LocalListener::count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

void LocalListener::acceptLoop() {
  while (waitReadable(listener_.fd(), stopping_)) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void LocalListener::handle(int fd) {
  std::string data;
  size_t end = std::string::npos;
  char buf[8192];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536 || !waitReadable(fd, stopping_)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  LocalRequest req;
  if (!parseHead(data.substr(0, end), req)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
  }
  serve(fd, req, data.substr(end + 4));
}

void LocalListener::writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool LocalListener::parseHead(const std::string& head, LocalRequest& req) {
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  return true;
}

std::string LocalListener::replyText(const LocalReply& reply) {
  const bool bodyless = reply.status == 204 || reply.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (!bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!bodyless) out += reply.body;
  return out;
}

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) { start(); }
LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::serve(int fd, const LocalRequest& request, std::string) {
  const LocalReply reply = handler_(request);
  if (reply.hang) {
    while (!waitStopping(std::chrono::seconds(1))) {
    }
    return;
  }
  if (reply.delay.count() > 0 && waitStopping(reply.delay)) return;
  writeAll(fd, replyText(reply));
  // Let the client close first, so that no reset reaches it before it has read.
  ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stopping() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 0) break;
  }
}

LocalHttpProxy::LocalHttpProxy() { start(); }
LocalHttpProxy::~LocalHttpProxy() { stop(); }

void LocalHttpProxy::serve(int fd, const LocalRequest& request, std::string rest) {
  if (int status = refuse_.load()) {
    writeAll(fd, replyText(LocalReply{status, {}, "refused by proxy"}));
    return;
  }
  const bool tunnel = request.method == "CONNECT";
  std::string hostPort = request.target;
  std::string path = "/";
  if (!tunnel) {
    if (!hostPort.starts_with("http://")) {
      writeAll(fd, replyText(LocalReply{400, {}, "not a proxy request"}));
      return;
    }
    hostPort = hostPort.substr(7);
    auto slash = hostPort.find('/');
    if (slash != std::string::npos) {
      path = hostPort.substr(slash);
      hostPort = hostPort.substr(0, slash);
    }
  }
  int port = loopbackPort(hostPort);
  int upstream = port > 0 ? connectLoopback(port) : -1;
  if (upstream < 0) {
    writeAll(fd, replyText(LocalReply{502, {}, "upstream unreachable"}));
    return;
  }
  if (tunnel) {
    writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) writeAll(upstream, rest);
  } else {
    std::string out = request.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : request.headers)
      if (!k.starts_with("proxy-") && k != "connection") out += k + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    writeAll(upstream, out);
  }
  // Relay both ways until either side closes.
  char buf[16384];
  pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping()) {
    int r = ::poll(fds, 2, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      writeAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
    }
    if (closed) break;
  }
  ::close(upstream);
}

}  // namespace nodeharbor::test
