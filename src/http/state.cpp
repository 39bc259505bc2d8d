// The state document: everything the panel shows, built on demand.
#include "http/state.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "cores/cores.h"
#include "cores/install.h"
#include "health/health.h"
#include "http/panel.h"
#include "platform/fs.h"
#include "platform/proxy_store.h"
#include "remote/remote.h"
#include "settings/schema.h"
#include "settings/store.h"
#include "system/system.h"
#include "traffic/traffic.h"
#include "update/update.h"
#include "util/json_out.h"
#include "util/timefmt.h"
#include "version.h"

namespace nodeharbor {

using namespace std::literals;

namespace {

OrderedJson platformDescriptor() {
  OrderedJson p = OrderedJson::object();
  p["os"] = std::string(platform::kOS);
  p["arch"] = std::string(platform::kArch);
  p["server"] = platform::kServer;
  p["systemProxy"] = platform::kSystemProxy;
  p["tray"] = platform::kTray;
  p["desktopAutostart"] = platform::kDesktopAutostart;
  return p;
}

// The position in this array is the position in StateSnapshot::cores: copyState fills cores[k] for
// kEngines[k] and writeCores reads it back by the same k. Reordering the names or adding one means
// changing both loops and the array's size with it.
constexpr const char* kEngines[2] = {"xray", "sing-box"};

// What the node objects compare against: the Windows proxy, read once per
// document (no lock needed).
struct ProxyView {
  CurrentProxy proxy;
  std::string pacURL;
  std::string pacPrefix;
};

ProxyView proxyView(const PanelServices& svc) {
  return {svc.systemProxy.currentProxy(), svc.systemProxy.currentPAC(),
          "http://127.0.0.1:" + std::to_string(svc.panelPort) + "/pac/"};
}

// Whether the Windows proxy is the node's port on loopback.
bool servesProxy(const ProxyView& view, int64_t port) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  std::string_view server = view.proxy.server;
  // A server text shorter than the prefix yields a shorter view, which compares unequal, so it
  // needs no length check of its own. A port of 0 or less never matches.
  if (port <= 0 || view.proxy.enable != 1 || server.substr(0, kLoopback.size()) != kLoopback) return false;
  server.remove_prefix(kLoopback.size());
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room here.
  // It writes no terminator, hence the end pointer.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, port).ptr;
  return server == std::string_view(buf, static_cast<size_t>(end - buf));
}

// Assigns every field, because the row may still hold another node's values from an earlier use of
// the snapshot. The id is not copied: writeNode takes it from the health rows at the same index.
void copyNode(const PanelServices& svc, const Node& n, StateSnapshot::NodeRow& row) REQUIRES(stateLock) {
  row.name = n.name;
  row.protocol = n.protocol;
  row.engine = n.engine;
  row.server = n.server;
  row.route = n.route;
  row.effectiveRoute = effectiveRoute(n, svc.settings.cfg);
  row.source = n.source;
  row.port = n.port;
  row.enabled = n.enabled;
  // A node the shared core document leaves out is enabled but not served.
  row.status = !n.enabled ? "stopped" : svc.cores.isRunning(n) ? "running" : "error";
}

// Where the node objects take their embedded records from: the traffic
// section's text when it holds the row's record, else they are written anew.
struct Records {
  // Either both pointers are set or neither is; a default Records writes every record anew. They
  // are borrowed, so the TrafficSection behind them must outlive the node writing.
  const std::string* section = nullptr;
  const TrafficPlaces* places = nullptr;

