// Reading 8 MiB Clash documents (the largest a subscription download may
// be): honest ones in both YAML styles, and hostile ones that alias one big
// list or one long text from every entry, nest lists of aliases, nest
// collections millions deep, or hold millions of tiny values. Each must be
// read or refused well within a second.
#include <benchmark/benchmark.h>

#include <string>

#include "nodes/links.h"

namespace nodeharbor {
namespace {

constexpr size_t kSize = size_t{8} << 20;

std::string flowEntries() {
  std::string doc = "proxies:\n";
  for (int i = 0; doc.size() < kSize; ++i) {
    const std::string n = std::to_string(i);
    doc += "  - {name: n" + n + ", type: trojan, server: t" + n +
           ".example, port: 443, password: pw, sni: s.example, alpn: [h2, http/1.1]}\n";
  }
  return doc;
}

std::string blockEntries() {
  std::string doc = "proxies:\n";
  for (int i = 0; doc.size() < kSize; ++i) {
    const std::string n = std::to_string(i);
    doc += "  - name: n" + n + "\n    type: vless\n    server: v" + n +
           ".example\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n    tls: true\n"
           "    network: ws\n    ws-opts:\n      path: /ws\n      headers:\n        Host: cdn.example\n";
  }
  return doc;
}

// Large rule lists follow the proxies in real configurations.
std::string entriesThenRules() {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 2000; ++i)
    doc +=
        "  - {name: n" + std::to_string(i) + ", type: trojan, server: t.example, port: 443, password: pw}\n";
  doc += "rules:\n";
  while (doc.size() < kSize)
    doc += "  - DOMAIN-SUFFIX,example" + std::to_string(doc.size()) + ".com,DIRECT\n";
  return doc;
}

std::string sharedList() {
  std::string doc = "big: &big [";
  for (int i = 0; i < 9990; ++i) doc += "v,";
  doc += "v]\nproxies:\n";
  while (doc.size() < kSize)
    doc += "  - {name: n, type: trojan, server: t.example, port: 443, password: pw, x: *big}\n";
  return doc;
}

std::string nestedAliases() {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    const std::string alias = std::string("*") + static_cast<char>(c - 1);
    doc += std::string(1, c) + ": &" + c + " [" + alias;
    for (int i = 1; i < 10; ++i) doc += ", " + alias;
    doc += "]\n";
  }
  doc += "proxies:\n";
  while (doc.size() < kSize)
    doc += "  - {name: n, type: trojan, server: t, port: 443, password: pw, x: *z}\n";
  return doc;
}

std::string tinyValues() {
  std::string doc = "proxies:\n  - [";
  while (doc.size() < kSize) doc += "a,";
  doc += "a]\n";
  return doc;
}

std::string tinyValuesBeforeList() {
  std::string doc = "x: [";
  while (doc.size() < kSize) doc += "a,";
  doc += "a]\nproxies:\n  - {name: n, type: trojan, server: t, port: 443, password: pw}\n";
  return doc;
}

std::string deepNesting() {
  std::string doc = "proxies:\n  - ";
  doc += std::string(kSize / 2, '[');
  doc += std::string(kSize / 2, ']');
  return doc;
}

std::string longTextAliases() {
  std::string doc = "big: &big \"" + std::string(size_t{4} << 20, 'x') + "\"\nproxies:\n";
  while (doc.size() < kSize)
    doc += "  - {name: n, type: trojan, server: t.example, port: 443, password: pw, x: *big}\n";
  return doc;
}

void read(benchmark::State& state, std::string (*make)()) {
  const std::string doc = make();
  size_t nodes = 0, warnings = 0;
  for (auto _ : state) {
    const ParsedLinks got = parseLinks(doc);
    nodes = got.nodes.size();
    warnings = got.warnings.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["warnings"] = static_cast<double>(warnings);
}

BENCHMARK_CAPTURE(read, flow_entries, flowEntries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, block_entries, blockEntries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, entries_then_rules, entriesThenRules)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, shared_list, sharedList)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, nested_aliases, nestedAliases)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, tiny_values, tinyValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, deep_nesting, deepNesting)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, long_text_aliases, longTextAliases)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(read, tiny_values_before_list, tinyValuesBeforeList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
