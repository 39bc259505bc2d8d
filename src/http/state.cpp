// The state document: everything the panel shows, built on demand.
#include "http/state.h"

#include "app/app.h"
#include "cores/cores.h"
#include "health/health.h"
#include "platform/proxy_store.h"
#include "remote/remote.h"
#include "system/system.h"
#include "traffic/traffic.h"
#include "update/update.h"
#include "util/fs.h"

namespace nodeharbor {

namespace {

OrderedJson platformDescriptor() {
  OrderedJson p = OrderedJson::object();
  p["os"] = std::string(platform::kOS);
  p["arch"] = std::string(platform::kArch);
  p["server"] = true;
  p["systemProxy"] = platform::kSystemProxy;
  p["tray"] = false;
  p["desktopAutostart"] = false;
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

}  // namespace

OrderedJson state(App& app) {
  const CurrentProxy proxy = app.systemProxy->currentProxy();
  const std::string pacURL = app.systemProxy->currentPAC();
  const std::string panel = std::to_string(app.panelPort);

  OrderedJson nodes = OrderedJson::array();
  for (const auto& n : app.cfg.nodes) {
    OrderedJson o = OrderedJson::object();
    o["id"] = n.id;
    o["name"] = n.name;
    o["protocol"] = n.protocol;
    o["engine"] = n.engine;
    o["server"] = n.server;
    o["port"] = n.port;
    o["enabled"] = n.enabled;
    o["route"] = n.route;
    o["effectiveRoute"] = std::string(effectiveRoute(n, app.cfg));
    o["source"] = n.source;
    std::string status = "stopped";
    if (n.enabled) {
      const Core* core = app.cores.find(coreKey(n));
      status = core && core->alive() ? "running" : "error";
    }
    o["status"] = status;
    o["systemProxy"] = n.port > 0 && proxy.enable == 1 && proxy.server == "127.0.0.1:" + std::to_string(n.port);
    o["stats"] = toJson(trafficFor(app, n.id));
    o["health"] = toJson(healthFor(app, n));
    const std::string url = "http://127.0.0.1:" + panel + "/pac/" + n.id + ".pac";
    o["pacUrl"] = url;
    o["systemPAC"] = !pacURL.empty() && pacURL == url;
    nodes.push_back(std::move(o));
  }

  OrderedJson cores = OrderedJson::array();
  for (const char* engine : {"xray", "sing-box"}) {
    OrderedJson c = OrderedJson::object();
    c["engine"] = engine;
    c["installed"] = fileExists(corePath(app.root, engine));
    bool running = false;
    for (const auto& [key, core] : app.cores.cores())
      if (engineOf(key) == engine && core && core->alive()) {
        running = true;
        break;
      }
    c["running"] = running;
    auto v = app.cfg.updated.find(engine);
    c["version"] = v == app.cfg.updated.end() ? std::string() : v->second;
    cores.push_back(std::move(c));
  }

  OrderedJson subs = OrderedJson::array();
  for (const auto& s : app.cfg.subscriptions) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["name"] = s.name;
    o["updated"] = s.updated;
    o["error"] = s.error;
    subs.push_back(std::move(o));
  }

  OrderedJson events = OrderedJson::array();
  for (const auto& e : app.events) events.push_back(e);

  OrderedJson doc = OrderedJson::object();
  doc["version"] = kVersion;
  doc["appUpdate"] = toJson(app.appUpdate);
  doc["platform"] = platformDescriptor();
  doc["token"] = app.token;
  doc["nodes"] = std::move(nodes);
  doc["cores"] = std::move(cores);
  doc["events"] = std::move(events);
  doc["subscriptions"] = std::move(subs);
  doc["settings"] = settingsObject(app.cfg);
  doc["updating"] = app.busyUpdate;
  doc["systemProxy"] = proxy.server;
  doc["systemProxyEnabled"] = proxy.enable == 1;
  doc["root"] = app.root;
  doc["remote"] = remoteState(app);
  doc["traffic"] = trafficState(app);
  doc["systemPAC"] = pacURL;
  doc["tray"] = false;
  doc["panelPort"] = app.panelPort;
  return doc;
}

OrderedJson stateForRequest(App& app, const HttpRequest& req) {
  OrderedJson doc = state(app);
  doc["localAccess"] = req.localAccess;
  doc["settingsEditable"] = req.localAccess;
  return doc;
}

}  // namespace nodeharbor
