#pragma once
// What the user does to nodes: start, stop, delete, give a new port, change
// the route, switch the global routing mode and deploy imported nodes. Every
// change snapshots the settings, brings the cores in line and saves; on any
// failure the snapshot comes back and the cores are brought in line again.
// Also the choice of each node's fixed local port.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nodeharbor {

class App;

// 127.0.0.1:port can be bound right now for TCP and for UDP.
bool portAvailable(int port);

// The lowest port from startPort up to 65535 that is neither reserved (the
// panel port, the remote port, every statistics port, every node's port)
// nor taken. Error: "没有可用本地端口". Caller holds app.mu.
Result<int> allocatePort(App& app);

// Applies "start", "stop", "delete", "reassign" or "route" (with route) to a
// node. Errors: "核心更新中，请稍后", "节点不存在", "无效路由模式", "不支持的操作",
// "固定端口 <port> 已被占用；请关闭占用程序或重新分配端口", "请先停止节点再分配端口",
// "没有可用本地端口", the cores' error or the save error (the settings and
// cores are then as before). Caller holds app.mu.
Status changeNode(App& app, const std::string& id, std::string_view action, std::string_view route);

// Installs the node's core when missing (without app.mu), then starts the
// node. Takes app.mu itself.
Status startNode(App& app, const std::string& id);

struct DeployResult {
  int started = 0;
  std::vector<std::string> warnings;
};

// Starts the listed nodes that exist and are stopped, installing their cores
// first. Nothing fails: problems come back as warnings. Takes app.mu itself.
DeployResult deployNodes(App& app, const std::vector<std::string>& ids);

// Sets the global routing mode ("bypass-cn", "blacklist" or "proxy").
// Errors: "无效路由模式", "核心更新中，请稍后", the cores' or the save error.
// Caller holds app.mu.
Status setRoutingMode(App& app, std::string_view mode);

// recoverMissingCores (app/hooks.h) installs, once after start-up, the core
// of every engine an enabled node needs whose executable is missing.

}  // namespace nodeharbor
