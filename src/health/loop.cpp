// The background scheduler of checks and the check on demand.
#include <thread>

#include "health/health.h"
#include "health/probe.h"

namespace nodeharbor {

namespace {

constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

// One pass over the node list under mu: every due node is offered a check;
// admission stops at three running checks.
void HealthMonitor::healthPass() {
  StateLock l(mu_);
  const Settings& cfg = settings_.cfg;
  if (!cfg.healthMonitor || updateRuns()) return;
  const auto now = time_.wallNow();
  const auto interval = std::chrono::seconds(cfg.healthInterval);
  for (const Node& n : cfg.nodes) {
    const Health h = healthFor(n);
    if (h.checking) continue;
    if (!isZeroTime(h.checkedAt) && now - h.checkedAt < interval) continue;
    auto probe = beginHealth(n.id);
    if (!probe) {
      // With three checks running (or shutdown begun) every later node is
      // refused as well; it stays due for a later tick.
      const ErrorCode why = probe.error().code;
      if (why == ErrorCode::AtCapacity || why == ErrorCode::ShuttingDown) break;
      continue;
    }
    std::thread([this, p = std::move(*probe)]() mutable { runHealth(std::move(p)); }).detach();
  }
}

void HealthMonitor::healthLoop() {
  // A slow pass skips ticks instead of catching up.
  Ticker ticker(time_, kTick);
  do {
    healthPass();
    passes_.add();
  } while (ticker.wait(shutdown_));
  // Running checks end at once on shutdown; wait for every one, including
  // those started by testNode.
  { StateLock l(mu_); }
  workers_.wait();
  done_.close();
}

NodeTest HealthMonitor::testNode(const std::string& id) {
  NodeTest out;
  Result<HealthProbe> probe;
  int64_t port = 0;
  {
    StateLock l(mu_);
    probe = beginHealth(id);
  }
  if (!probe) {
    out.error = fail(probe.error());
    return out;
  }
  port = probe->node.port;
  HealthCheck check = runHealth(std::move(*probe));
  // Keys ascending, as every dictionary the program writes.
  OrderedJson result = OrderedJson::object();
  result["health"] = toJson(check.health);
  result["latencyMs"] = check.health.latencyMs;
  result["ok"] = static_cast<bool>(check.error);
  result["port"] = port;
  out.result = std::move(result);
  out.error = std::move(check.error);
  return out;
}

}  // namespace nodeharbor
