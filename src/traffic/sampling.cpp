// Reading the cores' counters once a second.
#include <algorithm>
#include <bit>
#include <functional>
#include <string>

#include "cores/cores.h"
#include "platform/tcp_table.h"
#include "traffic/metrics.h"
#include "traffic/traffic.h"

namespace nodeharbor {

namespace {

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

}  // namespace

// One core's reading: what identifies the core (copied under mu), then what
// was read from it (without mu).
struct TrafficMeter::CoreReading {
  std::string key;
  int statsPort = 0;
  std::string secret;  // sing-box only
  uint64_t serial = 0;
  platform::ProcessId pid = 0;
  size_t coreCount = 0;    // registered cores, for the kept connections
  std::vector<int> ports;  // the local ports of its nodes, ascending

  TimePoint at{};
  bool read = false;
  XrayVars vars;         // "xray"
  SingBoxTotals totals;  // a sing-box key
  Result<platform::PortCounts> counts;
};

std::optional<TrafficMeter::CoreReading> TrafficMeter::readingFor(const std::string& key) const {
  const Core* core = cores_.find(key);
  if (!core || !core->alive()) return std::nullopt;
  auto portIt = cores_.metricsPorts().find(key);
  if (portIt == cores_.metricsPorts().end() || portIt->second < 1) return std::nullopt;
  CoreReading r;
  r.key = key;
  r.statsPort = portIt->second;
  if (key != "xray") r.secret = cores_.metricsSecret();
  r.serial = core->serial();
  r.pid = core->pid();
  r.coreCount = cores_.cores().size();
  if (key != "xray") {
    const std::string_view id = std::string_view(key).substr(kSingBoxPrefix.size());
    for (const Node& n : settings_.cfg.nodes)
      if (n.id == id) r.ports.push_back(static_cast<int>(n.port));
  }
  return r;
}

void TrafficMeter::addXrayPorts(std::vector<CoreReading>& readings) const {
  for (CoreReading& r : readings) {
    if (r.key != "xray") continue;
    for (const Node& n : settings_.cfg.nodes)
      if (n.engine != "sing-box") r.ports.push_back(static_cast<int>(n.port));
    std::sort(r.ports.begin(), r.ports.end());
    r.ports.erase(std::unique(r.ports.begin(), r.ports.end()), r.ports.end());
  }
}

void TrafficMeter::readCounters(CoreReading& r) {
  r.at = time_.wallNow();
  MetricsClient& client = *metrics_;
  // One kept connection per core, so no core reconnects every second.
  client.keepConnections(r.coreCount);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.statsPort);
  if (r.key == "xray") {
    r.read = static_cast<bool>(metricsJSON(client, base + "/debug/vars", "", r.vars));
  } else {
    r.read = static_cast<bool>(metricsJSON(client, base + "/connections", r.secret, r.totals));
  }
}

void TrafficMeter::fold(const CoreReading& r) {
  // A core stopped meanwhile had its last reading taken as it stopped; one
  // replaced meanwhile counts from its own first reading.
  const Core* core = cores_.find(r.key);
  if (!core || core->serial() != r.serial) return;
  const bool tableRead = r.counts.has_value();
  const platform::PortCounts noCounts;
  const platform::PortCounts& counts = tableRead ? *r.counts : noCounts;
  const Settings& cfg = settings_.cfg;

  if (r.key == "xray") {
    // Whatever was read counts, even after an error.
    for (const auto& [tag, link] : r.vars.inbound) {
      if (tag.compare(0, 3, "in-") != 0) continue;
      trafficFor(tag.substr(3)).record(r.serial, link.uplink, link.downlink, r.at);
    }
    const std::vector<Traffic*>& places = nodeRecords();
    for (size_t i = 0; i < cfg.nodes.size(); ++i) {
      const Node& n = cfg.nodes[i];
      if (n.engine == "sing-box") continue;  // not on the shared core
      Traffic& t = *places[i];
      t.available = r.read && n.enabled;
      t.connections = countFor(counts, n.port);
      t.connectionCountAvailable = tableRead;
      if (!r.read) {
        t.uploadRate = 0;
        t.downloadRate = 0;
      }
    }
    return;
  }

  const std::string id = r.key.compare(0, kSingBoxPrefix.size(), kSingBoxPrefix) == 0
                             ? r.key.substr(kSingBoxPrefix.size())
                             : r.key;
  Traffic& t = trafficFor(id);
  if (!r.read) {
    t.available = false;
    t.uploadRate = 0;
    t.downloadRate = 0;
  } else {
    t.record(r.serial, r.totals.uploadTotal, r.totals.downloadTotal, r.at);
  }
  for (const Node& n : cfg.nodes) {
    if (n.id != id) continue;
    t.connections = countFor(counts, n.port);
    t.connectionCountAvailable = tableRead;
    break;
  }
}

