// Entry points whose subsystems are not built yet. Each does nothing (or
// refuses, for the one-shot modes) until its subsystem replaces it.
#include "app/app.h"
#include "app/hooks.h"

namespace nodeharbor {

namespace {
Status notBuilt(const char* what) { return fail(std::string(what) + ": not available in this build yet"); }
}  // namespace

Status runUpdateHelper(const std::string&) { return notBuilt("update helper"); }
Status checkReady(int) { return notBuilt("readiness check"); }
Status runProvisioning(App&, const Options&) { return notBuilt("provisioning"); }

Status prepareRemoteAccess(App&) { return {}; }
void startRemoteAccess(App&) {}

// The Linux edition has no tray; the task ends at once.
void runTray(App&) {}

void closeRemoteServer(App&) {}
void closeTrayWindow(App&) {}

}  // namespace nodeharbor
