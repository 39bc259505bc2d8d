#pragma once
// What the user does to the program as a whole: the system proxy and
// stopping every node.
#include "cores/cores.h"
#include "ops/commands.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

class SystemProxy;

// Restores the user's own proxy settings (recording mode "unchanged" and no
// node; never fails), or applies the command's mode for its node. Errors:
// the mode's refusal ("无效系统代理模式"), the system proxy's. Caller holds
// the state lock.
Status applyProxy(SettingsStore& settings, SystemProxy& systemProxy, const ProxyCommand& command)
    REQUIRES(stateLock);

// Switches every node off and brings the cores in line (the settings come
// back on a failure); the system proxy then follows. Caller holds the state
// lock.
Status stopAll(SettingsStore& settings, CoreSupervisor& cores, SystemProxy& systemProxy) REQUIRES(stateLock);

}  // namespace nodeharbor
