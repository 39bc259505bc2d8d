// Settings-side cost of imports and refreshes with thousands of nodes: the
// fingerprint set of an import and the two-stage match of a refresh (every
// other node with a changed password, so half go through the name match).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nodes/import.h"
#include "nodes/links.h"

namespace nodeharbor {
namespace {

constexpr const char* kSub = "0123456789abcdef01234567";

std::vector<Node> nodes(int count, const std::string& password) {
  std::vector<Node> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string pw = i % 2 ? password : "stable";
    auto n = parseLink("trojan://" + pw + "@node" + std::to_string(i) + ".example.com:443?sni=s.example#N" +
                       std::to_string(i));
    if (n) out.push_back(std::move(*n));
  }
  return out;
}

void BM_ImportNodes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Settings base;
  importNodes(base, nodes(count, "a"), kManualSource);
  const std::vector<Node> incoming = nodes(count, "b");
  for (auto _ : state) {
    state.PauseTiming();
    Settings cfg = base;
    std::vector<Node> batch = incoming;
    state.ResumeTiming();
    benchmark::DoNotOptimize(importNodes(cfg, std::move(batch), kManualSource));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ImportNodes)->Arg(1000)->Arg(5000);

void BM_MergeSubscription(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Settings base;
  mergeSubscription(base, kSub, nodes(count, "a"));
  const std::vector<Node> fresh = nodes(count, "b");
  for (auto _ : state) {
    state.PauseTiming();
    Settings cfg = base;
    std::vector<Node> batch = fresh;
    state.ResumeTiming();
    benchmark::DoNotOptimize(mergeSubscription(cfg, kSub, std::move(batch)));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MergeSubscription)->Arg(1000)->Arg(5000);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
