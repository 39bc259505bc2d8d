/*
 * Carries out changes to nodes by editing the live settings first and then having the supervisor
 * bring the cores in line with them. An edit that affects the cores goes through a clone, the
 * change and applyOrRollBack, which puts the clone back on failure; a rename only saves and undoes
 * itself by hand. Free ports come from one allocator that combines a set of reserved numbers with
 * a real bind test. Core installs run without the state lock, so the operations that need them
 * take the lock twice and look their nodes up again the second time.
 */
#include "ops/node_ops.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cores/cores.h"
#include "cores/install.h"
#include "nodes/import.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "system/system.h"

namespace nodeharbor {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBusy = "核心更新中，请稍后";

// The pointer leads into the nodes vector: adding or erasing nodes, or replacing cfg, ends its
// use. An unknown id gives nullptr.
Node* findNode(Settings& cfg, const std::string& id) {
  for (auto& n : cfg.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::string portTakenText(int64_t port) {
  return "固定端口 " + std::to_string(port) + " 已被占用；请关闭占用程序或重新分配端口";
}

}  // namespace

Status applyOrRollBack(SettingsStore& settings, CoreSupervisor& cores, Settings&& snapshot) {
  // The cores come before the file, so settings they refuse are not written. snapshot is moved
  // from only on the failure path below.
  Status done = cores.reconcileEngine("");
  if (done) done = settings.save();
  if (done) return done;
  // Replacing cfg invalidates node pointers taken earlier, so callers must not use theirs after a
  // failure. done keeps the first error; a failure of the second reconcile is only logged.
  settings.cfg = std::move(snapshot);
  if (auto again = cores.reconcileEngine(""); !again)
    settings.event("恢复旧代理失败：" + again.error().text());
  return done;
}

Status renameNode(SettingsStore& settings, std::string_view id, std::string_view name) {
  Node* node = nullptr;
  for (Node& n : settings.cfg.nodes) {
    if (n.id == id) {
      node = &n;
      break;
    }
  }
  if (!node) return fail(kNodeNotFound);
  auto checked = checkNodeName(name);
  if (!checked) return fail(checked.error());
  // An unchanged name counts as success and skips the write.
  if (*checked == node->name) return {};

  const std::string previousName = node->name, previousOriginal = node->originalName;
  // Only the first rename records the source's name. From "A" to "B" stores "A", from "B" to "C"
  // keeps it, and going back to "A" makes both equal, so the next step clears it.
  if (node->originalName.empty()) node->originalName = node->name;
  node->name = std::move(*checked);
  if (node->name == node->originalName) node->originalName.clear();
  if (auto saved = settings.save(); !saved) {
    // The save does not touch the list, so the pointer is still the node.
    node->name = previousName;
    node->originalName = previousOriginal;
    return saved;
  }
  return {};
}

bool portAvailable(int port) {
  // The range check must precede the casts to unsigned short: 65537 would wrap to 1, and port 0
  // would let the system pick any free port and so appear available.
  if (port < 1 || port > 65535) return false;
  // The probe opens its own sockets and closes them on return, so the answer describes this moment
  // and reserves nothing.
  asio::io_context io;
  boost::system::error_code ec;
  const auto loopback = asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor tcp(io);
  tcp.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
  // As the cores' own listeners do on POSIX: connections of an earlier core
  // still in TIME_WAIT must not make the port look taken. (On Windows the
  // option would let a second socket share a live port, so it stays off.)
  if constexpr (platform::kOS != "windows") tcp.set_option(asio::socket_base::reuse_address(true), ec);
  // Overwrites the ec of the option above, so a failure to set that option does not decide the
  // result by itself.
  tcp.bind({loopback, static_cast<unsigned short>(port)}, ec);
  // Listening is part of the test because, with address reuse on, a clash can show up here
  // although the bind succeeded.
  if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  asio::ip::udp::socket udp(io);
  udp.open(asio::ip::udp::v4(), ec);
  if (!ec) udp.bind({loopback, static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// The reserved ports, gathered once so that a bulk deployment does not walk
// every node again for each port it hands out.
class NodeOperations::PortAllocator {
 public:
  // A startPort of zero or below is raised to 1, the first port the probe accepts.
  PortAllocator(const Settings& cfg, const CoreSupervisor& cores, int panelPort)
      : start_(std::max<int64_t>(cfg.startPort, 1)) {
    reserved_.reserve(cfg.nodes.size() + cores.metricsPorts().size() + 2);
    reserved_.insert(panelPort);
    reserved_.insert(cfg.remote.port);
    for (const auto& [key, port] : cores.metricsPorts()) reserved_.insert(port);
    // Stopped nodes keep their ports reserved too, so another node is not given one while they are
    // off. A port of 0 means none has been assigned.
    for (const auto& n : cfg.nodes)
      if (n.port > 0) reserved_.insert(n.port);
  }

  // The lowest free port that is not reserved; it is reserved from then on.
  Result<int> next() {
    // With start 20000, where 20000 is reserved and 20001 is held by another program, this returns
    // 20002; the next call scans from 20000 again and finds 20002 in the set. A start above 65535
    // skips the loop and gives the error.
    for (int64_t port = start_; port <= 65535; ++port) {
      // The set is asked first, so sockets are opened only for ports not reserved.
      if (reserved_.count(port) || !portAvailable(static_cast<int>(port))) continue;
      reserved_.insert(port);
      return static_cast<int>(port);
    }
    return fail("没有可用本地端口");
  }

 private:
  int64_t start_;
  std::unordered_set<int64_t> reserved_;
};

NodeOperations::NodeOperations(StateMutex& mu, SettingsStore& settings, CoreSupervisor& cores,
                               CoreUpdater& updater, SystemProxy& systemProxy, int panelPort)
    : mu_(mu),
      settings_(settings),
      cores_(cores),
      updater_(updater),
      systemProxy_(systemProxy),
      panelPort_(panelPort) {}

// Each call builds a new allocator that remembers nothing, so the port must be stored in a node
// before the next call or the same one can come back.
Result<int> NodeOperations::allocatePort() { return PortAllocator(settings_.cfg, cores_, panelPort_).next(); }

Status NodeOperations::changeNode(const NodeCommand& command) {
  if (updater_.busy()) return fail(std::string(kBusy));
  // Cloned before the edits below, which write straight into the live settings. Most refusals come
  // before any edit and simply drop the clone; only reassigning edits first and has to restore it.
  Settings snapshot = cloneSettings(settings_.cfg);
  Node* node = findNode(settings_.cfg, command.id);
  if (!node) return fail(kNodeNotFound);
  if (!command.action) return fail(command.action.error());
  const NodeAction action = *command.action;

  if (action == NodeAction::Stop) {
    node->enabled = false;
  } else if (action == NodeAction::Route) {
    if (!command.route) return fail(command.route.error());
    node->route = std::string(routeName(*command.route));
  } else if (action == NodeAction::Start) {
    if (node->port > 0) {
      // An enabled node's own core holds its port, so only a stopped one is tested.
      if (!node->enabled && !portAvailable(static_cast<int>(node->port)))
        return fail(portTakenText(node->port));
    } else {
      auto port = allocatePort();
      if (!port) return fail(port.error());
      node->port = *port;
    }
    node->enabled = true;
  } else if (action == NodeAction::Delete) {
    // The pointer's distance from data() is the node's index. After the erase node no longer
    // refers to the deleted node and must not be used.
    settings_.cfg.nodes.erase(settings_.cfg.nodes.begin() + (node - settings_.cfg.nodes.data()));
  } else {  // NodeAction::Reassign
    if (node->enabled) return fail("请先停止节点再分配端口");
    node->port = 0;  // its old port is no longer reserved and may come back
    auto port = allocatePort();
    if (!port) {
      settings_.cfg = std::move(snapshot);
      return fail(port.error());
    }
    node->port = *port;
  }

  if (auto r = applyOrRollBack(settings_, cores_, std::move(snapshot)); !r) return r;
  systemProxy_.syncProxy();
  settings_.event("节点操作完成：" + std::string(nodeActionName(action)));
  return {};
}

// The engine is copied out because a node pointer cannot outlive the lock. changeNode then
// searches by id again, so a node deleted during the install gives the not-found error.
Status NodeOperations::startNode(const std::string& id) {
  std::string engine;
  {
    StateLock l(mu_);
    Node* node = findNode(settings_.cfg, id);
    if (!node) return fail(kNodeNotFound);
    engine = node->engine;
  }
  if (auto ready = updater_.ensureCore(engine); !ready) return ready;
  StateLock l(mu_);
  // Route::Inherit only fills the field; a Start does not read it.
  return changeNode(NodeCommand{id, NodeAction::Start, Route::Inherit});
}

DeployResult NodeOperations::deployNodes(const std::vector<std::string>& ids) {
  DeployResult out;
  std::set<std::string> engines;
  {
    StateLock l(mu_);
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    for (const auto& n : settings_.cfg.nodes)
      if (wanted.count(n.id)) engines.insert(n.engine);
  }
  // Each engine is prepared once however many nodes use it, so a failure gives one warning and
  // leaves out only that engine's nodes.
  std::set<std::string> ready;
  for (const auto& engine : engines) {
    if (auto r = updater_.ensureCore(engine); !r)
      out.warnings.push_back(engine + " 部署失败：" + r.error().text());
    else
      ready.insert(engine);
  }

  StateLock l(mu_);
  // Asked again under the lock, since an update may have begun after the installs above.
  if (updater_.busy()) {
    out.warnings.push_back("核心正在更新，节点已保存，请稍后点击启动");
    return out;
  }
  Settings snapshot = cloneSettings(settings_.cfg);
  // Keys and pointers lead into the live nodes, which is sound while the loop changes fields other
  // than id and neither adds nor removes nodes.
  std::unordered_map<std::string_view, Node*> byID;
  byID.reserve(settings_.cfg.nodes.size());
  for (auto& n : settings_.cfg.nodes) byID.emplace(n.id, &n);
  std::optional<PortAllocator> ports;  // made on the first node without a port
  int started = 0;
  for (const auto& id : ids) {
    auto found = byID.find(id);
    Node* node = found == byID.end() ? nullptr : found->second;
    // An id listed twice starts once: the second time the node is already enabled.
    if (!node || !ready.count(node->engine) || node->enabled) continue;
    if (node->port > 0) {
      if (portAvailable(static_cast<int>(node->port))) {
        node->enabled = true;
        ++started;
      } else {
        out.warnings.push_back(node->name + " 的端口 " + std::to_string(node->port) + " 已被占用");
      }
      continue;
    }
    // One allocator serves the whole loop, because it must remember the ports it has handed out.
    // It reads the live settings, so earlier assignments count as well.
    if (!ports) ports.emplace(settings_.cfg, cores_, panelPort_);
    auto port = ports->next();
    if (!port) {
      out.warnings.push_back(port.error().text());
      continue;
    }
    node->port = *port;
    node->enabled = true;
    ++started;
  }
  // Nothing to start: the nodes stay as the import saved them.
  if (started == 0) return out;

  // The whole batch is applied at once: a failure undoes every port and enabled flag set above,
  // and out.started is still 0.
  if (Status done = applyOrRollBack(settings_, cores_, std::move(snapshot)); !done) {
    out.warnings.push_back("自动部署失败，节点已保存：" + done.error().text());
    return out;
  }
  settings_.event("已自动部署 " + std::to_string(started) + " 个节点");
  out.started = started;
  return out;
}

Status NodeOperations::setRoutingMode(const RoutingCommand& command) {
  // The mode's refusal comes before the busy check here, the reverse of changeNode.
  if (!command.mode) return fail(command.mode.error());
  if (updater_.busy()) return fail(std::string(kBusy));
  const std::string mode(routeName(*command.mode));
  Settings snapshot = cloneSettings(settings_.cfg);
  settings_.cfg.routingMode = mode;
  if (Status done = applyOrRollBack(settings_, cores_, std::move(snapshot)); !done) return done;
  settings_.event("全局路由模式已应用：" + mode);
  return {};
}

void NodeOperations::recoverMissingCores() {
  std::set<std::string> engines;
  {
    StateLock l(mu_);
    for (const auto& n : settings_.cfg.nodes)
      if (n.enabled) engines.insert(n.engine);
  }
  for (const auto& engine : engines) {
    // Only the presence of the executable is tested; an engine that has one is left alone.
    if (fileExists(corePath(cores_.host().root(), engine))) continue;
    if (auto r = updater_.ensureCore(engine); !r) {
      // ensureCore ran without the lock, so it is taken just to log the event, and the loop goes
      // on with the next engine.
      StateLock l(mu_);
      settings_.event(engine + " 自动安装失败：" + r.error().text());
    }
  }
}

}  // namespace nodeharbor
