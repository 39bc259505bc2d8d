#pragma once
// Self-update state: the progress record shown in the state document and
// kept in data/app-update.json.
#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

struct AppUpdateState {
  std::string phase;
  std::string latest;
  bool available = false;
  std::string message;
  int64_t size = 0;
};

OrderedJson toJson(const AppUpdateState& s);
// Reads the members present in j over s; false when j is not such an object.
bool fromJson(const Json& j, AppUpdateState& s);

// Start-up: reads <dataDir>/app-update.json and settles the phase (an
// update that reached this version becomes "current" and is written back;
// an interrupted one becomes "error"). Never fails.
AppUpdateState loadAppUpdate(const std::string& dataDir);

}  // namespace nodeharbor
