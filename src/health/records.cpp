// Health records: what a stored result is worth now, admission of checks and
// the write-back of their outcomes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "health/health.h"
#include "health/probe.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "util/json_out.h"

namespace nodeharbor {

using namespace std::literals;

namespace {

// Pairs each stored result with the node revision and core instance it was taken against, and
// hands that result back only while both still match. beginHealth admits a check by putting a new
// record under the node's id and counting the check in workers_; finishHealth later writes the
// outcome into that same record, or discards it when the record, the node or its core has changed.
// The record is shared between the map and the probe, and its pointer ties the two calls together.
// Output goes through a HealthSnapshot, so writing the JSON needs no access to the live records.
constexpr int kMaxChecks = 3;

const Node* findNode(const Settings& cfg, std::string_view id) {
  for (const Node& n : cfg.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

OrderedJson toJson(const Health& h) {
  OrderedJson j = OrderedJson::object();
  // Appending to the underlying container skips the ordered map's search for an equal key, so the
  // keys added here must be distinct.
  auto& m = static_cast<OrderedJson::object_t::Container&>(j.get_ref<OrderedJson::object_t&>());
  m.reserve(5);
  m.emplace_back("status", h.status);
  m.emplace_back("checking", h.checking);
  m.emplace_back("checkedAt", rfc3339(h.checkedAt));
  m.emplace_back("latencyMs", h.latencyMs);
  if (!h.error.empty()) m.emplace_back("error", h.error);
  return j;
}

// Gives the same members in the same order as toJson, with error again left out when empty; a
// field added to one belongs in the other.
void writeHealth(JsonOut& w, const Health& h) {
  // Written as one piece: it is repeated for every node of the documents.
  std::string& o = w.rawValue();
  o += "{\"status\":"sv;
  appendJSONString(o, h.status);
  ShortText<160> r;
  if (h.checking) {
    r.literal(",\"checking\":true,\"checkedAt\":");
  } else {
    r.literal(",\"checking\":false,\"checkedAt\":");
  }
  r.advance(writeRFC3339JSON(r.at(), h.checkedAt));
  r.literal(",\"latencyMs\":").integer(h.latencyMs);
  r.appendTo(o);
  if (!h.error.empty()) {
    o += ",\"error\":"sv;
    appendJSONString(o, h.error);
  }
  o += '}';
}

// Keeps the digest and the plain fields of one and the same node, so that sameRevision can answer
// from the fields and build a new digest only when one of them differs.
void HealthRecord::takeRevision(const Node& node) {
  revision = healthRevision(node);
  basis.engine = node.engine;
  basis.outbound = node.outbound;
  basis.enabled = node.enabled;
  basis.port = node.port;
  basis.route = node.route;
}

// A field added to healthRevision must join this comparison and the basis too, or a change to it
// would pass here as unchanged before the digest is asked.
bool HealthRecord::sameRevision(const Node& node) const {
  if (node.enabled == basis.enabled && node.port == basis.port && node.route == basis.route &&
      node.engine == basis.engine && node.outbound == basis.outbound)
    return true;
  // Something changed; the digest decides (an outbound may be written
  // differently and still read the same).
  return healthRevision(node) == revision;
}

std::vector<std::string> defaultHealthEndpoints() {
  return {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"};
}

// Blank items are dropped, so " a, ,b" gives a and b. An unset variable or one with only blanks
// gives the defaults, so the list is not empty.
std::vector<std::string> healthEndpointsFromEnvironment() {
  std::vector<std::string> out;
  if (const auto v = platform::environmentVariable("NODEHARBOR_HEALTH_URLS")) {
    std::string_view rest(*v);
    while (true) {
      const auto comma = rest.find(',');
      std::string item = trim(rest.substr(0, comma));
      if (!item.empty()) out.push_back(std::move(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) out = defaultHealthEndpoints();
  return out;
}

HealthMonitor::HealthMonitor(StateMutex& mu, SettingsStore& settings, const CoreSupervisor& cores,
                             CoreUpdater& updater, const CoreHost& host, const Signal& shutdown,
                             TimeSource& time)
    : endpoints(healthEndpointsFromEnvironment()),
      mu_(mu),
      settings_(settings),
      cores_(cores),
      updater_(updater),
      host_(host),
      shutdown_(shutdown),
      time_(time),
      gate_(updater.healthGate()) {}

// Dead or alive: a core found dead is still the instance the record was
// taken against until it is replaced.
uint64_t HealthMonitor::currentCore(const Node& node) const {
  const Core* c = cores_.find(coreKey(node));
  return c ? c->serial() : 0;
}

Health HealthMonitor::valueOf(const HealthRecord& r, const Node& node) const {
  if (!r.sameRevision(node)) return Health{};
  // A disabled node is checked on a temporary core, so its result does not depend on the instance
  // of its regular core.
  if (node.enabled && r.core != currentCore(node)) return Health{};
  return r.health;
}

std::string healthRevision(const Node& node) {
  std::string r = fingerprint(node);
  r += node.enabled ? "/true/" : "/false/";
  r += std::to_string(node.port);
  r += '/';
  r += node.route;
  return r;
}

Health HealthMonitor::healthFor(const Node& node) const {
  auto it = records.find(node.id);
  if (it == records.end()) return Health{};
  return valueOf(*it->second, node);
}

// Rows follow the order of cfg.nodes, so a row's index is also its node's index. byId and repeated
// are not filled here: orderById must run on the same node list before the snapshot is written.
void HealthMonitor::copyHealth(HealthSnapshot& s) const {
  const Settings& cfg = settings_.cfg;
  s.enabled = cfg.healthMonitor;
  s.intervalSeconds = cfg.healthInterval;
  s.rows.clear();
  s.rows.reserve(cfg.nodes.size());
  s.ids.clear();
  for (const Node& n : cfg.nodes) {
    // Before the first checks: no lookups.
    s.addRow(n.id, records.empty() ? Health{} : healthFor(n));
  }
}

void writeHealthState(JsonOut& w, const HealthSnapshot& s, std::vector<TextSpan>* places) {
  const std::vector<uint32_t>& byId = s.byId;
  int64_t online = 0, offline = 0, unknown = 0, checking = 0;
  // Totals cover each row, repeated ids included. checking is counted apart from the status, so a
  // node being rechecked while online adds one to both.
  for (const HealthRow& row : s.rows) {
    const Health& h = row.health;
    if (h.status == "online"sv) {
      ++online;
    } else if (h.status == "offline"sv) {
      ++offline;
    } else {
      ++unknown;
    }
    if (h.checking) ++checking;
  }
  if (places) places->assign(s.rows.size(), TextSpan{});
  const ZoneHeld zone;
  // Members are written by hand in ascending key order, which is why the totals for offline,
  // online and unknown come after the nodes.
  w.beginObject();
  w.member("checking", checking);
  w.member("enabled", s.enabled);
  w.member("intervalSeconds", s.intervalSeconds);
  w.key("nodes").beginObject();
  // With ids a, a, b in order, repeated[1] is set, so index 0 is skipped and a is written once,
  // from index 1. The skipped row keeps its empty span in places.
  for (size_t i = 0; i < byId.size(); ++i) {
    // A repeated id keeps its last entry, as a later write over an earlier one.
    if (i + 1 < byId.size() && s.repeated[i + 1]) continue;
    // Measured after the key is written, so the span covers the health value alone.
    const size_t begin = w.key(s.id(byId[i])).size();
    writeHealth(w, s.rows[byId[i]].health);
    if (places) (*places)[byId[i]] = {begin, w.size()};
  }
  w.endObject();
  w.member("offline", offline);
  w.member("online", online);
  w.member("unknown", unknown);
  w.endObject();
}

void HealthMonitor::writeHealthState(JsonOut& w) const {
  HealthSnapshot s;
  copyHealth(s);
  orderById(settings_.cfg.nodes, s.byId, s.repeated);
  // The qualifier is needed because the member function of the same name hides the free one.
  nodeharbor::writeHealthState(w, s);
}

OrderedJson HealthMonitor::healthState() const {
  std::string text;
  JsonOut w(text);
  writeHealthState(w);
  auto tree = parseOrderedJSON(text);
  return tree ? std::move(*tree) : OrderedJson::object();
}

Result<HealthProbe> HealthMonitor::beginHealth(const std::string& id) {
  if (shutdown_.closed()) return fail(kHealthShuttingDown, ErrorCode::ShuttingDown);
  const Node* node = findNode(settings_.cfg, id);
  if (!node) return fail(kNodeNotFound);
  if (updateRuns()) return fail("核心更新中，请稍后检测");
  int others = 0;
  bool self = false;
  for (const auto& [rid, r] : records) {
    if (!r->health.checking) continue;
    if (rid == id) {
      self = true;
    } else {
      ++others;
    }
  }
  if (self) return fail("该节点正在检测，请稍后查看结果");
  if (others >= kMaxChecks) return fail(kHealthOthersRunning, ErrorCode::AtCapacity);

  auto record = std::make_shared<HealthRecord>();
  // The previous valid result stays visible while the check runs.
  record->health = healthFor(*node);
  record->health.checking = true;
  record->takeRevision(*node);
  record->core = currentCore(*node);
  records[id] = record;

  HealthProbe probe;
  probe.node = *node;  // a value copy shares nothing with the settings
  probe.record = std::move(record);
  probe.route = std::string(effectiveRoute(*node, settings_.cfg));
  if (auto v = settings_.cfg.updated.find("xray"); v != settings_.cfg.updated.end())
    probe.xrayVersion = v->second;
  workers_.add();
  return probe;
}

// True only when the result was stored; runHealth turns false into the message that the node has
// changed.
bool HealthMonitor::finishHealth(HealthProbe& probe, const Status& error, const Health& result) {
  StateLock l(mu_);
  const Node* node = findNode(settings_.cfg, probe.node.id);
  auto it = records.find(probe.node.id);
  if (it == records.end() || it->second != probe.record) return false;
  HealthRecord& r = *it->second;
  // Cleared ahead of the remaining exits; a record left as checking would keep refusing its node
  // and hold one of the three places.
  r.health.checking = false;
  if (!node) {
    records.erase(it);
    return false;
  }
  const bool cancelled = !error && error.error().code == ErrorCode::Cancelled;
  if (cancelled || !r.sameRevision(*node) || (node->enabled && currentCore(*node) != r.core))
    return false;  // the record keeps the result it had when the check began
  const std::string previous = r.health.status;
  r.health = result;
  r.health.checking = false;
  // Events mark transitions only: unknown to offline is reported and offline to online is a
  // recovery, but a repeated offline or a first online stays silent.
  if (r.health.status == "offline" && previous != "offline") {
    settings_.event("节点不可用：" + node->name);
  } else if (r.health.status == "online" && previous == "offline") {
    settings_.event("节点已恢复：" + node->name);
  }
  return true;
}

}  // namespace nodeharbor
