// Cost of one reading of the TCP table for the traffic loop's connection
// counts: the kernel's socket diagnostics filtered by N node ports, against
// the /proc texts (the fallback) cut to the same ports. The figures depend
// on how many sockets the whole machine holds: the kernel walks all of them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/posix/sock_diag.h"
#include "ports.h"

namespace {

namespace posix = nodeharbor::platform::posix;
namespace detail = nodeharbor::platform::detail;

// N ports: a listener with a connection held open, so that every reading
// finds one row, and others none of them consecutive (the filter's worst
// case: consecutive ports cost one test together).
std::vector<int> nodePorts(int n, const nodeharbor::test::HeldPort& held) {
  std::vector<int> ports{held.port()};
  for (int p = 20001; static_cast<int>(ports.size()) < n; p += 2)
    if (p != held.port() && p + 1 != held.port() && p - 1 != held.port()) ports.push_back(p);
  std::sort(ports.begin(), ports.end());
  return ports;
}

void BM_SocketDiagnostics(benchmark::State& state) {
  nodeharbor::test::HeldPort held(nodeharbor::test::HeldPort::Listening);
  const int client = nodeharbor::test::connectLoopback(held.port());
  const std::vector<int> ports = nodePorts(static_cast<int>(state.range(0)), held);
  for (auto _ : state) {
    auto rows = posix::sockDiagRows(posix::kDiagEstablished, &ports);
    if (!rows) state.SkipWithError("socket diagnostics refused");
    benchmark::DoNotOptimize(rows);
  }
  ::close(client);
}
BENCHMARK(BM_SocketDiagnostics)->Arg(1)->Arg(50)->Arg(1000)->Arg(3000)->Arg(10000)->ArgNames({"ports"});

void BM_ProcTexts(benchmark::State& state) {
  nodeharbor::test::HeldPort held(nodeharbor::test::HeldPort::Listening);
  const int client = nodeharbor::test::connectLoopback(held.port());
  const std::vector<int> ports = nodePorts(static_cast<int>(state.range(0)), held);
  for (auto _ : state) {
    auto rows = posix::procTcpRows(detail::kProcEstablished, &ports);
    if (!rows) state.SkipWithError("/proc unreadable");
    benchmark::DoNotOptimize(rows);
  }
  ::close(client);
}
BENCHMARK(BM_ProcTexts)->Arg(50)->ArgNames({"ports"});

}  // namespace

BENCHMARK_MAIN();
