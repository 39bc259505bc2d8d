// Keeps the running core processes equal to what the settings ask for.
#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "cores/dialect.h"
#include "cores/internal.h"
#include "platform/fs.h"
#include "platform/tcp_table.h"
#include "util/crypto.h"
#include "util/loopback.h"

namespace nodeharbor {

using namespace cores_detail;

namespace {

constexpr std::uintmax_t kLogRotateBytes = 2u << 20;  // 2 MiB
constexpr auto kReadyLimit = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::milliseconds(100);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);
constexpr int kMetricsPortTries = 20;
constexpr const char* kPortTimeout = "代理端口启动超时，请检查是否被其他程序占用";

bool isSingBoxKey(std::string_view key) { return key.substr(0, 8) == "sing-box"; }

// How Xray names the outbound it could not build.
constexpr std::string_view kOutboundRefused = "failed to build outbound config with tag ";

// What the node was when the core refused it: a change of its own (outbound,
// port, route) or another core version gives it another try.
std::string nodeDigest(const Node& n, const Settings& cfg, std::string_view xrayVersion) {
  std::string d = n.outbound.text();
  d.append("\n").append(std::to_string(n.port)).append("\n").append(effectiveRoute(n, cfg));
  d.append("\n").append(xrayVersion);
  return d;
}

// The node id whose outbound the core's error names, or "".
std::string refusedNodeID(std::string_view error) {
  const size_t at = error.find(kOutboundRefused);
  if (at == std::string_view::npos) return {};
  std::string_view tag = error.substr(at + kOutboundRefused.size());
  tag = tag.substr(0, tag.find_first_of(" \t\r\n>"));
  if (tag.substr(0, 5) != "node-") return {};
  return std::string(tag.substr(5));
}

// Keeps one older log beside the current one so a chatty core cannot fill
// the disk.
void rotateLog(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= kLogRotateBytes) return;
  // A failed rename leaves the log growing; the core still starts.
  std::filesystem::rename(path, path + ".previous", ec);
}

Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail("rename " + from + " " + to + ": " + ec.message());
  return {};
}

bool portsAnswer(const std::vector<int>& ports) {
  for (int port : ports)
    if (!connectLoopback(port, kConnectLimit)) return false;
  return true;
}

bool anyPortAnswers(const std::vector<int>& ports) {
  for (int port : ports)
    if (connectLoopback(port, kConnectLimit)) return true;
  return false;
}

// False when the system tells that a port is not the core's listener; true
// when every port is, or when it cannot tell.
bool ownsPorts(const Core& core, const std::vector<int>& ports) {
  auto listening = platform::listeningPorts(core.pid());
  if (!listening) return true;
  for (int port : ports)
    if (!listening->count(port)) return false;
  return true;
}

}  // namespace

std::string CoreHost::dataDir() const { return joinPath(root_, "data"); }
std::string CoreHost::binDir() const { return joinPath(root_, "bin"); }

CoreSupervisor::CoreSupervisor(const Settings& cfg, EventLog& events, CoreHost& host, int panelPort,
                               TimeSource& time)
    : cfg_(cfg), events_(events), host_(host), panelPort_(panelPort), time_(time) {}

CoreSupervisor::~CoreSupervisor() { stopAll(); }

const Core* CoreSupervisor::find(std::string_view key) const {
  auto it = cores_.find(key);
  return it == cores_.end() ? nullptr : it->second.get();
}

bool CoreSupervisor::isRunning(const Node& node) const {
  if (!node.enabled || excluded_.count(node.id)) return false;
  const Core* c = find(coreKey(node));
  return c && c->alive();
}

std::string CoreSupervisor::exclusion(const Node& node) const {
  auto it = excluded_.find(node.id);
  return it == excluded_.end() ? std::string() : it->second.why;
}

std::vector<const Node*> CoreSupervisor::admitXray(const std::vector<const Node*>& nodes,
                                                   std::string_view version, ExclusionMap& out) const {
  const XrayDialect dialect(version);
  std::vector<const Node*> admitted;
  admitted.reserve(nodes.size());
  for (const Node* n : nodes) {
    if (std::string why = dialect.cannotServe(*n); !why.empty()) {
      out[n->id] = {std::move(why), {}};
      continue;
    }
    if (auto it = excluded_.find(n->id); it != excluded_.end() && !it->second.digest.empty() &&
                                         it->second.digest == nodeDigest(*n, cfg_, version)) {
      out.insert(*it);
      continue;
    }
    admitted.push_back(n);
  }
  return admitted;
}

void CoreSupervisor::settleExclusions(ExclusionMap next) {
  ExclusionMap before = std::exchange(excluded_, std::move(next));
  for (const Node& n : cfg_.nodes) {
    auto now = excluded_.find(n.id);
    if (now == excluded_.end()) continue;
    auto was = before.find(n.id);
    if (was == before.end() || was->second.why != now->second.why)
      events_.add("节点 " + n.name + " 未能启动：" + now->second.why);
  }
}

