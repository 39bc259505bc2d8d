// The record paths that run often or over many nodes: the settings file
// written and read with thousands of nodes, the state document's copy of
// the settings (every panel refresh), and a settings request decoded.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "http/api.h"
#include "http/panel.h"
#include "http/state.h"
#include "settings/settings.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

Settings manyNodes(int count) {
  Settings s;
  s.routingMode = "bypass-cn";
  for (int i = 0; i < count; ++i) {
    Node n;
    n.id = std::to_string(1000000000 + i) + "abcdefabcdefab";
    n.name = "香港 " + std::to_string(i);
    n.originalName = i % 3 ? "" : "HK " + std::to_string(i);
    n.protocol = "vless";
    n.engine = i % 2 ? "xray" : "sing-box";
    n.server = "node" + std::to_string(i) + ".example.com:443";
    n.port = 5060 + i;
    n.enabled = i % 4 == 0;
    n.route = "inherit";
    n.source = "订阅";
    n.outbound =
        Json::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"node.example.com","port":443,)"
                    R"("users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},)"
                    R"("streamSettings":{"network":"ws","security":"tls"}})");
    s.nodes.push_back(std::move(n));
  }
  return s;
}

void BM_SettingsFileWritten(benchmark::State& state) {
  const Settings s = manyNodes(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = settingsText(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SettingsFileWritten)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SettingsFileRead(benchmark::State& state) {
  const auto tree = parseJSON(settingsText(manyNodes(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    Settings s;
    auto read = fromJson(*tree, s);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SettingsFileRead)->Arg(10000)->Unit(benchmark::kMillisecond);

// copyState with no nodes: the settings, remote and update members.
void BM_StateCopyOfSettings(benchmark::State& state) {
  test::TempDir root;
  App app(root.path(), 15999);
  StateLock l(app.mu);
  (void)app.load();
  app.cfg.pacBypass = "*.corp.example\nintranet.local";
  StateSnapshot snapshot;
  for (auto _ : state) {
    copyState(app.panelServices(), snapshot);
    benchmark::DoNotOptimize(snapshot.settings);
  }
}
BENCHMARK(BM_StateCopyOfSettings);

void BM_SettingsRequestDecoded(benchmark::State& state) {
  const std::string body =
      R"({"startPort":6001,"autoUpdate":true,"autoSubscribe":true,"autostart":true,"openBrowser":false,)"
      R"("resumeNodes":false,"defaultRoute":"blacklist","logLevel":"info","subscribeHours":48,)"
      R"("pacBypass":"a.example","healthMonitor":false,"healthInterval":300,"autoDownload":false,)"
      R"("autoDeploy":true,"maxNodes":42})";
  for (auto _ : state) {
    auto r = decodePanelRequest(body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SettingsRequestDecoded);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
