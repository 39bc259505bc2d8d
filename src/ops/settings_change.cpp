/*
 * Writes a settings patch into the live settings, then carries it to the autostart entry, the
 * cores and the file in that order, undoing the earlier steps when a later one fails.
 */
#include "ops/settings_change.h"

#include <optional>
#include <string_view>
#include <utility>

#include "ops/node_ops.h"
#include "platform/autostart.h"
#include "system/system.h"

namespace nodeharbor {

Status saveSettings(SettingsStore& settings, CoreSupervisor& cores, const std::string& root,
                    const SettingsPatch& patch) {
  Settings kept = cloneSettings(settings.cfg);
  Settings& c = settings.cfg;
  applyPatch(patch, c);

  // The first refusal in the checking order restores the kept settings.
  auto rules = [](std::string_view text) -> std::optional<std::string> {
    if (auto accepted = pacBypassRules(text); !accepted) return accepted.error().message;
    return std::nullopt;
  };
  if (auto refused = refusalOf(c, rules)) {
    settings.cfg = std::move(kept);
    return fail(std::move(*refused));
  }

  const bool autostartChanged = c.autostart != kept.autostart;
  // Copied because kept is moved away before the undo below needs the old value.
  const bool keptAutostart = kept.autostart;
  Status result;
  if (autostartChanged) result = platform::setAutostart(c.autostart, root);
  if (result) {
    result = applyOrRollBack(settings, cores, std::move(kept));
  } else {
    settings.cfg = std::move(kept);  // the cores never saw the change
  }
  if (!result) {
    // Runs even when setting the entry was itself the failure; its own result is dropped so the
    // caller gets the first error.
    if (autostartChanged) (void)platform::setAutostart(keptAutostart, root);
    return result;
  }
  settings.event("全局设置已保存");
  return {};
}

}  // namespace nodeharbor
