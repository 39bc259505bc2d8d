#pragma once
// The panel: the request handler of both listeners (access guard, then the
// router) and the components its handlers act on.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "util/mutex.h"

namespace nodeharbor {

class CoreSupervisor;
class CoreUpdater;
class HealthMonitor;
class NodeOperations;
class NodeSources;
class RemoteAccess;
class SettingsStore;
class SystemProxy;
class TrafficMeter;
class AppUpdater;
struct AppUpdateState;

// The program's components, by reference; they outlive every listener.
// Members marked "mu" are read or changed only with mu held.
struct PanelServices {
  StateMutex& mu;
  SettingsStore& settings;  // mu
  const std::string& root;
  int panelPort;
  const std::string& token;
  const AppUpdateState& appUpdate;  // mu
  CoreSupervisor& cores;            // mu
  CoreUpdater& updater;
  NodeOperations& nodeOps;
  NodeSources& sources;
  HealthMonitor& health;
  TrafficMeter& traffic;
  SystemProxy& systemProxy;
  RemoteAccess& remote;
  AppUpdater& appUpdater;
  std::function<void()> requestQuit;
  const std::uintptr_t& trayWindow;  // mu
};

// remoteListener marks the handler of the remote listener, where every
// request needs the Basic credentials.
HttpHandler panelHandler(const PanelServices& services, bool remoteListener);

// The same in two steps: the access guard decides on the header alone, and
// only an accepted request has its body read, within its route's limit.
HttpService panelService(const PanelServices& services, bool remoteListener);

// The headers the guard puts on every answer, for the server's own answers.
std::vector<std::pair<std::string, std::string>> panelAnswerHeaders();

}  // namespace nodeharbor