  // The member pointer picks the list of spans, traffic or health, so one routine serves both
  // kinds; write runs only when there is nothing to copy.
  template <class Write>
  void append(std::string& o, const std::vector<TextSpan> TrafficPlaces::*which, size_t i,
              Write write) const {
    if (places) {
      // A span of 120 to 480 copies 360 bytes from offset 120 of the section. An empty span means
      // that the section lacks this record, and control falls through to write. The list needs an
      // entry for index i.
      const TextSpan at = (places->*which)[i];
      if (at.end > at.begin) {
        o.append(*section, at.begin, at.end - at.begin);
        return;
      }
    }
    JsonOut w(o);
    write(w);
  }
};

// url: scratch text, reused from node to node.
void writeNode(JsonOut& w, const StateSnapshot& s, size_t i, const ProxyView& view, const Records& records,
               std::string& url) {
  const StateSnapshot::NodeRow& n = s.nodes[i];
  // Index i must mean the same node in s.nodes, the health rows and the traffic records; nothing
  // here checks that they agree.
  const std::string_view id = s.traffic.health.id(i);
  // Written as one piece: with thousands of nodes this is most of the document.
  std::string& o = w.rawValue();
  o += "{\"id\":"sv;
  appendJSONString(o, id);
  o += ",\"name\":"sv;
  appendJSONString(o, n.name);
  o += ",\"protocol\":"sv;
  appendJSONString(o, n.protocol);
  o += ",\"engine\":"sv;
  appendJSONString(o, n.engine);
  o += ",\"server\":"sv;
  appendJSONString(o, n.server);
  o += ",\"port\":"sv;
  appendJSONInteger(o, n.port);
  o += n.enabled ? ",\"enabled\":true,\"route\":"sv : ",\"enabled\":false,\"route\":"sv;
  appendJSONString(o, n.route);
  o += ",\"effectiveRoute\":"sv;
  appendJSONString(o, n.effectiveRoute);
  o += ",\"source\":"sv;
  appendJSONString(o, n.source);
  o += ",\"status\":"sv;
  appendJSONString(o, n.status);
  o += servesProxy(view, n.port) ? ",\"systemProxy\":true,\"stats\":"sv
                                 : ",\"systemProxy\":false,\"stats\":"sv;
  records.append(o, &TrafficPlaces::traffic, i, [&](JsonOut& r) { writeTraffic(r, s.traffic.traffic[i]); });
  o += ",\"health\":"sv;
  records.append(o, &TrafficPlaces::health, i,
                 [&](JsonOut& r) { writeHealth(r, s.traffic.health.rows[i].health); });
  // assign keeps the capacity of url, so after the first few nodes building the address seldom
  // allocates.
  url.assign(view.pacPrefix).append(id).append(".pac");
  o += ",\"pacUrl\":"sv;
  appendJSONString(o, url);
  // The comparison is of exact text: a PAC address that spells the host as localhost counts as
  // another one.
  o += !view.pacURL.empty() && view.pacURL == url ? ",\"systemPAC\":true}"sv : ",\"systemPAC\":false}"sv;
}

void writeNodes(JsonOut& w, const StateSnapshot& s, const ProxyView& view, const Records& records) {
  w.key("nodes").beginArray();
  std::string url;
  for (size_t i = 0; i < s.nodes.size(); ++i) writeNode(w, s, i, view, records, url);
  w.endArray();
}

// Whether a core is installed is looked up on disk while writing, whereas running and version date
// from copyState, so the two can be a moment apart.
void writeCores(const PanelServices& svc, JsonOut& w, const StateSnapshot& s) {
  w.key("cores").beginArray();
  for (size_t k = 0; k < 2; ++k)
    w.beginObject()
        .member("engine", kEngines[k])
        .member("installed", fileExists(corePath(svc.root, kEngines[k])))
        .member("running", s.cores[k].running)
        .member("version", s.cores[k].version)
        .endObject();
  w.endArray();
}

void writeSubscriptions(JsonOut& w, const std::vector<Subscription>& subscriptions) {
  w.key("subscriptions").beginArray();
  for (const auto& s : subscriptions) appendShownSubscription(w.rawValue(), s);
  w.endArray();
}

// The traffic section, written first so that the node objects before it
// copy their records from it instead of writing each one twice.
struct TrafficSection {
  std::string text;
  // Offsets into text, which must therefore not change once the constructor has filled both.
  TrafficPlaces places;

  explicit TrafficSection(const TrafficSnapshot& s) {
    // An estimate only: 1000 traffic records reserve 400512 bytes, and a longer text merely grows.
    text.reserve(512 + s.traffic.size() * 400);
    JsonOut w(text);
    writeTrafficState(w, s, &places);
  }
  // The result points into this object, so callers keep the section in a local variable until the
  // nodes are written.
  Records records() const { return {&text, &places}; }
};

}  // namespace

// The first of two steps: whatever needs the lock is copied or turned into finished JSON here, so
// that the text functions can later work from s alone for it. Since s may be reused, each field
// has to be overwritten, not added to.
void copyState(const PanelServices& svc, StateSnapshot& s) {
  const Settings& cfg = svc.settings.cfg;
  svc.traffic.copyTraffic(s.traffic);
  s.nodes.resize(cfg.nodes.size());
  for (size_t i = 0; i < cfg.nodes.size(); ++i) copyNode(svc, cfg.nodes[i], s.nodes[i]);
  for (size_t k = 0; k < 2; ++k) {
    bool running = false;
    // Several entries can belong to one engine, and one live core is enough for it to count as
    // running. Entries without a core are skipped.
    for (const auto& [key, core] : svc.cores.cores())
      if (engineOf(key) == kEngines[k] && core && core->alive()) {
        running = true;
        break;
      }
    s.cores[k].running = running;
    // An engine with no recorded version gets an empty string, which also removes the one left
    // from an earlier use.
    auto v = cfg.updated.find(kEngines[k]);
    s.cores[k].version = v == cfg.updated.end() ? std::string() : v->second;
  }
  s.appUpdate = dumpJSON(toJson(svc.appUpdate));
  // appendShownSettings adds to the string, so without this a reused snapshot would hold two
  // settings texts in a row.
  s.settings.clear();
  appendShownSettings(s.settings, cfg);
  s.remote = dumpJSON(svc.remote.state(cfg.remote));
  s.events.assign(svc.settings.events.begin(), svc.settings.events.end());
  s.subscriptions = cfg.subscriptions;
  s.routingMode = cfg.routingMode;
  s.systemProxyMode = cfg.systemProxyMode;
  s.updating = svc.updater.busy();
  s.tray = svc.trayWindow != 0;
}

