// A keep-alive HTTP load generator for the panel benchmarks:
//   http_load <port> <path> <connections> <seconds> [header: value ...]
// Prints requests per second and the median and p99 latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens a TCP connection to the loopback address and returns its descriptor, which the caller
// closes, or -1 if connecting fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Turns off Nagle's algorithm, so a small request leaves at once and its delay does not end up
  // in the latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one whole answer (Content-Length bodies only). False on failure.
bool readAnswer(int fd, std::string& buf) {
  // Receives until buf holds the headers and the full body. buf belongs to the connection and must
  // be passed again on the next call, since it may already hold later bytes.
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // The header name is matched case-sensitively, and a match beyond the header end lies in the
      // body, so it does not count.
      if (cl == std::string::npos || cl > end) return false;
      // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The 4 is the blank-line separator: headers ending at offset 100 with a length of 50 need
      // 154 bytes.
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed the connection before the answer was complete, which counts as a
    // failure like an error does.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s port path connections seconds [header ...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int conns = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each extra argument must be a whole "Name: value" line, as only the line ending is added.
  for (int i = 5; i < argc; ++i) request += std::string(argv[i]) + "\r\n";
  request += "\r\n";

  std::mutex m;
  std::vector<double> latencies;
  std::atomic<long> errors{0};
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      // Samples stay local to the thread and are merged once at the end, so the mutex is not
      // contended while measuring.
      std::vector<double> mine;
      int fd = connectTo(port);
      std::string buf;
      // The deadline is checked only between requests; one already under way at that moment is
      // finished and counted.
      while (fd >= 0 && std::chrono::steady_clock::now() < stop) {
        auto t0 = std::chrono::steady_clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || !readAnswer(fd, buf)) {
          ++errors;
          break;
        }
        mine.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> l(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // Leaves before the percentile lookups, which need at least one sample.
  if (latencies.empty()) {
    std::printf("%s: no answers (%ld errors)\n", path.c_str(), errors.load());
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  // With 200 samples the index is 200 * 99 / 100 = 198, the 199th smallest.
  const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  std::printf("%-14s %8.0f req/s   median %7.3f ms   p99 %7.3f ms   (%zu requests, %ld errors)\n",
              path.c_str(), latencies.size() / seconds, median, p99, latencies.size(), errors.load());
  return 0;
}
