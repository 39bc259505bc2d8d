#pragma once
// Proxy cores: the configuration document each core process is fed, and the
// supervision that keeps the running core processes equal to what the
// settings ask for.
//
// Core keys group nodes into processes: "xray" is the one shared Xray
// process for every enabled Xray node; "sing-box-" + node id is one sing-box
// process per enabled sing-box node; "sing-box" alone gathers all enabled
// sing-box nodes into one document that is only ever validated, never run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "settings/event_log.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/sync.h"

namespace nodeharbor {

// ---------------------------------------------------------------------------
// Configuration documents: pure functions of the settings.

// "sing-box" when the key begins with "sing-box", otherwise the key itself.
std::string_view engineOf(std::string_view key);
// "sing-box-" + id for a sing-box node, otherwise "xray".
std::string coreKey(const Node& node);
// The node's own route when it is "bypass-cn", "blacklist" or "proxy";
// otherwise the global routing mode, or "bypass-cn" when that is empty.
std::string_view effectiveRoute(const Node& node, const Settings& cfg);

// The statistics interface written into a document; port 0 writes none.
struct StatsEndpoint {
  int port = 0;
  std::string secret;  // sing-box only
};

struct CoreConfig {
  Json document;
  std::vector<int> ports;  // node ports in node order; empty: nothing to run
};

// The document for one core key and the local ports it opens. Never fails:
// a node with an unusable outbound makes the core's own check reject the
// document later. root (absolute) places the sing-box rule-set files. An
// Xray document is written in the words of the Xray version recorded in
// cfg.updated (today's words when none is readable); which nodes that core
// cannot serve is the supervisor's decision.
CoreConfig coreConfig(const Settings& cfg, const std::string& root, std::string_view key,
                      const StatsEndpoint& stats);

// Xray routing rules of one node, in the order they must be matched.
Json xrayNodeRules(const std::string& inboundTag, const std::string& outboundTag, std::string_view route);
// sing-box route rules of one node; adds every rule-set name it uses to ruleSets.
Json singNodeRules(const std::string& inboundTag, const std::string& outboundTag, std::string_view route,
                   std::set<std::string>& ruleSets);
// One local binary rule-set entry per name, in byte order, each pointing at
// <root>/bin/srss/<name>.srs.
Json singRuleSets(const std::string& root, const std::set<std::string>& ruleSets);

// ---------------------------------------------------------------------------
// Core executables. These read nothing shared but the root directory.

// The executable for an engine or core key under <root>/bin: sing_box/sing-box
// for names beginning with "sing-box", otherwise xray/xray (".exe" on Windows).
std::string corePath(const std::string& root, std::string_view name);
// What run and check calls add to the inherited environment:
// XRAY_LOCATION_ASSET pointing at <root>/bin (replacing an inherited value).
std::vector<std::string> coreEnv(const std::string& root);
// Has the core check the document (15 s limit). Errors:
// "<engine> 核心不存在，请放入 bin 或在面板更新" when the executable is missing;
// "<engine> 配置校验失败：<the core's last output>" when it refuses or times out.
Status validateCore(platform::Launcher& launcher, const std::string& root, const std::string& key,
                    const std::string& documentPath, const std::string& executable);

// ---------------------------------------------------------------------------
// Where the cores live and how child processes start: the root directory,
// the launcher and the job that ties long-lived children to the program.
class CoreHost {
 public:
  CoreHost(std::string root, platform::Launcher& launcher) : root_(std::move(root)), launcher_(launcher) {}

  const std::string& root() const { return root_; }  // absolute; holds bin and data
  std::string dataDir() const;
  std::string binDir() const;
  platform::Launcher& launcher() const { return launcher_; }
  // Null until start-up has made the job (and when the system refused one).
  platform::Job* job() const { return job_; }
  // Start-up only, before any core starts.
  void setJob(platform::Job* job) { job_ = job; }

 private:
  const std::string root_;
  platform::Launcher& launcher_;
  platform::Job* job_ = nullptr;
};

// ---------------------------------------------------------------------------
// One started core process. The waiter thread records the exit and closes
// `done`; everything else is used under App::mu.
class Core {
 public:
  Core(platform::Process process, std::string hash, std::uint64_t serial);
  // Stops the process (at most 4 s) and releases the waiter.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Started and not yet exited.
  bool alive() const;
  // Kills the process and waits until the exit is seen or 4 s pass. Nothing
  // when it has already exited.
  void stop();
  // Blocks until the exit has been seen or limit passes; true when exited.
  bool waitExit(std::chrono::milliseconds limit) const;

  platform::ProcessId pid() const;
  // Compact JSON text of the document the process was started with.
  const std::string& hash() const { return hash_; }
  // Identifies this instance for the lifetime of the program (counters that
  // restart with a new process are told apart by it).
  std::uint64_t serial() const { return serial_; }
  // How the process ended; empty while it runs.
  std::optional<platform::ExitStatus> exitResult() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string hash_;
  std::uint64_t serial_;
  std::thread waiter_;
};

using CoreMap = std::map<std::string, std::unique_ptr<Core>, std::less<>>;

// ---------------------------------------------------------------------------
// The running cores of the program with their statistics ports. Every
// operation expects the caller to hold the application's state lock.
class CoreSupervisor {
 public:
  // Called with a core's key just before the core is stopped, so that its
  // last counter reading is not lost.
  using StoppingHook = std::function<void(const std::string& key)>;

