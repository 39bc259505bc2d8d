// Reading the cores' counters once a second.
#include "app/app.h"
#include "app/hooks.h"
#include "cores/cores.h"
#include "platform/tcp_table.h"
#include "traffic/metrics.h"
#include "traffic/traffic.h"

namespace nodeharbor {

namespace {

using SteadyClock = std::chrono::steady_clock;
using traffic_detail::SingBoxTotals;
using traffic_detail::XrayVars;

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kSaveEvery = std::chrono::seconds(10);
constexpr std::string_view kSingBoxPrefix = "sing-box-";

int64_t countFor(const platform::PortCounts& counts, int64_t port) {
  auto it = counts.find(static_cast<int>(port));
  return it == counts.end() ? 0 : it->second;
}

using TcpTable = Result<platform::TcpTableSnapshot>;

// sampleTrafficKey with the TCP table already read (or the error of reading it).
void sampleKey(App& app, const std::string& key, const TcpTable& table) {
  const Core* core = app.cores.find(key);
  if (!core || !core->alive()) return;
  auto portIt = app.cores.metricsPorts().find(key);
  if (portIt == app.cores.metricsPorts().end() || portIt->second < 1) return;
  const int statsPort = portIt->second;
  const TimePoint now = Clock::now();
  auto counted = table ? table->countsFor(core->pid()) : Result<platform::PortCounts>(fail(table.error()));
  const bool tableRead = counted.has_value();
  const platform::PortCounts noCounts;
  const platform::PortCounts& counts = tableRead ? *counted : noCounts;
  MetricsClient& client = app.traffic.metrics();
  // One kept connection per core, so no core reconnects every second.
  client.keepConnections(app.cores.cores().size());
  const std::string base = "http://127.0.0.1:" + std::to_string(statsPort);

  if (key == "xray") {
    XrayVars vars;
    const bool read = static_cast<bool>(metricsJSON(client, base + "/debug/vars", "", vars));
    // Whatever was read counts, even after an error.
    for (const auto& [tag, link] : vars.inbound) {
      if (tag.compare(0, 3, "in-") != 0) continue;
      trafficFor(app, tag.substr(3)).record(core->serial(), link.uplink, link.downlink, now);
    }
    for (const Node& n : app.cfg.nodes) {
      if (coreKey(n) != "xray") continue;
      Traffic& t = trafficFor(app, n.id);
      t.available = read && n.enabled;
      t.connections = countFor(counts, n.port);
      t.connectionCountAvailable = tableRead;
      if (!read) {
        t.uploadRate = 0;
        t.downloadRate = 0;
      }
    }
    return;
  }

  SingBoxTotals totals;
  const bool read = static_cast<bool>(metricsJSON(client, base + "/connections", app.cores.metricsSecret(), totals));
  const std::string id =
      key.compare(0, kSingBoxPrefix.size(), kSingBoxPrefix) == 0 ? key.substr(kSingBoxPrefix.size()) : key;
  Traffic& t = trafficFor(app, id);
  if (!read) {
    t.available = false;
    t.uploadRate = 0;
    t.downloadRate = 0;
  } else {
    t.record(core->serial(), totals.uploadTotal, totals.downloadTotal, now);
  }
  for (const Node& n : app.cfg.nodes) {
    if (n.id != id) continue;
    t.connections = countFor(counts, n.port);
    t.connectionCountAvailable = tableRead;
    break;
  }
}

}  // namespace

void sampleTrafficKey(App& app, const std::string& key) {
  const Core* core = app.cores.find(key);
  if (!core || !core->alive()) return;
  sampleKey(app, key, platform::TcpTableSnapshot::read());
}

void sampleTraffic(App& app) {
  std::vector<std::string> keys;
  keys.reserve(app.cores.cores().size());
  for (const auto& [key, core] : app.cores.cores()) keys.push_back(key);
  // One reading of the TCP table serves every core of this sample.
  if (!keys.empty()) {
    const TcpTable table = platform::TcpTableSnapshot::read();
    for (const std::string& key : keys) sampleKey(app, key, table);
  }
  for (const Node& n : app.cfg.nodes) {
    if (app.cores.isRunning(n)) continue;
    Traffic& t = trafficFor(app, n.id);
    t.connections = 0;
    t.uploadRate = 0;
    t.downloadRate = 0;
    t.available = false;
    t.connectionCountAvailable = true;  // a stopped node has none, surely
  }
}

void trafficLoop(App& app) {
  auto next = SteadyClock::now() + kTick;
  while (true) {
    const auto now = SteadyClock::now();
    if (app.shutdown.waitFor(next > now ? next - now : SteadyClock::duration::zero())) return;
    next += kTick;
    if (next < SteadyClock::now()) next = SteadyClock::now() + kTick;  // skip missed ticks
    std::lock_guard<std::mutex> l(app.mu);
    sampleTraffic(app);
    const TimePoint wall = Clock::now();
    if (wall - app.traffic.saved > kSaveEvery) {
      if (auto r = saveTraffic(app); !r) app.event("流量保存失败：" + r.error().message);
      app.traffic.saved = wall;
    }
  }
}

void finalTrafficSample(App& app) {
  sampleTraffic(app);
  (void)saveTraffic(app);  // the program is leaving; nothing to tell
}

}  // namespace nodeharbor
