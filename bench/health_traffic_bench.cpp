// What the resident loops and the documents cost per pass with many nodes:
// the health loop's look at every node (healthFor), the once-a-second update
// of stopped nodes' traffic records, and the traffic, health and state
// documents (the state document's copy under mu on its own).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "health/health.h"
#include "http/panel.h"
#include "http/state.h"
#include "platform/limits.h"
#include "temp_dir.h"
#include "traffic/traffic.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

struct Fixture {
  test::TempDir dir{"nh-bench"};
  std::string root = dir.path();
  std::unique_ptr<App> app;  // after dir: gone before the directory is removed

  // checked: every node has a health result, as after the first wave of
  // checks; otherwise none has (the monitor off).
  explicit Fixture(int nodes, bool checked = true) {
    platform::tuneAllocator();  // as the program starts: large texts come from the heap
    std::filesystem::create_directories(root + "/data");
    app = std::make_unique<App>(root, 1);
    for (int i = 0; i < nodes; ++i) {
      Node n;
      n.id = newID();
      n.name = "node " + std::to_string(i);
      n.engine = i % 4 == 0 ? "sing-box" : "xray";
      n.protocol = "vless";
      n.port = 5060 + i;
      n.route = "inherit";
      n.outbound =
          Json::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision"}]}]},
        "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"example.com",
        "fingerprint":"chrome","publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2"}}})");
      app->cfg.nodes.push_back(std::move(n));
    }
    for (const Node& n : app->cfg.nodes) {
      Traffic& t = app->traffic.trafficFor(n.id);
      t.uploaded = 123456789;
      t.downloaded = 987654321;
      if (!checked) continue;
      auto r = std::make_shared<HealthRecord>();
      r->health.status = "online";
      r->health.checkedAt = Clock::now();
      r->health.latencyMs = 120;
      r->takeRevision(n);
      app->health.records[n.id] = std::move(r);
    }
  }
};

void BM_HealthForEveryNode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t online = 0;
    for (const Node& n : f.app->cfg.nodes) online += f.app->health.healthFor(n).status == "online";
    benchmark::DoNotOptimize(online);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HealthForEveryNode)->Arg(50)->Arg(2000);

void BM_SampleWithoutCores(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) f.app->traffic.sampleTraffic();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SampleWithoutCores)->Arg(50)->Arg(2000);

// Second argument 0: no node checked yet.
void BM_TrafficDocument(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::string text = f.app->traffic.trafficText();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrafficDocument)->Args({50, 1})->Args({2000, 1})->Args({1000, 0});

void BM_StateCopyUnderLock(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const PanelServices svc = f.app->panelServices();
  StateSnapshot s;
  for (auto _ : state) {
    StateLock l(f.app->mu);
    copyState(svc, s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateCopyUnderLock)->Arg(1000);

void BM_StateDocument(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const PanelServices svc = f.app->panelServices();
  for (auto _ : state) {
    StateSnapshot s;
    {
      StateLock l(f.app->mu);
      copyState(svc, s);
    }
    std::string text = stateText(svc, s);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateDocument)->Arg(1000);

void BM_SaveTraffic(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.app->traffic.saveTraffic());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveTraffic)->Arg(2000);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
