// The private core a check starts when the node's own port cannot be used:
// one node on a fresh port, routed entirely through the node, no statistics.
#include <cstdio>
#include <optional>

#include "cores/cores.h"
#include "health/probe.h"
#include "platform/fs.h"
#include "util/crypto.h"
#include "util/loopback.h"

namespace nodeharbor {

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(4);
constexpr auto kReadyTick = std::chrono::milliseconds(50);
constexpr auto kConnectLimit = std::chrono::milliseconds(100);

// Creates "health-probe-<random number>.json" in dir, never an existing
// file. Nothing when it cannot.
std::optional<platform::File> createProbeFile(const std::string& dir, std::string& path) {
  for (int i = 0; i < 100; ++i) {
    const std::string r = randomBytes(4);
    uint32_t n = 0;
    for (unsigned char c : r) n = n << 8 | c;
    path = joinPath(dir, "health-probe-" + std::to_string(n) + ".json");
    auto file = platform::File::open(path, platform::OpenMode::WriteExclusive);
    if (file) return std::move(*file);
    // Only a file of that name already there is worth another number.
    if (platform::pathKind(path) == platform::PathKind::Missing) return std::nullopt;
  }
  return std::nullopt;
}

// The started core, shared by the clean-up and the context's kill hook.
struct Running {
  platform::Process process;
  std::string path;
  std::unique_ptr<CheckContext::Hook> killOnEnd;
};

}  // namespace

TemporaryCore HealthMonitor::temporaryHealthCore(CheckContext& ctx, Node node,
                                                 const std::string& xrayVersion) {
  TemporaryCore out;
  const auto picked = pickLoopbackPort();
  const int port = picked ? *picked : 0;
  if (port <= 0) {
    out.error = fail("无法分配临时检测端口");
    return out;
  }
  node.port = port;
  node.enabled = true;
  node.route = "proxy";
  // A throwaway state: this node alone, errors only in the log, no
  // statistics endpoint, nothing of the program's settings or cores but the
  // installed Xray's version, whose words the document must use.
  Settings alone;
  alone.logLevel = "error";
  if (!xrayVersion.empty()) alone.updated["xray"] = xrayVersion;
  const std::string key = coreKey(node);
  alone.nodes.push_back(std::move(node));
  const CoreConfig config = coreConfig(alone, host_.root(), key, StatsEndpoint{});

  std::string path;
  auto file = createProbeFile(host_.dataDir(), path);
  if (!file) {
    out.error = fail("无法创建临时检测配置");
    return out;
  }
  const bool written = static_cast<bool>(file->write(dumpJSON(config.document) + "\n"));
  if (!file->close() || !written) {
    std::remove(path.c_str());
    out.error = fail("无法写入临时检测配置");
    return out;
  }

  platform::StartOptions options;
  options.path = corePath(host_.root(), key);
  if (engineOf(key) == "sing-box") {
    options.args = {"run", "-c", path};
  } else {
    options.args = {"run", "-config", path};
  }
  options.env = coreEnv(host_.root());
  options.workDir = host_.root();
  options.output = platform::Output::Discard;
  options.job = host_.job();  // it cannot outlive the program
  // The limit runs on the monitor's time from the launch on; the polls (of
  // a real process) do not.
  const auto start = time_.steadyNow();
  auto started = host_.launcher().start(options);
  if (!started) {
    std::remove(path.c_str());
    out.error = fail("无法启动临时检测核心，请检查核心是否已安装");
    return out;
  }
  auto running = std::make_shared<Running>();
  running->process = std::move(*started);
  running->path = path;
  // Bound to the check: the core dies when the check's context ends.
  running->killOnEnd =
      std::make_unique<CheckContext::Hook>(ctx, [r = running.get()] { (void)r->process.kill(); });
  out.cleanup = [running] {
    running->killOnEnd.reset();
    (void)running->process.kill();
    running->process.wait();
    std::remove(running->path.c_str());
  };

  while (true) {
    if (ctx.waitFor(kReadyTick)) {
      out.error = fail(ctx.errorText());
      return out;
    }
    if (running->process.waitFor(std::chrono::milliseconds(0))) {
      out.error = fail("临时检测核心退出，请检查节点配置");
      return out;
    }
    if (connectLoopback(port, kConnectLimit)) {
      out.port = port;
      return out;
    }
    if (time_.steadyNow() - start >= kReadyLimit) {
      out.error = fail("临时检测核心启动超时");
      return out;
    }
  }
}

}  // namespace nodeharbor
