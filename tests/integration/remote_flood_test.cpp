// The real program's remote listener under hostile clients: wrong passwords
// from changing addresses, connections held open without finishing a
// request, over HTTP and HTTPS. A client with the right credentials keeps
// being answered throughout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hostile_clients.h"
#include "http_client.h"
#include "ports.h"
#include "remote/auth.h"
#include "remote_program.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace nodeharbor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wrong passwords from many threads and changing addresses for two
// seconds: each is refused, the cached credentials keep being answered, the
// panel too, and far more attempts are answered than hashing each one (at
// most two at a time) could have answered: past the bound, attempts are
// refused without a hash.
TEST(RemoteFlood, WrongPasswordsPastTheBoundAreRefusedWithoutHashing) {
  TempDir root;
  RemoteProgram program(NODEHARBOR_BINARY, root, "http");
  ASSERT_TRUE(program.up());
  ASSERT_EQ(program.credentialed(), 200);  // now cached

  // What one hash costs here, the program's own function on this machine.
  const auto hashStart = Clock::now();
  (void)passwordHash("a-wrong-one", RemoteProgram::salt());
  const std::chrono::duration<double> oneHash = Clock::now() - hashStart;

  constexpr int kThreads = 16;
  std::atomic<int> refused{0}, otherAnswers{0};
  std::atomic<bool> flooding{true};
  std::atomic<int> cachedOK{0}, cachedOther{0}, panelOK{0}, panelOther{0};
  std::thread cached([&] {
    while (flooding) {
      (program.credentialed() == 200 ? cachedOK : cachedOther)++;
      (httpRequest(program.panel(), "GET", "/api/v1/status").status == 200 ? panelOK : panelOther)++;
    }
  });
  const auto floodStart = Clock::now();
  const auto floodEnd = floodStart + 2s;
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; Clock::now() < floodEnd; ++i) {
        // A new address every other try, never the cached client's own.
        const std::string from = "127.0.0." + std::to_string(2 + (t * 7 + i / 2) % 250);
        const std::string request =
            "GET /api/v1/status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
            "Authorization: Basic " +
            base64Encode("admin:wrong-" + std::to_string(t) + "-" + std::to_string(i)) + "\r\n\r\n";
        (statusFrom(from, program.remote(), request) == 401 ? refused : otherAnswers)++;
      }
    });
  for (auto& t : flood) t.join();
  const std::chrono::duration<double> floodTime = Clock::now() - floodStart;
  flooding = false;
  cached.join();

  EXPECT_EQ(otherAnswers.load(), 0);
  EXPECT_GT(cachedOK.load(), 0);
  EXPECT_EQ(cachedOther.load(), 0);
  EXPECT_GT(panelOK.load(), 0);
  EXPECT_EQ(panelOther.load(), 0);
  // Hashing every attempt, two at a time, answers at most two per hash
  // time, and each thread one more it started before the end.
  const double everyAttemptHashed = 2 * floodTime / oneHash + kThreads;
  RecordProperty("attempts", refused.load());
  RecordProperty("one_hash_ms", static_cast<int>(oneHash.count() * 1000));
  EXPECT_GT(refused.load(), 4 * everyAttemptHashed)
      << refused.load() << " attempts in " << floodTime.count() << " s, one hash " << oneHash.count() << " s";
}

// One address holds at most 32 connections to the remote listener: each
// one past that closes its own oldest silent connection, and another
// address's connections stay.
TEST(RemoteFlood, OneAddressHoldsAtMost32Connections) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    TempDir root;
    RemoteProgram program(NODEHARBOR_BINARY, root, scheme);
    ASSERT_TRUE(program.up());
    // Checked well within the header and handshake limits, which would
    // close every one of them.
    const int other = connectLoopbackFrom("127.0.0.3", program.remote());
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(connectLoopbackFrom("127.0.0.2", program.remote()));
    ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
    std::vector<bool> closed(fds.size(), false);
    auto closedCount = [&] {
      for (size_t i = 0; i < fds.size(); ++i)
        if (!closed[i]) closed[i] = closedByPeer(fds[i]);
      return std::count(closed.begin(), closed.end(), true);
    };
    const auto until = Clock::now() + 3s;
    while (closedCount() < 8 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closedCount(), 8);
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(closed[i], i < 8) << "connection " << i;
    EXPECT_FALSE(closedByPeer(other));
    for (int fd : fds) ::close(fd);
    ::close(other);
  }
}

struct ConnectionFlood {
  const char* name;
  const char* scheme;
  HostileConnections::Mode mode;
  int firstAddress, lastAddress;
};

// A thousand connections held open without a request, from one other
// address or spread over a hundred (the credentialed client's own among
// them): the client is still served, again and again, over both schemes.
// (A client on the attacking address itself has the address's 32 places
// to share with connections that come as fast as it does: the benchmark
// shows how often it loses its own.)
TEST(RemoteFlood, HeldConnectionsLeaveRoomForTheCredentialedClient) {
  ASSERT_GE(raiseOpenFiles(), 2500) << "too few descriptors for the hostile connections";
  const ConnectionFlood cases[] = {
      {"header trickle over HTTP, one address", "http", HostileConnections::Trickle, 2, 2},
      {"header trickle over HTTP, a hundred addresses", "http", HostileConnections::Trickle, 1, 100},
      {"silent TCP over HTTPS, one address", "https", HostileConnections::Silent, 2, 2},
      {"silent TCP over HTTPS, a hundred addresses", "https", HostileConnections::Silent, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    RemoteProgram program(NODEHARBOR_BINARY, root, c.scheme);
    ASSERT_TRUE(program.up());
    HostileConnections hostile(program.remote(), loopbackAddresses(c.firstAddress, c.lastAddress), 1000,
                               c.mode);
    ASSERT_TRUE(hostile.opened());
    std::this_thread::sleep_for(1500ms);  // the listener full, rounds of reconnects under way
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const auto start = Clock::now();
      EXPECT_EQ(program.credentialed(), 200);
      // A generous bound: without room made for it the client would wait
      // for a place that never frees, or be turned away.
      EXPECT_LT(Clock::now() - start, 5s);
      std::this_thread::sleep_for(300ms);
    }
    // The attack kept going: the server kept closing hostile connections.
    EXPECT_GT(hostile.reopened(), 0);
  }
}

}  // namespace
}  // namespace nodeharbor::test
