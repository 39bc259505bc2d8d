// The state document: everything the panel shows, built on demand.
#include "http/state.h"

#include "cores/cores.h"
#include "cores/install.h"
#include "health/health.h"
#include "http/panel.h"
#include "platform/fs.h"
#include "platform/proxy_store.h"
#include "remote/remote.h"
#include "settings/store.h"
#include "system/system.h"
#include "traffic/traffic.h"
#include "update/update.h"
#include "util/json_out.h"
#include "util/timefmt.h"
#include "version.h"

namespace nodeharbor {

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

OrderedJson settingsObject(const Settings& c) {
  OrderedJson s = OrderedJson::object();
  s["startPort"] = c.startPort;
  s["autoUpdate"] = c.autoUpdate;
  s["autoSubscribe"] = c.autoSubscribe;
  s["autostart"] = c.autostart;
  s["openBrowser"] = c.openBrowser;
  s["resumeNodes"] = c.resumeNodes;
  s["defaultRoute"] = c.defaultRoute;
  s["routingMode"] = c.routingMode;
  s["logLevel"] = c.logLevel;
  s["subscribeHours"] = c.subscribeHours;
  s["healthMonitor"] = c.healthMonitor;
  s["healthInterval"] = c.healthInterval;
  s["autoDownload"] = c.autoDownload;
  s["autoDeploy"] = c.autoDeploy;
  s["pacBypass"] = c.pacBypass;
  s["systemProxyMode"] = c.systemProxyMode.empty() ? std::string("unchanged") : c.systemProxyMode;
  s["systemProxyNode"] = c.systemProxyNode;
  return s;
}

// What the node objects compare against: the Windows proxy, read once per document.
struct ProxyView {
  CurrentProxy proxy;
  std::string pacURL;
  std::string pacPrefix;
};

ProxyView proxyView(const PanelServices& svc) REQUIRES(stateLock) {
  return {svc.systemProxy.currentProxy(), svc.systemProxy.currentPAC(),
          "http://127.0.0.1:" + std::to_string(svc.panelPort) + "/pac/"};
}

// url: scratch text, reused from node to node.
void writeNode(const PanelServices& svc, JsonOut& w, const Node& n, const ProxyView& view, std::string& url)
    REQUIRES(stateLock) {
  w.beginObject()
      .member("id", n.id)
      .member("name", n.name)
      .member("protocol", n.protocol)
      .member("engine", n.engine)
      .member("server", n.server)
      .member("port", n.port)
      .member("enabled", n.enabled)
      .member("route", n.route)
      .member("effectiveRoute", effectiveRoute(n, svc.settings.cfg))
      .member("source", n.source);
  // A node the shared core document leaves out is enabled but not served.
  const char* status = !n.enabled ? "stopped" : svc.cores.isRunning(n) ? "running" : "error";
  w.member("status", status);
  w.member("systemProxy", n.port > 0 && view.proxy.enable == 1 &&
                              view.proxy.server == "127.0.0.1:" + std::to_string(n.port));
  w.key("stats");
  writeTraffic(w, svc.traffic.trafficFor(n.id));
  w.key("health");
  writeHealth(w, svc.health.healthFor(n));
  url.assign(view.pacPrefix).append(n.id).append(".pac");
  w.member("pacUrl", url);
  w.member("systemPAC", !view.pacURL.empty() && view.pacURL == url);
  w.endObject();
}

void writeNodes(const PanelServices& svc, JsonOut& w, const ProxyView& view) REQUIRES(stateLock) {
  w.key("nodes").beginArray();
  std::string url;
  for (const auto& n : svc.settings.cfg.nodes) writeNode(svc, w, n, view, url);
  w.endArray();
}

void writeCores(const PanelServices& svc, JsonOut& w) REQUIRES(stateLock) {
  w.key("cores").beginArray();
  for (const char* engine : {"xray", "sing-box"}) {
    bool running = false;
    for (const auto& [key, core] : svc.cores.cores())
      if (engineOf(key) == engine && core && core->alive()) {
        running = true;
        break;
      }
    auto v = svc.settings.cfg.updated.find(engine);
    w.beginObject()
        .member("engine", engine)
        .member("installed", fileExists(corePath(svc.root, engine)))
        .member("running", running)
        .member("version", v == svc.settings.cfg.updated.end() ? std::string() : v->second)
        .endObject();
  }
  w.endArray();
}

void writeSubscriptions(const PanelServices& svc, JsonOut& w) REQUIRES(stateLock) {
  w.key("subscriptions").beginArray();
  for (const auto& s : svc.settings.cfg.subscriptions)
    w.beginObject()
        .member("id", s.id)
        .member("name", s.name)
        .member("updated", s.updated)
        .member("error", s.error)
        .member("upload", s.upload)
        .member("download", s.download)
        .member("total", s.total)
        .member("expire", s.expire)
        .member("updateInterval", s.updateInterval)
        .endObject();
  w.endArray();
}

// The document is written straight into text: with thousands of nodes a
// tree of JSON values costs far more in allocations than the text itself.
void writeState(const PanelServices& svc, std::string& out, const HttpRequest* req) REQUIRES(stateLock) {
  const ProxyView view = proxyView(svc);
  out.reserve(out.size() + 1024 + svc.settings.cfg.nodes.size() * 1100);
  JsonOut w(out);
  w.beginObject();
  w.member("version", kVersion);
  w.member("appUpdate", toJson(svc.appUpdate));
  w.member("platform", platformDescriptor());
  w.member("token", svc.token);
  writeNodes(svc, w, view);
  writeCores(svc, w);

  w.key("events").beginArray();
  for (const auto& e : svc.settings.events.lines()) w.value(e);
  w.endArray();

  writeSubscriptions(svc, w);
  w.member("settings", settingsObject(svc.settings.cfg));
  w.member("updating", svc.updater.busy());
  w.member("systemProxy", view.proxy.server);
  w.member("systemProxyEnabled", view.proxy.enable == 1);
  w.member("root", svc.root);
  w.member("remote", svc.remote.state(svc.settings.cfg.remote));
  w.key("traffic");
  svc.traffic.writeTrafficState(w);
  w.member("systemPAC", view.pacURL);
  w.member("tray", svc.trayWindow != 0);
  w.member("panelPort", svc.panelPort);
  if (req) {
    w.member("localAccess", req->localAccess);
    w.member("settingsEditable", req->localAccess);
  }
  w.endObject();
}

}  // namespace

