#pragma once
// What the user does to nodes: start, stop, delete, give a new port, change
// the route, rename, switch the global routing mode and deploy imported
// nodes. Every change that may affect the cores snapshots the settings,
// brings the cores in line and saves; on any failure the snapshot comes back
// and the cores are brought in line again. Also the choice of each node's
// fixed local port.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cores/cores.h"
#include "cores/install.h"
#include "ops/commands.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

class SystemProxy;

// The one pattern of every settings change that may affect the cores:
// snapshot was taken (cloneSettings) before cfg was changed; the cores are
// brought in line and the settings saved. On any failure the snapshot comes
// back and the cores are brought in line again ("恢复旧代理失败：" and the
// error as an event when that fails too). Returns the first error. Caller
// holds the state lock.
Status applyOrRollBack(SettingsStore& settings, CoreSupervisor& cores, Settings&& snapshot)
    REQUIRES(stateLock);

// Gives the node a name of the user's own, keeping the source's name in
// originalName (cleared when the node gets its source name back). Errors:
// "节点不存在", checkNodeName's, the save error (the node is then as before).
// Caller holds the state lock.
Status renameNode(SettingsStore& settings, std::string_view id, std::string_view name) REQUIRES(stateLock);

// 127.0.0.1:port can be bound right now for TCP and for UDP.
bool portAvailable(int port);

struct DeployResult {
  int started = 0;
  std::vector<std::string> warnings;
};

// The operations on nodes. Holds no state of its own: it works on the
// settings and cores it is given, under the state lock mu. After a change
// that may have stopped the node the system proxy points at, the system
// proxy follows.
class NodeOperations {
 public:
  NodeOperations(StateMutex& mu, SettingsStore& settings, CoreSupervisor& cores, CoreUpdater& updater,
                 SystemProxy& systemProxy, int panelPort);

  // The lowest port from startPort up to 65535 that is neither reserved (the
  // panel port, the remote port, every statistics port, every node's port)
  // nor taken. Error: "没有可用本地端口". Caller holds mu.
  Result<int> allocatePort() REQUIRES(stateLock);

  // Applies the command's action (and, for NodeAction::Route, its route) to a
  // node. Errors: "核心更新中，请稍后", "节点不存在", "无效路由模式", "不支持的操作",
  // "固定端口 <port> 已被占用；请关闭占用程序或重新分配端口", "请先停止节点再分配端口",
  // "没有可用本地端口", the cores' error or the save error (the settings and
  // cores are then as before). Caller holds mu.
  Status changeNode(const NodeCommand& command) REQUIRES(stateLock);

  // Installs the node's core when missing (without mu), then starts the
  // node. Takes mu itself.
  Status startNode(const std::string& id) EXCLUDES(stateLock);

  // Starts the listed nodes that exist and are stopped, installing their
  // cores first. Nothing fails: problems come back as warnings. Takes mu
  // itself.
  DeployResult deployNodes(const std::vector<std::string>& ids) EXCLUDES(stateLock);

  // Sets the global routing mode (any route but Route::Inherit).
  // Errors: the mode's refusal ("无效路由模式"), "核心更新中，请稍后", the cores'
  // or the save error. Caller holds mu.
  Status setRoutingMode(const RoutingCommand& command) REQUIRES(stateLock);

  // Installs, once after start-up, the core of every engine an enabled node
  // needs whose executable is missing ("<engine> 自动安装失败：" event on a
  // failure). Takes mu itself.
  void recoverMissingCores() EXCLUDES(stateLock);

 private:
  class PortAllocator;

  StateMutex& mu_;
  SettingsStore& settings_;
  CoreSupervisor& cores_;
  CoreUpdater& updater_;
  SystemProxy& systemProxy_;
  const int panelPort_;
};

}  // namespace nodeharbor
