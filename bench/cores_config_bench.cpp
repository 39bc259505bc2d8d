// Document generation for large node lists: the shared Xray document with
// every node, and one sing-box key picked out of many nodes, each followed by
// the compact text that reconciling compares.
#include <benchmark/benchmark.h>

#include <string>

#include "cores/cores.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

// Builds settings with count enabled nodes whose ids, ports and hosts all derive from i. Routes
// cycle through the four names by i % 4, so node5 gets "bypass-cn" and each route covers a quarter
// of the nodes.
Settings nodes(int count, const std::string& engine) {
  Settings cfg;
  cfg.routingMode = "bypass-cn";
  const char* routes[] = {"proxy", "bypass-cn", "blacklist", "inherit"};
  for (int i = 0; i < count; ++i) {
    Node n;
    n.id = "node" + std::to_string(i);
    n.engine = engine;
    n.port = 5060 + i;
    n.enabled = true;
    n.route = routes[i % 4];
    // The outbound follows the engine's own schema: nested vnext and streamSettings for Xray, flat
    // fields for sing-box. Any engine string other than "xray" takes the second branch.
    if (engine == "xray") {
      n.outbound = {
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             Json::array({{{"address", "h" + std::to_string(i) + ".example.com"},
                           {"port", 443},
                           {"users", Json::array({{{"id", "b831381d-6324"}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/ray"}}}, {"security", "tls"}}}};
    } else {
      n.outbound = {{"type", "hysteria2"},
                    {"server", "h" + std::to_string(i) + ".example.com"},
                    {"server_port", 443},
                    {"password", "pw"},
                    {"tls", {{"enabled", true}, {"server_name", "example.com"}, {"insecure", false}}}};
    }
    cfg.nodes.push_back(std::move(n));
  }
  return cfg;
}

void BM_XrayDocument(benchmark::State& state) {
  const Settings cfg = nodes(static_cast<int>(state.range(0)), "xray");
  const StatsEndpoint stats{7000, ""};
  for (auto _ : state) {
    // Generation and serialising are timed together; the settings are built once, before the loop.
    CoreConfig c = coreConfig(cfg, "/opt/nh", "xray", stats);
    std::string text = canonicalJSON(c.document);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XrayDocument)->Arg(100)->Arg(2000);

// The same for an Xray that predates the "raw" name: every plain outbound is
// rewritten in the old words.
void BM_XrayDocumentForAnOldCore(benchmark::State& state) {
  Settings cfg = nodes(static_cast<int>(state.range(0)), "xray");
  cfg.updated["xray"] = "24.8.0";
  for (Node& n : cfg.nodes) n.outbound.edit([](Json& o) { o["streamSettings"] = {{"network", "raw"}}; });
  const StatsEndpoint stats{7000, ""};
  for (auto _ : state) {
    CoreConfig c = coreConfig(cfg, "/opt/nh", "xray", stats);
    std::string text = canonicalJSON(c.document);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XrayDocumentForAnOldCore)->Arg(2000);

void BM_OneSingBoxKeyAmongMany(benchmark::State& state) {
  const Settings cfg = nodes(static_cast<int>(state.range(0)), "sing-box");
  // Picks the middle node, and must match the ids made by nodes(): 100 nodes give sing-box-node50
  // (route "blacklist", 50 % 4 = 2), 2000 give sing-box-node1000 (route "proxy").
  const std::string key = "sing-box-node" + std::to_string(state.range(0) / 2);
  const StatsEndpoint stats{7001, "secret"};
  for (auto _ : state) {
    CoreConfig c = coreConfig(cfg, "/opt/nh", key, stats);
    std::string text = canonicalJSON(c.document);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_OneSingBoxKeyAmongMany)->Arg(100)->Arg(2000);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
