#include "settings/store.h"

#include "platform/fs.h"

namespace nodeharbor {

Status loadSettings(const std::string& dataDir, Settings& cfg) {
  cfg = Settings();
  const std::string path = joinPath(dataDir, "settings.json");
  if (!fileExists(path)) {
    cfg.routingMode = "bypass-cn";
    return saveSettings(dataDir, cfg);
  }
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  Status read = parsed ? fromJson(*parsed, cfg) : Status(fail(parsed.error()));
  if (!read) return fail("配置文件损坏，请保留 data/settings.json 并检查备份: " + read.error().message);
  normalizeSettings(cfg);
  return {};
}

Status saveSettings(const std::string& dataDir, const Settings& cfg) {
  return writeFileAtomic(joinPath(dataDir, "settings.json"), settingsText(cfg));
}

}  // namespace nodeharbor
