// What start-up, shutdown and maintenance ask of the cores.
#include "app/hooks.h"

#include "app/app.h"

namespace nodeharbor {

bool nodeIsRunning(App& app, const Node& node) { return app.cores.isRunning(node); }

Status reconcileAllEngines(App& app) { return app.cores.reconcileEngine(""); }

void stopAllCores(App& app) { app.cores.stopAll(); }

void restartDeadCores(App& app) {
  std::vector<std::string> dead;
  for (const auto& [key, core] : app.cores.cores()) {
    if (!core->alive()) dead.push_back(key);
  }
  for (const std::string& key : dead) {
    // A restart reconciles every key, so a later dead key may already have
    // been brought back by an earlier one; it is not restarted twice.
    const Core* now = app.cores.find(key);
    if (now && now->alive()) {
      app.event(key + " 已自动恢复");
      continue;
    }
    if (auto r = app.cores.restartEngine(key); !r) {
      app.event(key + " 重启失败：" + r.error().message);
    } else {
      app.event(key + " 已自动恢复");
    }
  }
}

}  // namespace nodeharbor
