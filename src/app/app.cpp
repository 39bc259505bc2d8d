#include "app/app.h"

#include "app/hooks.h"
#include "system/system.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "settings/store.h"
#include "util/timefmt.h"

namespace nodeharbor {

App::App(std::string rootDir, int port, ProcessLog* log)
    : root(std::move(rootDir)),
      panelPort(port),
      processLog(log),
      auth([this] {
        std::lock_guard<std::mutex> l(mu);
        return cfg.remote;
      }) {
  systemProxy = std::make_unique<SystemProxy>(*this, platform::systemProxySettings(),
                                              [this](const Node& n) { return nodeIsRunning(*this, n); });
}

App::~App() = default;

std::string App::dataDir() const { return joinPath(root, "data"); }
std::string App::binDir() const { return joinPath(root, "bin"); }

Status App::load() { return loadSettings(dataDir(), cfg); }

Status App::save() { return saveSettings(dataDir(), cfg); }

void App::event(std::string_view text) { events.add(text); }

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
  auto lastCoreUpdate = Clock::now();
  auto lastRefresh = lastCoreUpdate;
  while (!shutdown.waitFor(std::chrono::seconds(30))) {
    bool coreUpdateDue = false, refreshDue = false;
    std::vector<std::string> subscriptionIDs;
    {
      std::lock_guard<std::mutex> l(mu);
      restartDeadCores(*this);
      auto now = Clock::now();
      coreUpdateDue = cfg.autoUpdate && now - lastCoreUpdate > std::chrono::hours(24);
      refreshDue = cfg.autoSubscribe && now - lastRefresh > std::chrono::hours(cfg.subscribeHours);
      for (const auto& s : cfg.subscriptions) subscriptionIDs.push_back(s.id);
    }
    if (coreUpdateDue) {
      auto noted = Clock::now();
      updateCoreInBackground(*this, "xray");
      updateCoreInBackground(*this, "sing-box");
      lastCoreUpdate = noted;
    }
    if (refreshDue) {
      auto noted = Clock::now();
      for (const auto& id : subscriptionIDs) refreshSubscriptionInBackground(*this, id);
      lastRefresh = noted;
    }
  }
}

}  // namespace nodeharbor
