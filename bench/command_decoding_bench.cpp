// A panel command from body to typed command, as every node, routing and
// system proxy request is decoded: the request record, then its command.
#include <benchmark/benchmark.h>

#include <string>

#include "http/api.h"

namespace nodeharbor {
namespace {

void BM_NodeCommandDecoded(benchmark::State& state) {
  const std::string body = R"({"id":"1000000000abcdefabcdefab","action":"route","route":"bypass-cn"})";
  for (auto _ : state) {
    auto r = decodePanelRequest(body);
    NodeCommand command = nodeCommand(*r);
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_NodeCommandDecoded);

void BM_ProxyCommandDecoded(benchmark::State& state) {
  const std::string body = R"({"id":"1000000000abcdefabcdefab","action":"mode","mode":"pac"})";
  for (auto _ : state) {
    auto r = decodePanelRequest(body);
    ProxyCommand command = proxyCommand(*r);
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_ProxyCommandDecoded);

// The texts alone, once the record is there.
void BM_CommandTextsParsed(benchmark::State& state) {
  auto r = decodePanelRequest(R"({"id":"a","action":"reassign","route":"blacklist","mode":"proxy"})");
  for (auto _ : state) {
    NodeCommand node = nodeCommand(*r);
    RoutingCommand routing = routingCommand(*r);
    benchmark::DoNotOptimize(node);
    benchmark::DoNotOptimize(routing);
  }
}
BENCHMARK(BM_CommandTextsParsed);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
