#pragma once
// Private to src/health: one check carried out. The check's context (its
// deadline and cancellation), the request through a node's port, the
// private temporary core for nodes whose own port cannot be used, and the
// texts the checks report.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "health/health.h"

namespace nodeharbor {

inline constexpr const char* kCheckCancelled = "context canceled";
inline constexpr const char* kCheckDeadline = "context deadline exceeded";
inline constexpr const char* kHealthShuttingDown = "后台正在退出";
inline constexpr const char* kHealthOthersRunning = "正在检测其他节点，请稍后重试";
inline constexpr const char* kHealthChanged = "节点配置或运行状态已变化，请重新检测";
inline constexpr const char* kHealthGateTimeout = "检测已取消，请稍后重试";
inline constexpr const char* kHealthCoreNotRunning = "节点核心未运行";
inline constexpr const char* kHealthAllFailed = "主、备用站点均未通过联网检测";

// A check's deadline and cancellation. Ends once: cancelled, or expired when
// its deadline passes (noticed by any call after it, and by waitFor).
class CheckContext {
 public:
  enum class State { Active, Cancelled, Expired };
  using SteadyClock = std::chrono::steady_clock;

  explicit CheckContext(SteadyClock::duration timeout);
  CheckContext(const CheckContext&) = delete;
  CheckContext& operator=(const CheckContext&) = delete;

  State state();
  bool done() { return state() != State::Active; }
  // Ends the context as cancelled unless it has ended already.
  void cancel();
  // Blocks until the context ends or limit passes; true when it has ended.
  bool waitFor(std::chrono::milliseconds limit);
  SteadyClock::time_point deadline() const { return deadline_; }
  // "context canceled" or "context deadline exceeded" (empty while active).
  std::string errorText();

  // Runs fn once when the context ends (at once when it has ended) until the
  // guard is destroyed; the guard's destructor waits for a running fn.
  class Hook {
   public:
    Hook(CheckContext& ctx, std::function<void()> fn);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    CheckContext& ctx_;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  void end(State s, std::unique_lock<std::mutex>& lock);

  const SteadyClock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Active;
  // Guards hooks_ and is held while they run, so a Hook cannot go away
  // while its function runs.
  std::mutex hooksMu_;
  std::list<std::function<void()>> hooks_;
};

// Sends GET to each endpoint in turn through the HTTP proxy at
// 127.0.0.1:port (a fresh connection each, 6 s each, redirects not followed,
// the body closed unread) and returns the whole milliseconds until the first
// 204 answer. Errors: "context canceled" when the context was cancelled,
// otherwise "主、备用站点均未通过联网检测".
Result<int64_t> checkProxyHealth(CheckContext& ctx, int port, const std::vector<std::string>& endpoints);

// What HealthMonitor::temporaryHealthCore gives: it starts a private core
// serving only a copy of the node, routed entirely through it, on a fresh
// local port, and waits (4 s at most) until the port accepts. The clean-up
// (kill the core, delete its file) is handed back whenever the core was
// started, also together with an error; the caller runs it exactly once.
// Errors: "无法分配临时检测端口", "无法创建临时检测配置",
// "无法写入临时检测配置", "无法启动临时检测核心，请检查核心是否已安装",
// "临时检测核心启动超时", "临时检测核心退出，请检查节点配置", or the context's
// own text.
struct TemporaryCore {
  int port = 0;
  std::function<void()> cleanup;  // empty when nothing was started
  Status error;
};

}  // namespace nodeharbor