// The document is written straight into text: with thousands of nodes a
// tree of JSON values costs far more in allocations than the text itself.
std::string stateText(const PanelServices& svc, const StateSnapshot& s, const HttpRequest* req) {
  // Reserved at the last document's length (and room for the answer's line
  // end), so that the megabyte is not copied while it grows.
  static std::atomic<size_t> lastSize{0};
  const ProxyView view = proxyView(svc);
  // Must be complete before writeNodes copies from it, although its own text goes into the
  // document only after the nodes.
  const TrafficSection traffic(s.traffic);
  std::string out;
  out.reserve(std::max(1024 + traffic.text.size() + s.nodes.size() * 700, lastSize.load() + 64));
  JsonOut w(out);
  w.beginObject();
  w.member("version", kVersion);
  // The snapshot's JSON texts are appended raw; passed to member they would come out as quoted
  // strings.
  w.key("appUpdate").rawValue() += s.appUpdate;
  w.member("platform", platformDescriptor());
  w.member("token", svc.token);
  writeNodes(w, s, view, traffic.records());
  writeCores(svc, w, s);

  w.key("events").beginArray();
  for (const auto& e : s.events) w.value(e);
  w.endArray();

  writeSubscriptions(w, s.subscriptions);
  w.key("settings").rawValue() += s.settings;
  w.member("updating", s.updating);
  w.member("systemProxy", view.proxy.server);
  w.member("systemProxyEnabled", view.proxy.enable == 1);
  w.member("root", svc.root);
  w.key("remote").rawValue() += s.remote;
  w.key("traffic").rawValue() += traffic.text;
  w.member("systemPAC", view.pacURL);
  w.member("tray", s.tray);
  w.member("panelPort", svc.panelPort);
  if (req) {
    w.member("localAccess", req->localAccess);
    w.member("settingsEditable", req->localAccess);
  }
  w.endObject();
  // Documents built at the same time may overwrite each other's length. It only sizes the next
  // reservation, so a stale value costs some copying and never changes the text.
  lastSize = out.size();
  return out;
}

// For callers that hold the lock and keep no snapshot. The text is written under the lock too,
// which the form taking a snapshot avoids.
std::string stateText(const PanelServices& svc, const HttpRequest* req) {
  StateSnapshot s;
  copyState(svc, s);
  return stateText(svc, s, req);
}

std::string statusText(const PanelServices& svc, const StateSnapshot& s) {
  const ProxyView view = proxyView(svc);
  const TrafficSection traffic(s.traffic);
  std::string out;
  out.reserve(1024 + traffic.text.size() + s.nodes.size() * 700);
  JsonOut w(out);
  // Keys in ascending order, as every dictionary the APIs write.
  w.beginObject();
  w.key("appUpdate").rawValue() += s.appUpdate;
  writeCores(svc, w, s);
  writeNodes(w, s, view, traffic.records());
  w.member("platform", platformDescriptor());
  w.key("remote").rawValue() += s.remote;
  w.member("routingMode", s.routingMode);
  w.member("systemPAC", view.pacURL);
  w.member("systemProxy", view.proxy.server);
  w.member("systemProxyEnabled", view.proxy.enable == 1);
  // This is the stored setting, as of copyState; the three members before it are what proxyView
  // read from the system just now, so they can differ from what the mode suggests.
  w.member("systemProxyMode", s.systemProxyMode);
  w.key("traffic").rawValue() += traffic.text;
  w.member("version", kVersion);
  w.endObject();
  return out;
}

std::string nodesText(const PanelServices& svc, const StateSnapshot& s) {
  std::string out;
  out.reserve(64 + s.nodes.size() * 700);
  JsonOut w(out);
  w.beginObject();
  // This document has no traffic section to copy from, so the empty Records makes each node's
  // records be written directly from the snapshot.
  writeNodes(w, s, proxyView(svc), Records{});
  w.endObject();
  return out;
}

// Reads the settings in place instead of a snapshot, so the lock is needed until the text is
// finished.
std::string subscriptionsText(const PanelServices& svc) {
  std::string out;
  JsonOut w(out);
  w.beginObject();
  writeSubscriptions(w, svc.settings.cfg.subscriptions);
  w.endObject();
  return out;
}

// Builds a snapshot of one row, so that writeNode yields the same object as in the full documents
// without copying every node.
std::optional<std::string> nodeText(const PanelServices& svc, std::string_view id) {
  for (const auto& n : svc.settings.cfg.nodes) {
    if (n.id != id) continue;
    StateSnapshot s;
    s.nodes.resize(1);
    copyNode(svc, n, s.nodes[0]);
    // The health row carries the id that writeNode reads, and both records must land at index 0
    // beside the node's row.
    s.traffic.health.addRow(n.id, svc.health.healthFor(n));
    s.traffic.traffic.push_back(svc.traffic.trafficFor(n.id));
    std::string out, url;
    JsonOut w(out);
    writeNode(w, s, 0, proxyView(svc), Records{}, url);
    return out;
  }
  return std::nullopt;
}

}  // namespace nodeharbor
