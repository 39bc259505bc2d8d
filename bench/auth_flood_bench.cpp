// Latency of accepted (cached) remote credentials while other clients flood
// the check with wrong passwords from changing addresses: the real password
// hash, sixteen flooding threads, and the cached request timed alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "remote/auth.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

HttpRequest withAuth(const std::string& password, const std::string& addr) {
  HttpRequest r;
  r.remoteAddr = addr;
  r.headers.emplace_back("Authorization", "Basic " + base64Encode("admin:" + password));
  return r;
}

void BM_CachedCredentialsUnderFlood(benchmark::State& state) {
  RemoteSettings stored;
  stored.username = "admin";
  stored.salt = "0123456789abcdef0123456789abcdef0123456789abcdef";
  stored.passwordHash = passwordHash("right", stored.salt);
  Authenticator auth([&] { return stored; });
  const HttpRequest good = withAuth("right", "198.51.100.1");
  if (!auth.authenticated(good)) {
    state.SkipWithError("the right password was refused");
    return;
  }

  const int flooders = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < flooders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // A new address every few tries: the lock-out per address never fires.
        const std::string addr = "10." + std::to_string(t) + "." + std::to_string(i / 5 % 250) + ".1";
        (void)auth.authenticated(withAuth("wrong" + std::to_string(i), addr));
        ++attempts;
      }
    });

  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(auth.authenticated(good));
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  state.counters["flood_attempts"] = static_cast<double>(attempts.load());
}
BENCHMARK(BM_CachedCredentialsUnderFlood)
    ->Arg(16)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
