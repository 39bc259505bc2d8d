// The real program's remote listener under attack, over real sockets on
// 127.0.0.1 (the program named by the first argument, by default the one
// built beside this benchmark):
//  - wrong passwords from sixteen threads and changing addresses: the
//    latency of a request with accepted (cached) credentials and of the
//    panel on its loopback port, against the same without the flood;
//  - a thousand connections held open without a request (a header trickled
//    over HTTP, silent TCP over HTTPS; from one other address, a hundred or
//    the client's own): the time a client with credentials takes to be
//    served, on a new connection each time.
// Prints one table of p50 / p99 / max in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostile_clients.h"
#include "http_client.h"
#include "remote_program.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace nodeharbor::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int samples = 0, failures = 0;
};

// Runs one timed call every pause until samples are in; a call that
// answers other than 200 counts as a failure (and is timed as well).
Figures timeCalls(int samples, std::chrono::milliseconds pause, const std::function<int()>& call) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    if (call() != 200) ++f.failures;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(pause);
  }
  std::sort(ms.begin(), ms.end());
  f.samples = samples;
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

void row(const std::string& what, const Figures& f) {
  std::printf("%-58s %9.2f %9.2f %9.2f %5d %5d\n", what.c_str(), f.p50, f.p99, f.max, f.samples, f.failures);
  std::fflush(stdout);
}

// Sixteen threads of wrong passwords, a new address every other try.
class PasswordFlood {
 public:
  explicit PasswordFlood(int port) {
    for (int t = 0; t < 16; ++t)
      threads_.emplace_back([this, port, t] {
        for (int i = 0; !stop_; ++i) {
          const std::string from = "127.0.0." + std::to_string(2 + (t * 1000 + i) / 2 % 250);
          const std::string request =
              "GET /api/v1/status HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: Basic " +
              base64Encode("admin:wrong-" + std::to_string(t) + "-" + std::to_string(i)) + "\r\n\r\n";
          (statusFrom(from, port, request) == 401 ? refused_ : other_)++;
        }
      });
  }
  ~PasswordFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long refused() const { return refused_; }
  long other() const { return other_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> refused_{0}, other_{0};
  std::vector<std::thread> threads_;
};

void passwordFlood(const std::string& binary) {
  TempDir root;
  RemoteProgram program(binary, root, "http");
  if (!program.up() || program.credentialed() != 200) {
    std::printf("the program did not come up with remote access\n");
    return;
  }
  auto panel = [&] { return httpRequest(program.panel(), "GET", "/api/v1/status").status; };
  auto cached = [&] { return program.credentialed(); };
  row("cached credentials, no flood", timeCalls(400, 5ms, cached));
  row("panel (loopback port), no flood", timeCalls(400, 5ms, panel));
  const auto start = Clock::now();
  PasswordFlood flood(program.remote());
  std::this_thread::sleep_for(1s);
  row("cached credentials, wrong-password flood", timeCalls(400, 5ms, cached));
  row("panel (loopback port), wrong-password flood", timeCalls(400, 5ms, panel));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  flood: %.0f wrong attempts/s, %ld answered 401, %ld otherwise\n",
              static_cast<double>(flood.refused() + flood.other()) / seconds, flood.refused(), flood.other());
}

struct Attack {
  const char* name;
  const char* scheme;
  HostileConnections::Mode mode;
  int firstAddress, lastAddress;
};

void connectionFloods(const std::string& binary) {
  const Attack attacks[] = {
      {"HTTP, 1000 trickling the header from 127.0.0.2", "http", HostileConnections::Trickle, 2, 2},
      {"HTTP, 1000 trickling over 127.0.0.1-100", "http", HostileConnections::Trickle, 1, 100},
      {"HTTPS, 1000 silent from 127.0.0.2", "https", HostileConnections::Silent, 2, 2},
      {"HTTPS, 1000 silent over 127.0.0.1-100", "https", HostileConnections::Silent, 1, 100},
      {"HTTP, 1000 trickling from the client's 127.0.0.1", "http", HostileConnections::Trickle, 1, 1},
      {"HTTPS, 1000 silent from the client's 127.0.0.1", "https", HostileConnections::Silent, 1, 1},
  };
  for (const char* scheme : {"http", "https"}) {
    TempDir root;
    RemoteProgram program(binary, root, scheme);
    // The first request hashes the password; the cache answers the rest.
    if (!program.up() || program.credentialed() != 200) continue;
    row(std::string(scheme) + ", credentialed client, no flood",
        timeCalls(50, 50ms, [&] { return program.credentialed(); }));
  }
  for (const Attack& a : attacks) {
    TempDir root;
    RemoteProgram program(binary, root, a.scheme);
    if (!program.up() || program.credentialed() != 200) continue;
    HostileConnections hostile(program.remote(), loopbackAddresses(a.firstAddress, a.lastAddress), 1000,
                               a.mode);
    hostile.opened();
    std::this_thread::sleep_for(1500ms);
    row(a.name, timeCalls(50, 100ms, [&] { return program.credentialed(); }));
    std::printf("  closed by the server and opened again meanwhile: %ld\n", hostile.reopened());
  }
}

}  // namespace
}  // namespace nodeharbor::test

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : NODEHARBOR_BINARY;
  nodeharbor::test::raiseOpenFiles();
  std::printf("%-58s %9s %9s %9s %5s %5s\n", "ms", "p50", "p99", "max", "n", "fail");
  nodeharbor::test::passwordFlood(binary);
  nodeharbor::test::connectionFloods(binary);
  return 0;
}
