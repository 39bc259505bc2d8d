#pragma once
// The shared state the program's components are built on, without an App
// around it: for tests of one component that need no running core.
#include <mutex>
#include <string>

#include "cores/cores.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/sync.h"

namespace nodeharbor::test {

// The state lock, plain settings on <root>/data (not loaded: the defaults),
// the shutdown signal, and a supervisor that starts no core until a test
// enables a node and reconciles.
struct ProgramState {
  explicit ProgramState(const std::string& root) : settings(joinPath(root, "data")), host(root, launcher) {}

  StateMutex mu;
  SettingsStore settings;
  Signal shutdown;
  platform::Launcher launcher;
  CoreHost host;
  CoreSupervisor cores{settings.cfg, settings.events, host, 0};
};

}  // namespace nodeharbor::test
