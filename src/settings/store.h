#pragma once
// data/settings.json: reading it with every normalisation step, and writing it.
#include <string>
#include <string_view>

#include "settings/event_log.h"
#include "settings/settings.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

// Replaces cfg by the defaults, then the file's content, then normalises. A
// missing file writes the defaults (global routing mode "bypass-cn"). Error:
// the read error, or "配置文件损坏，请保留 data/settings.json 并检查备份: " and
// the decoder's text (cfg then holds defaults overlaid by what was read).
Status loadSettings(const std::string& dataDir, Settings& cfg);
// Writes cfg to <dataDir>/settings.json atomically.
Status saveSettings(const std::string& dataDir, const Settings& cfg);

// The live settings with their file, and the event log: what every
// operation that changes settings reads and writes. It does not lock: the
// application's state lock guards it.
class SettingsStore {
 public:
  explicit SettingsStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  Settings cfg GUARDED_BY(stateLock);
  EventLog events GUARDED_BY(stateLock);

  // loadSettings / saveSettings on cfg.
  Status load() REQUIRES(stateLock) { return loadSettings(dataDir_, cfg); }
  Status save() const REQUIRES(stateLock) { return saveSettings(dataDir_, cfg); }
  void event(std::string_view text) REQUIRES(stateLock) { events.add(text); }
  const std::string& dataDir() const { return dataDir_; }

 private:
  const std::string dataDir_;
};

}  // namespace nodeharbor
