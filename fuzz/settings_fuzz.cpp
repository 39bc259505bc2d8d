// data/settings.json as anything may have left it: loading never crashes,
// and settings that load are written and read back to the same file.
#include <string>

#include "fuzz_support.h"
#include "platform/fs.h"
#include "settings/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nodeharbor;
  static const std::string dir = joinPath(fuzz::scratchDir(), "settings");
  static const std::string file = joinPath(dir, "settings.json");
  static const bool made = makeDirs(dir).has_value();
  fuzz::require(made, "no directory for settings.json");
  fuzz::require(writeFileAtomic(file, fuzz::text(data, size)).has_value(), "settings.json cannot be written");

  Settings cfg;
  if (!loadSettings(dir, cfg)) return 0;
  fuzz::require(saveSettings(dir, cfg).has_value(), "loaded settings cannot be saved");
  const std::string saved = readFile(file).value_or("");
  Settings again;
  auto reloaded = loadSettings(dir, again);
  fuzz::require(reloaded.has_value(), "saved settings do not load",
                saved + "\n" + (reloaded ? "" : reloaded.error().message));
  fuzz::require(settingsText(again) == settingsText(cfg), "settings change through a save and a load",
                "saved:\n" + saved + "\nread back:\n" + settingsText(again));
  return 0;
}