std::string stateText(const PanelServices& svc, const HttpRequest* req) {
  std::string out;
  writeState(svc, out, req);
  return out;
}

std::string statusText(const PanelServices& svc) {
  const ProxyView view = proxyView(svc);
  std::string out;
  out.reserve(1024 + svc.settings.cfg.nodes.size() * 1100);
  JsonOut w(out);
  // Keys in ascending order, as every dictionary the APIs write.
  w.beginObject();
  w.member("appUpdate", toJson(svc.appUpdate));
  writeCores(svc, w);
  writeNodes(svc, w, view);
  w.member("platform", platformDescriptor());
  w.member("remote", svc.remote.state(svc.settings.cfg.remote));
  w.member("routingMode", svc.settings.cfg.routingMode);
  w.member("systemPAC", view.pacURL);
  w.member("systemProxy", view.proxy.server);
  w.member("systemProxyEnabled", view.proxy.enable == 1);
  w.member("systemProxyMode", svc.settings.cfg.systemProxyMode);
  w.key("traffic");
  svc.traffic.writeTrafficState(w);
  w.member("version", kVersion);
  w.endObject();
  return out;
}

std::string nodesText(const PanelServices& svc) {
  std::string out;
  JsonOut w(out);
  w.beginObject();
  writeNodes(svc, w, proxyView(svc));
  w.endObject();
  return out;
}

std::string subscriptionsText(const PanelServices& svc) {
  std::string out;
  JsonOut w(out);
  w.beginObject();
  writeSubscriptions(svc, w);
  w.endObject();
  return out;
}

std::optional<std::string> nodeText(const PanelServices& svc, std::string_view id) {
  for (const auto& n : svc.settings.cfg.nodes) {
    if (n.id != id) continue;
    std::string out, url;
    JsonOut w(out);
    writeNode(svc, w, n, proxyView(svc), url);
    return out;
  }
  return std::nullopt;
}

}  // namespace nodeharbor