std::vector<std::string> CoreSupervisor::coreKeys() const {
  std::vector<std::string> keys{"xray"};
  std::unordered_set<std::string> seen{"xray"};
  for (const Node& n : cfg_.nodes) {
    if (n.engine != "sing-box") continue;  // every other node's key is "xray"
    std::string k = coreKey(n);
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  // Keys of deleted nodes whose cores still run, so that reconciling stops them.
  for (const auto& [k, core] : cores_) {
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

Status CoreSupervisor::ensureMetricsPort(const std::string& key) {
  auto& ports = metricsPorts_;
  if (metricsSecret_.empty()) metricsSecret_ = newID() + newID();
  if (auto it = ports.find(key); it != ports.end() && it->second >= 1) return {};
  auto refused = [&](int port) {
    StateMutex::assertHeld();  // run below, under the caller's lock
    if (port == panelPort_ || port == cfg_.remote.port) return true;
    for (const Node& n : cfg_.nodes) {
      if (n.port == port) return true;
    }
    for (const auto& [k, p] : ports) {
      if (p == port) return true;
    }
    return false;
  };
  for (int i = 0; i < kMetricsPortTries; ++i) {
    auto port = pickLoopbackPort();
    if (!port) return fail(port.error());
    if (refused(*port)) continue;
    ports[key] = *port;
    return {};
  }
  return fail("无法分配统计端口");
}

CoreConfig CoreSupervisor::coreConfig(std::string_view key, std::string_view xrayVersion) const {
  StatsEndpoint stats;
  if (auto it = metricsPorts_.find(std::string(key)); it != metricsPorts_.end()) stats.port = it->second;
  stats.secret = metricsSecret_;
  std::vector<const Node*> nodes = selectNodes(cfg_, key);
  if (engineOf(key) == "xray") {
    ExclusionMap ignored;
    if (xrayVersion.empty()) xrayVersion = recordedVersion(cfg_, "xray");
    nodes = admitXray(nodes, xrayVersion, ignored);
  }
  return buildCoreConfig(cfg_, host_.root(), key, nodes, stats, xrayVersion);
}

Result<std::unique_ptr<Core>> CoreSupervisor::launch(const std::string& key, const std::string& documentPath,
                                                     std::string text, const std::vector<int>& ports) {
  const std::string engine(engineOf(key));
  platform::StartOptions o;
  o.path = corePath(host_.root(), engine);
  if (engine == "sing-box") {
    o.args = {"run", "-c", documentPath};
  } else {
    o.args = {"run", "-config", documentPath};
  }
  o.env = coreEnv(host_.root());
  o.workDir = host_.root();
  o.output = platform::Output::AppendToFile;
  o.outputPath = joinPath(host_.dataDir(), key + ".log");
  o.job = host_.job();
  rotateLog(o.outputPath);
  // The limit runs on the supervisor's time from the launch on; the polls
  // (of a real process) do not.
  const auto deadline = time_.steadyNow() + kReadyLimit;
  auto started = host_.launcher().start(o);
  if (!started) return fail(started.error());
  auto core = std::make_unique<Core>(std::move(*started), std::move(text), nextSerial_++);

  while (time_.steadyNow() < deadline) {
    if (!core->alive()) break;
    // A port may answer for another program that holds it while the core
    // fails to bind it and exits: the ports count only when the core itself
    // listens on them (where the system tells) and it is still alive after.
    if (portsAnswer(ports) && ownsPorts(*core, ports) && core->alive()) return core;
    // Sleeps the poll interval, but notices an exit at once.
    core->waitExit(kReadyPoll);
  }
  if (!core->alive()) {
    // Whatever answers on a port of a dead core is another program's.
    if (anyPortAnswers(ports)) return fail(kPortTimeout);
    return fail(engine + " 退出，请查看核心日志");
  }
  core->stop();
  return fail(kPortTimeout);
}

void CoreSupervisor::sampleAndStop(CoreMap::iterator it) {
  // The last reading of this process's counters, before they are lost.
  if (stopping_) stopping_(it->first);
  it->second->stop();
  cores_.erase(it);
}

// Phase 1 builds, writes and checks the document of every changed key; only
// when all passed does phase 2 touch running cores. So a failure in phase 1
// leaves every core as it was (candidate files may stay on disk). A failure
// in phase 2 leaves the keys before it on their new documents, the failing
// key stopped with its document already replaced, and later keys on their
// old cores; callers restore their settings and reconcile again.
Status CoreSupervisor::reconcileEngine(std::string_view engine) {
  struct Pending {
    std::string key;
    std::string path;
    std::string hash;
    std::vector<int> ports;  // empty: stop only
  };
  std::vector<Pending> queue;
  const auto groups = groupNodes(cfg_);
  const std::vector<const Node*> none;
  const std::string dataDir = host_.dataDir();

  for (std::string& key : coreKeys()) {
    if (!engine.empty() && engineOf(key) != engine) continue;
    if (auto r = ensureMetricsPort(key); !r) return r;
    StatsEndpoint stats{metricsPorts_[key], metricsSecret_};
    auto group = groups.find(key);
    std::vector<const Node*> nodes = group == groups.end() ? none : group->second;
    // The shared Xray document leaves out what the core would refuse, so
    // that one node never blocks the others.
    const bool shared = engineOf(key) == "xray";
    const std::string version(shared ? recordedVersion(cfg_, "xray") : std::string_view());
    ExclusionMap exclusions;
    if (shared) nodes = admitXray(nodes, version, exclusions);
    std::string path = joinPath(dataDir, key + ".json");
    bool unchanged = false;
    CoreConfig config;
    std::string text;
    while (true) {
      config = buildCoreConfig(cfg_, host_.root(), key, nodes, stats, version);
      text = canonicalJSON(config.document);
      if (config.ports.empty()) break;
      const Core* current = find(key);
      if (current && current->alive() && current->hash() == text) {
        unchanged = true;
        break;
      }
      const std::string candidate = path + ".pending.json";
      if (auto r = writeJSON(candidate, config.document); !r) return r;
      Status checked =
          validateCore(host_.launcher(), host_.root(), key, candidate, corePath(host_.root(), key));
      if (checked) break;
      const std::string id = shared ? refusedNodeID(checked.error().text()) : std::string();
      auto refused = std::find_if(nodes.begin(), nodes.end(), [&](const Node* n) { return n->id == id; });
      if (id.empty() || refused == nodes.end()) {
        if (shared) settleExclusions(std::move(exclusions));
        return checked;
      }
      exclusions[id] = {checked.error().text(), nodeDigest(**refused, cfg_, version)};
      nodes.erase(refused);
    }
    if (shared) settleExclusions(std::move(exclusions));
    if (unchanged) continue;
    queue.push_back({std::move(key), std::move(path), std::move(text), std::move(config.ports)});
  }

  for (Pending& p : queue) {
    if (auto it = cores_.find(p.key); it != cores_.end()) sampleAndStop(it);
    if (p.ports.empty()) continue;
    if (auto r = renameFile(p.path + ".pending.json", p.path); !r) return r;
    auto core = launch(p.key, p.path, std::move(p.hash), p.ports);
    if (!core) return fail(core.error());
    cores_[p.key] = std::move(*core);
  }
  return {};
}

void CoreSupervisor::stopEngine(std::string_view name) {
  for (auto it = cores_.begin(); it != cores_.end();) {
    auto next = std::next(it);
    if (it->first == name || (name == "sing-box" && isSingBoxKey(it->first))) sampleAndStop(it);
    it = next;
  }
}

Status CoreSupervisor::restartEngine(const std::string& key) {
  stopEngine(key);
  return reconcileEngine("");
}

std::vector<CoreSupervisor::Recovery> CoreSupervisor::recoverCores() {
  const auto groups = groupNodes(cfg_);
  auto live = [&](const std::string& key) {
    StateMutex::assertHeld();  // run below, under the caller's lock
    const Core* c = find(key);
    return c && c->alive();
  };
  // An outage ends when its key runs again or no longer has nodes to run.
  // A key whose every node is left out of its document has nothing to run.
  auto wanted = [&](const std::string& key) {
    StateMutex::assertHeld();  // run below, under the caller's lock
    auto group = groups.find(key);
    if (group == groups.end()) return false;
    return std::any_of(group->second.begin(), group->second.end(), [&](const Node* n) {
      StateMutex::assertHeld();
      return !excluded_.count(n->id);
    });
  };
  std::erase_if(failing_, [&](const std::string& key) { return live(key) || !wanted(key); });

  std::vector<std::string> down;
  for (const auto& [key, core] : cores_)
    if (!core->alive()) down.push_back(key);
  for (const std::string& key : coreKeys())
    if (wanted(key) && !find(key)) down.push_back(key);

  std::vector<Recovery> out;
  for (const std::string& key : down) {
    // A restart reconciles every key, so a later key may already have been
    // brought back by an earlier one; it is not restarted twice.
    Status r = live(key) ? Status() : restartEngine(key);
    if (r) {
      failing_.erase(key);
      out.push_back({key, std::move(r)});
    } else if (failing_.insert(key).second) {
      out.push_back({key, std::move(r)});
    }
  }
  return out;
}

void CoreSupervisor::stopAll() {
  for (auto& [key, core] : cores_) core->stop();
  cores_.clear();
}

}  // namespace nodeharbor
