#pragma once
// data/settings.json: reading it with every normalisation step, and writing it.
#include <string>

#include "settings/settings.h"
#include "util/result.h"

namespace nodeharbor {

// Replaces cfg by the defaults, then the file's content, then normalises. A
// missing file writes the defaults (global routing mode "bypass-cn"). Error:
// the read error, or "配置文件损坏，请保留 data/settings.json 并检查备份: " and
// the decoder's text (cfg then holds defaults overlaid by what was read).
Status loadSettings(const std::string& dataDir, Settings& cfg);
// Writes cfg to <dataDir>/settings.json atomically.
Status saveSettings(const std::string& dataDir, const Settings& cfg);

}  // namespace nodeharbor
