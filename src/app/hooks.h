#pragma once
// The entry points that start-up, shutdown and maintenance call in the other
// subsystems. Each is implemented by its subsystem; those whose subsystem is
// not built yet live in hooks_pending.cpp and do nothing there.
#include <string>

#include "http/http.h"
#include "util/result.h"

namespace nodeharbor {

class App;
struct Node;
struct Options;

// One-shot modes.
Status runUpdateHelper(const std::string& planPath);
Status checkReady(int panelPort);
Status runProvisioning(App& app, const Options& options);

// Start-up, in the order the normal run calls them (no lock held: no
// background task runs yet).
HttpHandler panelHandler(App& app, bool remoteListener);
Status prepareRemoteAccess(App& app);
void startRemoteAccess(App& app);

// Background tasks; each returns when app.shutdown closes.
void runTray(App& app);

// Shutdown; caller holds app.mu.
void closeRemoteServer(App& app);
void closeTrayWindow(App& app);

}  // namespace nodeharbor
