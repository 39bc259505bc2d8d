#pragma once
// The application object: the single owner of all run-time state. One mutex,
// `mu`, guards every field unless stated otherwise; operations marked
// "caller holds mu" do not lock for themselves.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/process_log.h"
#include "cores/cores.h"
#include "cores/install.h"
#include "health/health.h"
#include "http/panel.h"
#include "ops/node_ops.h"
#include "ops/sources.h"
#include "platform/platform.h"
#include "remote/remote.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "traffic/traffic.h"
#include "update/update.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "version.h"

namespace nodeharbor {

class SystemProxy;

class App {
 public:
  // time drives the loops and the cores' start limits (tests give a
  // ManualTime).
  App(std::string root, int panelPort, ProcessLog* processLog = nullptr, TimeSource& time = realTime());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateMutex mu;
  const std::string root;  // absolute; holds bin and data
  const int panelPort;
  TimeSource& time;
  // The live settings, their file and the event log.
  SettingsStore settings;
  Settings& cfg = settings.cfg;
  EventLog& events = settings.events;
  std::string token;                   // panel token, two newID values joined
  std::unique_ptr<platform::Job> job;  // null when none
  Signal shutdown;
  Signal trayDone;
  // The tray's hidden window, 0 when there is none (guarded by mu).
  std::uintptr_t trayWindow = 0;
  AppUpdateState appUpdate;
  // System proxy takeover (the operating system's settings, the backup
  // file); made before the operations that make it follow their changes.
  std::unique_ptr<SystemProxy> systemProxy;

  // Starts every child process from one long-lived thread.
  platform::Launcher launcher;
  ProcessLog* const processLog;  // not owned; may be null in one-shot modes
  // The remote listener's state and the credentials check (own lock).
  RemoteAccess remote;
  // Where the cores live and how child processes start.
  CoreHost host{root, launcher};
  // The running core processes by core key; destroyed (stopped) first.
  CoreSupervisor cores{cfg, events, host, panelPort, time};
  // Core installation and update, with the busy flag and the gate an update
  // closes to health checks.
  CoreUpdater updater;
  // Per-node health records and the checks.
  HealthMonitor health;
  // Per-node traffic counters and their file.
  TrafficMeter traffic;
  // Start, stop, delete, reassign, route, deploy.
  NodeOperations nodeOps{mu, settings, cores, updater, *systemProxy, panelPort};
  // Imports and subscription refreshes with the program's download and
  // deployment.
  NodeSources sources;
  // The application's own update; destroyed first, waiting for its task.
  AppUpdater appUpdater;

  // Replaces cfg by the defaults, then the file's content, then normalises.
  // A missing file writes the defaults.
  Status load() REQUIRES(stateLock);
  // Writes cfg to data/settings.json.
  Status save() REQUIRES(stateLock);
  // Appends "HH:MM:SS  text" to the event log, keeping the last 100 lines.
  void event(std::string_view text) REQUIRES(stateLock);
  // What the panel's handlers act on.
  PanelServices panelServices();
  // Closes shutdown exactly once.
  void requestQuit();
  // The proxies a download tries now (see fetchAttempts). Takes mu briefly.
  std::vector<std::string> downloadAttempts() EXCLUDES(stateLock);
  // The program's download: through the first running node, then the
  // system's loopback proxy, then direct. Takes mu briefly; ends early once
  // shutdown closes. headers, when given, receives the answer's header fields;
  // redirects are followed within scope.
  Result<std::string> fetch(const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                            ResponseHeaders* headers = nullptr, RedirectScope scope = RedirectScope::AnyHost)
      EXCLUDES(stateLock);
  // fetch and deployNodes of the node operations, for the node sources.
  NodeSourceDeps nodeSourceDeps();
  // Makes the job that ties long-lived children to the program (start-up).
  void createJob();
  // Every core in line with the settings.
  Status reconcileAllEngines() REQUIRES(stateLock) { return cores.reconcileEngine(""); }
  // Restarts every core found dead or missing ("<key> 已自动恢复", or once
  // per outage "<key> 重启失败：" events).
  void restartDeadCores() REQUIRES(stateLock);
  // The periodic maintenance task; returns when shutdown closes.
  void maintenance() EXCLUDES(stateLock);
  // The rounds maintenance has finished (tests wait for one to have ended).
  TickCount maintenanceRounds;
  // Writes to the process log (standard error when there is none).
  void logProcess(std::string_view message);

 private:
  std::once_flag quitOnce_;
};

}  // namespace nodeharbor
