// Large request bodies that the panel refuses on their header are never
// held in memory: the program's peak resident size stays far below what was
// sent at it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBodySize = 64 * kMiB;

// The peak resident size of pid in bytes (VmHWM), or 0.
std::size_t peakResident(int pid) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::size_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

struct Sent {
  std::size_t bodyBytes = 0;  // what the connection took before it ended
  std::string answer;         // what came back, possibly nothing after a reset
};

// Sends head and then a body of kBodySize bytes (in 1 MiB chunks, with the
// chunked framing when asked) for as long as the server takes it, then reads
// whatever answer there is.
Sent sendLargeBody(int port, const std::string& head, bool chunked) {
  Sent out;
  const int fd = connectLoopback(port);
  if (fd < 0) return out;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sendAll = [fd](const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  const std::string chunk(kMiB, 'b');
  bool open = sendAll(head);
  for (std::size_t i = 0; open && i < kBodySize / kMiB; ++i) {
    open = chunked ? sendAll("100000\r\n") && sendAll(chunk) && sendAll("\r\n") : sendAll(chunk);
    if (open) out.bodyBytes += chunk.size();
  }
  if (open && chunked) sendAll("0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(LargeBodyMemory, RefusedBodiesAreNeverBuffered) {
  TempDir root;
  fs::create_directories(root / "data");
  std::ofstream(root / "data/settings.json") << R"({"routingMode":"proxy","nodes":[]})";
  const int port = freePort();
  Child program(NODEHARBOR_BINARY, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
  ASSERT_TRUE(waitForHttp(port, 20s)) << program.err();
  ASSERT_EQ(httpRequest(port, "GET", "/api/state").status, 200);
  const std::size_t before = peakResident(program.pid());
  ASSERT_GT(before, 0u);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(kBodySize) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const Case cases[] = {
      {"foreign origin, API",
       "POST /api/import HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + length + "\r\n", false},
      {"cross-site fetch, API, chunked",
       "POST /api/import HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: cross-site\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"foreign origin, page",
       "POST / HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + length + "\r\n", false},
  };
  std::size_t sent = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = sendLargeBody(port, c.head, c.chunked);
      sent += r.bodyBytes;
      // The answer may be lost to the reset of a connection closed with
      // body bytes unread; when it arrives it is the refusal.
      if (!r.answer.empty()) {
        EXPECT_EQ(r.answer.rfind("HTTP/1.1 403 ", 0), 0u) << r.answer.substr(0, 200);
      }
    }
  }
  RecordProperty("bodyBytesSent", std::to_string(sent));
  const std::size_t after = peakResident(program.pid());
  // The kernel syncs its per-thread resident counters lazily, so a later
  // reading of the peak can come out a few pages lower.
  const std::size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, 16 * kMiB) << "peak before " << before << ", after " << after << ", body bytes sent "
                               << sent;
  // The panel still serves.
  EXPECT_EQ(httpRequest(port, "GET", "/api/state").status, 200);
}

}  // namespace
}  // namespace nodeharbor::test
