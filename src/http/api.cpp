// The panel API: request routing, locking and the commands it owns itself.
#include "http/api.h"

#include "cores/install.h"
#include "health/health.h"
#include "http/panel.h"
#include "http/respond.h"
#include "http/state.h"
#include "nodes/import.h"
#include "nodes/links.h"
#include "ops/node_ops.h"
#include "ops/settings_change.h"
#include "ops/sources.h"
#include "ops/system_actions.h"
#include "platform/fs.h"
#include "remote/remote.h"
#include "settings/store.h"
#include "system/system.h"
#include "traffic/traffic.h"
#include "update/update.h"

namespace nodeharbor {

namespace {

// Answers the panel's requests by method and path. GET copies a snapshot under the mutex and
// writes it out after release. POST decodes the body into one PanelRequest, offers it first to
// runUnlocked, whose services lock for themselves, and only then takes svc.mu for the remaining
// commands, ending in runLocked or a 404. saveSettings, stopAll and addSubscription edit the live
// settings in place, so each keeps what it needs to undo the edit when a later step fails.
// Failures travel back as a Status or Result whose message becomes the answer.
OrderedJson okAnswer() { return OrderedJson{{"ok", true}}; }

void answer(HttpResponse& res, const Status& s) {
  if (!s) return respondError(res, s.error().message);
  respond(res, okAnswer());
}

}  // namespace

namespace {

// The tail of a core's log file, at most 16000 bytes.
OrderedJson coreLog(const PanelServices& svc, Engine engine, const std::string& id) REQUIRES(stateLock) {
  std::string name;
  if (engine == Engine::Xray) {
    name = "xray";
  } else {
    name = "sing-box";
    const Node* first = nullptr;
    for (const auto& n : svc.settings.cfg.nodes) {
      if (n.engine != "sing-box") continue;
      if (!first) first = &n;
      if (n.id == id) {
        first = &n;
        break;
      }
    }
    if (first) name = "sing-box-" + first->id;
  }
  auto text = readFileTail(joinPath(svc.settings.dataDir(), name + ".log"), 16000);
  return OrderedJson{{"text", text ? *text : std::string("暂无日志")}};
}

Result<OrderedJson> newSubscription(const PanelServices& svc, const PanelRequest& r) REQUIRES(stateLock) {
  auto id = addSubscription(svc.settings, r.url, r.name);
  if (!id) return fail(id.error());
  return OrderedJson{{"id", *id}};
}

Result<OrderedJson> shareNode(const PanelServices& svc, const PanelRequest& r) REQUIRES(stateLock) {
  for (const auto& n : svc.settings.cfg.nodes) {
    if (n.id != r.id) continue;
    auto link = shareLink(n);
    if (!link) return fail(link.error());
    OrderedJson out = OrderedJson::object();
    out["name"] = n.name;
    out["protocol"] = n.protocol;
    out["url"] = *link;
    return out;
  }
  return fail(kNodeNotFound);
}

// A start installs a missing core first, so it locks for itself; every other
// change runs with svc.mu held.
void serveNode(const PanelServices& svc, const NodeCommand& command, HttpResponse& res) EXCLUDES(stateLock) {
  if (command.action && *command.action == NodeAction::Start)
    return answer(res, svc.nodeOps.startNode(command.id));
  StateLock lock(svc.mu);
  answer(res, svc.nodeOps.changeNode(command));
}

// The first group: operations that lock for themselves and may run long.
bool runUnlocked(const PanelServices& svc, const std::string& path, const PanelRequest& r, HttpResponse& res)
    EXCLUDES(stateLock) {
  if (path == "/api/import") {
    auto result = svc.sources.importAndDeploy(importCommand(r));
    if (!result)
      respondError(res, result.error().message);
    else
      respond(res, result->toJson());
    return true;
  }
  if (path == "/api/subscription/refresh") {
    auto result = svc.sources.refreshSubscriptionAndDeploy(r.id);
    if (!result)
      respondError(res, result.error().message);
    else
      respond(res, result->toJson());
    return true;
  }
  if (path == "/api/core/check") {
    auto engine = coreEngine(r);
    if (!engine) {
      respondError(res, engine.error().message);
      return true;
    }
    auto release = svc.updater.latestRelease(engineName(*engine));
    if (!release)
      respondError(res, release.error().message);
    else
      respond(res, OrderedJson{{"version", release->tagName}, {"engine", std::string(engineName(*engine))}});
    return true;
  }
  if (path == "/api/core/update") {
    auto engine = coreEngine(r);
    answer(res, engine ? svc.updater.updateCore(engineName(*engine)) : Status(fail(engine.error())));
    return true;
  }
  if (path == "/api/app-update/check") {
    auto state = svc.appUpdater.checkAppUpdate();
    if (!state)
      respondError(res, state.error().message);
    else
      respond(res, toJson(*state));
    return true;
  }
  if (path == "/api/app-update/apply") {
    answer(res, svc.appUpdater.startAppUpdate());
    return true;
  }
  if (path == "/api/test") {
    NodeTest t = svc.health.testNode(r.id);
    if (!t.error)
      respondError(res, t.error.error().message);
    else
      respond(res, t.result ? *t.result : OrderedJson());
    return true;
  }
  return false;
}

// The second group, run with svc.mu held.
bool runLocked(const PanelServices& svc, const std::string& path, const PanelRequest& r, HttpResponse& res)
    REQUIRES(stateLock) {
  if (path == "/api/node/rename") {
    answer(res, renameNode(svc.settings, r.id, r.name));
    return true;
  }
  if (path == "/api/routing") {
    answer(res, svc.nodeOps.setRoutingMode(routingCommand(r)));
    return true;
  }
  return false;
}

}  // namespace

void api(const PanelServices& svc, HttpRequest& req, HttpResponse& res) {
  const std::string& path = req.path;
  if (req.method == "GET") {
    // Copied out under mu, written without it: a panel refresh holds the
    // lock that node operations need only for the copy.
    if (path == "/api/state") {
      StateSnapshot s;
      {
        StateLock l(svc.mu);
        copyState(svc, s);
      }
      return respondText(res, stateText(svc, s, &req));
    }
    if (path == "/api/traffic") {
      TrafficSnapshot s;
      {
        StateLock l(svc.mu);
        svc.traffic.copyTraffic(s);
      }
      return respondText(res, trafficText(s));
    }
    return plainText(res, 405, "Method not allowed");
  }
  if (req.method != "POST") return plainText(res, 405, "Method not allowed");

  // A body over the limit was never read; it fails decoding as an empty one does.
  auto decoded = decodePanelRequest(req.bodyTooLarge ? std::string_view() : std::string_view(req.body));
  if (!decoded) return respondError(res, decoded.error().message);
  // Decoded: an import's text is held once, in the record.
  std::string().swap(req.body);
  servePanelRequest(svc, path, *decoded, res);
}

void servePanelRequest(const PanelServices& svc, const std::string& path, const PanelRequest& r,
                       HttpResponse& res) {
  if (path == "/api/node") return serveNode(svc, nodeCommand(r), res);
  // Long operations run without the mutex; their owners lock as they need.
  if (runUnlocked(svc, path, r, res)) return;

  StateLock lock(svc.mu);
  if (path == "/api/log") {
    auto engine = logEngine(r);
    if (!engine) return respondError(res, engine.error().message);
    return respond(res, coreLog(svc, *engine, r.id));
  }
  if (path == "/api/proxy") return answer(res, applyProxy(svc.settings, svc.systemProxy, proxyCommand(r)));
  if (path == "/api/remote") return answer(res, svc.remote.saveRemote(svc.settings, r.remote, r.password));
  if (path == "/api/settings")
    return answer(res, saveSettings(svc.settings, svc.cores, svc.root, r.settings));
  if (path == "/api/shutdown") {
    // Answer first; the quit only fires the shutdown signal.
    respond(res, okAnswer());
    svc.requestQuit();
    return;
  }
  if (path == "/api/stop-all") return answer(res, stopAll(svc.settings, svc.cores, svc.systemProxy));
  if (path == "/api/node/share") return respond(res, shareNode(svc, r));
  if (path == "/api/subscription/add") return respond(res, newSubscription(svc, r));
  if (runLocked(svc, path, r, res)) return;
  plainText(res, 404, "404 page not found");
}

}  // namespace nodeharbor
