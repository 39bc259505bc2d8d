#include "app/app.h"

#include "app/remote_server.h"
#include "net/fetch.h"
#include "platform/fs.h"
#include "platform/limits.h"
#include "settings/store.h"
#include "system/system.h"
#include "util/crypto.h"
#include "util/timefmt.h"

namespace nodeharbor {

void App::restartDeadCores() {
  for (const auto& [key, result] : cores.recoverCores()) {
    if (result) {
      event(key + " 已自动恢复");
    } else {
      event(key + " 重启失败：" + result.error().message);
    }
  }
}

App::App(std::string rootDir, int port, ProcessLog* log, TimeSource& timeSource)
    : root(std::move(rootDir)),
      panelPort(port),
      time(timeSource),
      settings(joinPath(root, "data")),
      // Asks the cores only when called, with the state lock held.
      systemProxy(std::make_unique<SystemProxy>(settings, port, platform::systemProxySettings(),
                                                [this](const Node& n) {
                                                  StateMutex::assertHeld();
                                                  return cores.isRunning(n);
                                                })),
      processLog(log),
      remote(
          [this] {
            StateLock l(mu);
            return settings.cfg.remote;
          },
          joinPath(root, "data"), port),
      updater(mu, settings, host, cores, shutdown,
              [this](const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                     RedirectScope scope) { return fetch(url, limit, timeout, nullptr, scope); }),
      health(mu, settings, cores, updater, host, shutdown, time),
      traffic(mu, settings, cores, health, host.dataDir(), shutdown, time),
      sources(mu, settings, cores, updater, *systemProxy, nodeSourceDeps()),
      appUpdater(
          AppUpdater::Deps{mu, settings, updater, appUpdate, launcher, root, panelPort,
                           [this](const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                                  RedirectScope scope) { return fetch(url, limit, timeout, nullptr, scope); },
                           [this] { requestQuit(); }}) {
  // Each of these is called back with the state lock held.
  cores.onStopping([this](const std::string& key) {
    StateMutex::assertHeld();
    traffic.sampleTrafficKey(key);
  });
  remote.setServerFactory([this](int remotePort, const TlsKeyPair* tls) {
    return buildRemoteServer(panelServices(), processLog, remotePort, tls);
  });
}

NodeSourceDeps App::nodeSourceDeps() {
  NodeSourceDeps deps;
  deps.fetch = [this](const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                      ResponseHeaders* headers) { return fetch(url, limit, timeout, headers); };
  deps.deployNodes = [this](const std::vector<std::string>& ids) {
    DeployResult r = nodeOps.deployNodes(ids);
    return NodeSourceDeps::Deployed{r.started, std::move(r.warnings)};
  };
  return deps;
}

std::vector<std::string> App::downloadAttempts() {
  int64_t nodePort;
  {
    StateLock l(mu);
    nodePort = firstRunningNodePort(settings.cfg, [&](const Node& n) {
      StateMutex::assertHeld();
      return cores.isRunning(n);
    });
  }
  SystemProxySetting system;
  if (systemProxy) {
    CurrentProxy current = systemProxy->currentProxy();
    system.enable = current.enable;
    system.server = std::move(current.server);
  }
  return fetchAttempts(nodePort, system);
}

Result<std::string> App::fetch(const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                               ResponseHeaders* headers, RedirectScope scope) {
  // Threads are joined at exit, so a download must not hold the program up.
  return fetchVia(
      downloadAttempts(), url, limit, timeout, [this] { return shutdown.closed(); }, headers,
      FetchPolicy{scope, {}});
}

void App::createJob() {
  job = platform::createJob();
  host.setJob(job.get());
}

App::~App() = default;

PanelServices App::panelServices() {
  return PanelServices{
      mu,        settings, root,   panelPort, token,        appUpdate, cores,      updater,
      nodeOps,   sources,  health, traffic,   *systemProxy, remote,    appUpdater, [this] { requestQuit(); },
      trayWindow};
}

Status App::load() { return settings.load(); }

Status App::save() { return settings.save(); }

void App::event(std::string_view text) { settings.event(text); }

void App::requestQuit() {
  std::call_once(quitOnce_, [this] { shutdown.close(); });
}

void App::logProcess(std::string_view message) {
  if (processLog) {
    processLog->log(message);
  } else {
    ProcessLog fallback;
    fallback.log(message);
  }
}

void App::maintenance() {
  // Not persisted: after every start the first automatic run comes only
  // after a full period of uptime.
  auto lastCoreUpdate = time.wallNow();
  auto lastRefresh = lastCoreUpdate;
  while (!time.sleepFor(shutdown, std::chrono::seconds(30))) {
    bool coreUpdateDue = false, refreshDue = false;
    std::vector<std::string> subscriptionIDs;
    {
      StateLock l(mu);
      restartDeadCores();
      auto now = time.wallNow();
      coreUpdateDue = settings.cfg.autoUpdate && now - lastCoreUpdate > std::chrono::hours(24);
      refreshDue =
          settings.cfg.autoSubscribe && now - lastRefresh > std::chrono::hours(settings.cfg.subscribeHours);
      for (const auto& s : settings.cfg.subscriptions) subscriptionIDs.push_back(s.id);
    }
    if (coreUpdateDue) {
      auto noted = time.wallNow();
      // The daily update reports through events only.
      (void)updater.updateCore("xray");
      (void)updater.updateCore("sing-box");
      lastCoreUpdate = noted;
    }
    if (refreshDue) {
      auto noted = time.wallNow();
      // The outcome shows in the subscription's error, the event log and the nodes.
      for (const auto& id : subscriptionIDs) (void)sources.refreshSubscriptionAndDeploy(id);
      lastRefresh = noted;
    }
    // What the loops and the panel freed meanwhile goes back to the system
    // (a resident program should not keep the peak of its busiest moment).
    platform::releaseFreeMemory();
    maintenanceRounds.add();
  }
}

}  // namespace nodeharbor
