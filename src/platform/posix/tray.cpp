// This edition has no notification area to show an icon in.
#include "platform/platform.h"

namespace nodeharbor::platform {

void runTray(TrayHost&) {}
void closeTray(std::uintptr_t) {}

}  // namespace nodeharbor::platform
