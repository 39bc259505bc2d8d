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

// True when the node is enabled and a live core is registered under its
// core key. Caller holds app.mu.
bool nodeIsRunning(App& app, const Node& node);

// One-shot modes.
Status runUpdateHelper(const std::string& planPath);
Status checkReady(int panelPort);
Status runProvisioning(App& app, const Options& options);

// Start-up, in the order the normal run calls them (no lock held: no
// background task runs yet).
Status loadTraffic(App& app);
void readCoreVersions(App& app);
Status reconcileAllEngines(App& app);
void loadAppUpdateState(App& app);
void syncSystemProxy(App& app);
HttpHandler panelHandler(App& app, bool remoteListener);
Status prepareRemoteAccess(App& app);
Status applySavedSystemProxy(App& app);
void startRemoteAccess(App& app);

// Background tasks; each returns when app.shutdown closes.
void recoverMissingCores(App& app);
void trafficLoop(App& app);
void healthLoop(App& app);
void runTray(App& app);

// Shutdown; caller holds app.mu.
void closeRemoteServer(App& app);
void finalTrafficSample(App& app);
void closeTrayWindow(App& app);
void restoreSystemProxy(App& app);
void stopAllCores(App& app);

// The cores; caller holds app.mu. sampleTrafficKey takes the last reading of
// a core's counters just before the core is stopped.
void sampleTrafficKey(App& app, const std::string& key);

// Maintenance. restartDeadCores: caller holds app.mu. The others run without it.
void restartDeadCores(App& app);
void updateCoreInBackground(App& app, const std::string& engine);
void refreshSubscriptionInBackground(App& app, const std::string& subscriptionID);

}  // namespace nodeharbor
