/*
 * Accepts loopback connections on one thread and serves each on its own thread, which reads up to
 * the blank line, records the request, calls the handler and writes the reply. Requests are logged
 * before the handler runs, so a test can count one that is still delayed or held open. Every wait
 * either polls in short slices or sleeps on a condition variable, which lets stopping cut it
 * short. Stopping joins the acceptor first and the connection threads after it.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection carries
// one request, answered by a handler (status, headers, body), optionally
// after a delay or never (held open until the server stops). It answers a
// proxy's absolute-form request just as an origin request, so it can stand
// for a connectivity-check endpoint and for the proxy in front of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodeharbor::test {

struct Asked {
  std::string method;
  std::string target;                          // as sent: "/path" or "http://host:port/path"
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Answer {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ignored when hang is set, since serve() tests that first.
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer; the connection stays open until stop
};

class AnswerServer {
 public:
  using Handler = std::function<Answer(const Asked&)>;

  explicit AnswerServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port makes the kernel pick a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the listening socket and port_ are set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~AnswerServer() { stop(); }

  void stop() {
    {
      // The flag changes under stopMu_ so that a thread in sleepFor() cannot test it, miss the
      // notify and sleep on. A second call, such as the destructor after an explicit stop(),
      // returns here.
      std::lock_guard<std::mutex> l(stopMu_);
      if (stopping_.exchange(true)) return;
    }
    stopCv_.notify_all();
    // With the acceptor gone, connections_ can no longer grow.
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      // The threads are moved out and joined without mu_, because serve() takes mu_ to log its
      // request and would deadlock against a join that held it.
      std::lock_guard<std::mutex> l(mu_);
      conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Asked> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop goes unnoticed.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits until limit passes or the server stops; true when stopping.
  bool sleepFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(stopMu_);
    return stopCv_.wait_for(l, limit, [&] { return stopping_.load(); });
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stopping_) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    const auto end = in.find("\r\n\r\n");
    // The client closed or the server is stopping before the headers were complete: nothing is
    // logged or answered.
    if (end == std::string::npos) {
      ::close(c);
      return;
    }
    Asked asked;
    size_t lineEnd = in.find("\r\n");
    const std::string first = in.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // index 4.
    const auto s1 = first.find(' '), s2 = first.rfind(' ');
    asked.method = first.substr(0, s1);
    asked.target = first.substr(s1 + 1, s2 - s1 - 1);
    // end is where the last header line stops, so pos becomes end + 2 after it and the loop
    // finishes; a request without headers never enters it.
    for (size_t pos = lineEnd + 2; pos < end;) {
      size_t e = in.find("\r\n", pos);
      std::string line = in.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      asked.headers[name] = value;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(asked);
    }
    // Runs on the connection's thread with no lock held, so handlers may overlap and must guard
    // state they share, but may call count() or requests().
    Answer a = handler_(asked);
    if (a.hang) {
      while (!sleepFor(std::chrono::seconds(1))) {
      }
      ::close(c);
      return;
    }
    // A stop during the delay closes the connection without a reply.
    if (a.delay.count() > 0 && sleepFor(a.delay)) {
      ::close(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    // 204 and 304 replies carry no body, so a body set by the handler is dropped for them.
    if (a.status != 204 && a.status != 304)
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (a.status != 204 && a.status != 304) out += a.body;
    size_t done = 0;
    while (done < out.size()) {
      // send() may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished
      // client into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Let the client close first, so no reset reaches it before it has read.
    pollfd p{c, POLLIN, 0};
    ::poll(&p, 1, 1000);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread acceptor_;
  // Guards connections_ and requests_; mutable so the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<Asked> requests_;
};

}  // namespace nodeharbor::test
