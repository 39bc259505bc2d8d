#include "ops/system_actions.h"

#include <string>
#include <utility>

#include "ops/node_ops.h"
#include "system/system.h"

namespace nodeharbor {

Status applyProxy(SettingsStore& settings, SystemProxy& systemProxy, const ProxyCommand& command) {
  if (command.restore) {
    systemProxy.restoreProxy();
    settings.cfg.systemProxyMode = "unchanged";
    settings.cfg.systemProxyNode.clear();
    (void)settings.save();  // not reported, as the restore itself cannot fail
    return {};
  }
  if (!command.mode) return fail(command.mode.error());
  return systemProxy.applySystemProxy(std::string(proxyModeName(*command.mode)), command.nodeId);
}

Status stopAll(SettingsStore& settings, CoreSupervisor& cores, SystemProxy& systemProxy) {
  Settings kept = cloneSettings(settings.cfg);
  for (auto& n : settings.cfg.nodes) n.enabled = false;
  Status result = applyOrRollBack(settings, cores, std::move(kept));
  systemProxy.syncProxy();
  return result;
}

}  // namespace nodeharbor