const std::vector<Traffic*>& TrafficMeter::nodeRecords() {
  const std::vector<Node>& nodes = settings_.cfg.nodes;
  nodeRecordPlaces_.resize(nodes.size(), records_.end());
  nodeRecords_.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto& place = nodeRecordPlaces_[i];
    if (place != records_.end() && place->first == nodes[i].id) continue;
    trafficFor(nodes[i].id);
    place = records_.find(nodes[i].id);
    nodeRecords_[i] = &place->second;
  }
  return nodeRecords_;
}

uint64_t TrafficMeter::recordsDigest() const {
  // FNV-1a over the fields' bits: a changed field changes it, and a new
  // record changes the count.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xff)) * 1099511628211ull;
  };
  mix(records_.size());
  for (const auto& [id, t] : records_) {
    mix(t.uploaded);
    mix(t.downloaded);
    mix(std::bit_cast<uint64_t>(t.uploadRate));
    mix(std::bit_cast<uint64_t>(t.downloadRate));
    mix(static_cast<uint64_t>(t.connections));
    mix((t.available ? 1u : 0u) | (t.connectionCountAvailable ? 2u : 0u));
    mix(static_cast<uint64_t>(t.updatedAt.time_since_epoch().count()));
    mix(static_cast<uint64_t>(t.since.time_since_epoch().count()));
  }
  return h;
}

void TrafficMeter::clearStopped() {
  const std::vector<Traffic*>& places = nodeRecords();
  for (size_t i = 0; i < settings_.cfg.nodes.size(); ++i) {
    const Node& n = settings_.cfg.nodes[i];
    if (cores_.isRunning(n)) continue;
    Traffic& t = *places[i];
    t.connections = 0;
    t.uploadRate = 0;
    t.downloadRate = 0;
    t.available = false;
    t.connectionCountAvailable = true;  // a stopped node has none, surely
  }
}

void TrafficMeter::sampleTrafficKey(const std::string& key) {
  auto r = readingFor(key);
  if (!r) return;
  std::vector<CoreReading> one;
  one.push_back(std::move(*r));
  addXrayPorts(one);
  readAll(one);
  fold(one.front());
}

std::vector<TrafficMeter::CoreReading> TrafficMeter::readings() const {
  std::vector<CoreReading> out;
  out.reserve(cores_.cores().size());
  for (const auto& [key, core] : cores_.cores()) {
    if (auto r = readingFor(key)) out.push_back(std::move(*r));
  }
  addXrayPorts(out);
  return out;
}

void TrafficMeter::readAll(std::vector<CoreReading>& readings) {
  if (readings.empty()) return;
  for (CoreReading& r : readings) readCounters(r);
  // One reading of the TCP table serves every core of this sample, asked
  // for the node ports only: a connection that sends nothing shows at the
  // next second as well.
  std::vector<int> ports;
  for (const CoreReading& r : readings) ports.insert(ports.end(), r.ports.begin(), r.ports.end());
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  const TcpTable table = platform::TcpTableSnapshot::read(ports);
  for (CoreReading& r : readings)
    r.counts = table ? table->countsFor(r.pid, r.ports) : Result<platform::PortCounts>(fail(table.error()));
}

void TrafficMeter::sampleTraffic() {
  std::vector<CoreReading> taken = readings();
  readAll(taken);
  for (const CoreReading& r : taken) fold(r);
  clearStopped();
}

void TrafficMeter::trafficLoop() {
  // A sample that overran its second is followed at once by the next; the
  // seconds missed beyond that are skipped.
  Ticker ticker(time_, kTick, Ticker::Late::AtWake);
  // The digest of the records last written: idle nodes give the same text
  // every time, and it need not be made or written again.
  uint64_t written = 0;
  while (ticker.wait(shutdown_)) {
    if (!loopSample(written)) return;
    samples_.add();
  }
}

bool TrafficMeter::loopSample(uint64_t& written) {
  // The requests may take their whole time limit: the panel and the
  // other tasks must not wait for them.
  std::vector<CoreReading> taken;
  {
    StateLock l(mu_);
    taken = readings();
  }
  readAll(taken);
  // The final sample at shutdown takes the last reading.
  if (shutdown_.closed()) return false;

  std::optional<FileText> file;
  uint64_t digest = 0;
  {
    StateLock l(mu_);
    for (const CoreReading& r : taken) fold(r);
    clearStopped();
    const TimePoint wall = time_.wallNow();
    if (wall - saved > kSaveEvery) {
      digest = recordsDigest();
      if (digest != written) file = fileText();
      saved = wall;
    }
  }
  if (!file) return true;
  if (auto r = writeFile(*file); !r) {
    StateLock l(mu_);
    settings_.event("流量保存失败：" + r.error().message);
  } else {
    written = digest;
  }
  return true;
}

void TrafficMeter::finalTrafficSample() {
  sampleTraffic();
  (void)saveTraffic();  // the program is leaving; nothing to tell
}

}  // namespace nodeharbor