  // cfg is read on every call; events takes "节点 <name> 未能启动：<why>" for
  // each node the shared Xray document newly leaves out; panelPort is never
  // given to a statistics API; time measures the limit of a core's start
  // (the process itself is polled in real time).
  CoreSupervisor(const Settings& cfg, EventLog& events, CoreHost& host, int panelPort,
                 TimeSource& time = realTime());
  // Stops every core still registered.
  ~CoreSupervisor();
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // Brings the cores of one engine ("xray", "sing-box"; empty: all) in line
  // with the settings. Every changed document is written and checked before
  // any running core is touched; then each changed key is stopped and, when
  // it has nodes, started on its new document. Unchanged live cores keep
  // running. Returns the first error; see the .cpp for what then survives.
  Status reconcileEngine(std::string_view engine) REQUIRES(stateLock);
  // Stops the key's core, then reconciles every engine.
  Status restartEngine(const std::string& key) REQUIRES(stateLock);
  // The outcome of one recovery attempt of a key.
  struct Recovery {
    std::string key;
    Status result;
  };
  // Restarts (restartEngine) every key whose core has died and every key
  // that has enabled nodes but no core, as a failed restart or roll-back
  // leaves it. Returns the attempts worth reporting, in attempt order: each
  // success, and a key's failure only when the key was not already failing
  // (an outage is reported once, however often it is retried).
  std::vector<Recovery> recoverCores() REQUIRES(stateLock);
  // Stops and forgets the cores of one key, or of every sing-box key when
  // name is exactly "sing-box".
  void stopEngine(std::string_view name) REQUIRES(stateLock);
  // Stops and forgets every core (shutdown).
  void stopAll() REQUIRES(stateLock);
  // "xray" first, then the key of every node in node order, then the keys of
  // running cores whose nodes are gone; each once.
  std::vector<std::string> coreKeys() const REQUIRES(stateLock);

  // Starts a core on an already written document and waits (5 s at most)
  // until every port accepts a connection on a listener of the core (where
  // the system tells the owner) and the core is still alive. Errors: the log
  // file's open error, the start error, "<engine> 退出，请查看核心日志" when
  // the process exits meanwhile, "代理端口启动超时，请检查是否被其他程序占用"
  // when it exits while another program answers on one of its ports, or
  // after 5 s (the process is then killed).
  Result<std::unique_ptr<Core>> launch(const std::string& key, const std::string& documentPath,
                                       std::string text, const std::vector<int>& ports) REQUIRES(stateLock);

  // Start-up wiring: who takes the last reading of a stopping core.
  void onStopping(StoppingHook hook) { stopping_ = std::move(hook); }

  // Gives the key a statistics port of its own (kept for the program's
  // life) and makes the statistics secret on first need. Error: the listener's
  // error, or "无法分配统计端口" after 20 refused ports.
  Status ensureMetricsPort(const std::string& key) REQUIRES(stateLock);

  // coreConfig with the program's settings, root and statistics port, less
  // the nodes the shared document leaves out. xrayVersion, when given,
  // stands for the installed Xray's version (a core about to replace it).
  CoreConfig coreConfig(std::string_view key, std::string_view xrayVersion = {}) const REQUIRES(stateLock);

  // Why the shared Xray document leaves the node out ("" when it does not):
  // a TLS setting the installed Xray's version lacks or refuses (see
  // cores/dialect.h), or the core's own refusal of the node's outbound, kept
  // until the node changes.
  std::string exclusion(const Node& node) const REQUIRES(stateLock);

  // Core key -> statistics port, kept for the program's life.
  const std::map<std::string, int>& metricsPorts() const REQUIRES(stateLock) { return metricsPorts_; }
  // Bearer secret of the sing-box statistics API; empty until first needed.
  const std::string& metricsSecret() const REQUIRES(stateLock) { return metricsSecret_; }

  const CoreMap& cores() const REQUIRES(stateLock) { return cores_; }
  CoreHost& host() const { return host_; }
  // The key's core, or null.
  const Core* find(std::string_view key) const REQUIRES(stateLock);
  // The node is enabled, a live core runs under its key and serves it.
  bool isRunning(const Node& node) const REQUIRES(stateLock);

 private:
  void sampleAndStop(CoreMap::iterator it) REQUIRES(stateLock);
  struct Excluded {
    std::string why;
    std::string digest;  // the node as the core refused it; empty: decided by version
  };
  using ExclusionMap = std::map<std::string, Excluded, std::less<>>;
  // Splits the Xray nodes into those the document serves and those it leaves out.
  std::vector<const Node*> admitXray(const std::vector<const Node*>& nodes, std::string_view version,
                                     ExclusionMap& out) const REQUIRES(stateLock);
  // Takes the new exclusions and reports the nodes newly left out.
  void settleExclusions(ExclusionMap next) REQUIRES(stateLock);

  const Settings& cfg_;
  EventLog& events_ GUARDED_BY(stateLock);
  CoreHost& host_;
  const int panelPort_;
  TimeSource& time_;
  StoppingHook stopping_;
  std::map<std::string, int> metricsPorts_ GUARDED_BY(stateLock);
  std::string metricsSecret_ GUARDED_BY(stateLock);
  CoreMap cores_ GUARDED_BY(stateLock);
  std::uint64_t nextSerial_ GUARDED_BY(stateLock) = 1;
  std::set<std::string, std::less<>> failing_ GUARDED_BY(stateLock);  // keys whose last recovery failed
  ExclusionMap excluded_ GUARDED_BY(stateLock);  // node id -> why the Xray document leaves it out
};

}  // namespace nodeharbor
