#pragma once
// Start with the user's session: the per-user Run key value "nodeharbor" on
// Windows; an XDG autostart entry (~/.config/autostart/nodeharbor.desktop)
// on Linux. Both start <root>/nodeharbor[.exe] -no-open -dir <root>.
#include <string>

#include "util/result.h"

namespace nodeharbor::platform {

// on: writes the entry; off: removes it (an absent entry is success).
// Errors are the system's.
Status setAutostart(bool on, const std::string& root);

// The command line the entry carries, quoted for the platform.
std::string autostartCommand(const std::string& root);

}  // namespace nodeharbor::platform
