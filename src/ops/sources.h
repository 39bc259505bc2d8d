#pragma once
// Imports by hand and subscription refreshes on the live settings: the
// nodes' parsing and merging (nodes/import.h) in short locked phases around
// the download and the deployment, then the cores brought in line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cores/cores.h"
#include "cores/install.h"
#include "net/fetch.h"
#include "nodes/import.h"
#include "ops/commands.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

class SystemProxy;

// ---------------------------------------------------------------------------
// Imports and refreshes on the live settings. Each takes the state lock
// itself in short phases and never holds it while parsing an import text,
// downloading or deploying.

// The subscription download: 8 MiB at most, 25 s per attempt.
inline constexpr int64_t kSubscriptionSizeLimit = 8388608;
inline constexpr std::chrono::seconds kSubscriptionTimeLimit{25};

// What the operations below take from the download client and the node
// operations.
struct NodeSourceDeps {
  // A bounded download (url, size limit, time limit); called without the
  // lock. Fills headers with the answer's header fields.
  std::function<Result<std::string>(const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                                    ResponseHeaders* headers)>
      fetch;
  struct Deployed {
    int64_t started = 0;
    std::vector<std::string> warnings;
  };
  // Starts the listed nodes, giving them ports; takes the lock itself.
  std::function<Deployed(const std::vector<std::string>& ids)> deployNodes;
};

// Adds a subscription of that URL ("http" or "https" with a host) and name
// (subscriptionName) under a new ID, and saves. Returns the ID. Errors:
// "请填写有效的 HTTP / HTTPS 订阅地址", the save error (the list is then as
// before). Caller holds the state lock.
Result<std::string> addSubscription(SettingsStore& settings, const std::string& url, std::string_view name)
    REQUIRES(stateLock);

// After a refresh changed the nodes, the system proxy follows.
class NodeSources {
 public:
  // mu is the state lock guarding settings and cores; updater tells whether
  // an update runs.
  NodeSources(StateMutex& mu, SettingsStore& settings, CoreSupervisor& cores, const CoreUpdater& updater,
              SystemProxy& systemProxy, NodeSourceDeps deps);

  // Imports the nodes of a v2rayN installation (path not empty) or of a
  // share-link text, and starts them when the command says so. Errors:
  // importV2rayN's, "没有导入有效节点：<the warnings joined by "；">" when
  // nothing could be read, the save error (the settings are then as before).
  Result<ImportResult> importAndDeploy(const ImportCommand& command) EXCLUDES(stateLock);

  // Downloads the subscription and merges the body into its nodes
  // (mergeSubscription), then brings the cores in line and saves. Returns
  // the subscription's node count. Errors: "订阅不存在"; "订阅下载或解析失败，请检查地址与网络"
  // (also stored as the subscription's error; the nodes stay as they were);
  // "核心更新中，请稍后更新订阅" (nothing changed); the cores' or the save error
  // (the settings are put back and the cores brought in line again).
  Result<int64_t> refreshSubscriptionStored(const std::string& id) EXCLUDES(stateLock);

  // refreshSubscriptionStored, then, with autoDeploy on, starts the nodes
  // the refresh appended. Errors: refreshSubscriptionStored's.
  Result<RefreshResult> refreshSubscriptionAndDeploy(const std::string& id) EXCLUDES(stateLock);

 private:
  StateMutex& mu_;
  SettingsStore& settings_;
  CoreSupervisor& cores_;
  const CoreUpdater& updater_;
  SystemProxy& systemProxy_;
  const NodeSourceDeps deps_;
};

}  // namespace nodeharbor
