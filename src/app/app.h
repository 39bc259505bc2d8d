#pragma once
// The application object: the single owner of all run-time state. One mutex,
// `mu`, guards every field unless stated otherwise; operations marked
// "caller holds mu" do not lock for themselves.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/process_log.h"
#include "settings/event_log.h"
#include "settings/settings.h"
#include "cores/cores.h"
#include "health/health.h"
#include "platform/platform.h"
#include "remote/auth.h"
#include "traffic/traffic.h"
#include "update/update.h"
#include "util/result.h"
#include "util/sync.h"
#include "version.h"

namespace nodeharbor {

class SystemProxy;

class App {
 public:
  App(std::string root, int panelPort, ProcessLog* processLog = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::mutex mu;
  Settings cfg;
  const std::string root;  // absolute; holds bin and data
  const int panelPort;
  std::string token;  // panel token, two newID values joined
  EventLog events;
  std::unique_ptr<platform::Job> job;  // null when none
  Signal shutdown;
  bool busyUpdate = false;
  Signal trayDone;
  std::shared_mutex healthGate;  // health checks shared; a core update exclusive
  WaitGroup healthWorkers;
  Signal healthDone;
  // Per-node traffic counters and when traffic.json was last written.
  TrafficMeter traffic;
  // Per-node health records and the connectivity-check endpoints.
  HealthMonitor health;
  std::string remoteError;  // why remote access did not start
  std::map<std::string, int> metricsPorts;  // core key -> statistics port, kept for the program's life
  std::string metricsSecret;                // bearer secret of the sing-box statistics API
  bool remoteRunning = false;  // a remote listener serves
  AppUpdateState appUpdate;
  // System proxy takeover (the operating system's settings, the backup file).
  std::unique_ptr<SystemProxy> systemProxy;

  // Starts every child process from one long-lived thread.
  platform::Launcher launcher;
  ProcessLog* const processLog;  // not owned; may be null in one-shot modes
  // Remote credentials check with its own lock (authMu) and caches.
  Authenticator auth;
  // The running core processes by core key; destroyed (stopped) first.
  CoreSupervisor cores{*this};

  std::string dataDir() const;
  std::string binDir() const;

  // Replaces cfg by the defaults, then the file's content, then normalises.
  // A missing file writes the defaults. Caller holds mu (or start-up).
  Status load();
  // Writes cfg to data/settings.json. Caller holds mu (or start-up).
  Status save();
  // Appends "HH:MM:SS  text" to the event log, keeping the last 100 lines.
  // Caller holds mu (or start-up).
  void event(std::string_view text);
  // Closes shutdown exactly once.
  void requestQuit();
  // The periodic maintenance task; returns when shutdown closes.
  void maintenance();
  // Writes to the process log (standard error when there is none).
  void logProcess(std::string_view message);

 private:
  std::once_flag quitOnce_;
};

}  // namespace nodeharbor
