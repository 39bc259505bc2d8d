#pragma once
// A change of the global settings from the panel.
#include <string>

#include "cores/cores.h"
#include "settings/schema.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

// Applies and validates the patch (the first refusal in the checking
// order), registers or removes the autostart entry for the program at root
// when that setting changed, reconciles the cores and saves ("全局设置已保存");
// on any failure everything is put back. Caller holds the state lock.
Status saveSettings(SettingsStore& settings, CoreSupervisor& cores, const std::string& root,
                    const SettingsPatch& patch) REQUIRES(stateLock);

}  // namespace nodeharbor
