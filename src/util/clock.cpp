#include "util/clock.h"

#include <algorithm>

namespace nodeharbor {

namespace {

class RealTime final : public TimeSource {
 public:
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(const Signal& stop, SteadyTime t) override { return stop.waitUntil(t); }
};

// 2026-01-01T00:00:00Z: a fixed wall time, so that texts made from it do
// not depend on the day the test runs.
constexpr std::chrono::seconds kManualWallStart{1767225600};

}  // namespace

TimeSource& realTime() {
  static RealTime time;
  return time;
}

ManualTime::ManualTime() : ManualTime(WallTime(kManualWallStart)) {}

ManualTime::ManualTime(WallTime wallStart)
    : steadyStart_(std::chrono::steady_clock::now()), wallStart_(wallStart) {}

SteadyTime ManualTime::steadyNow() { return steadyStart_ + std::chrono::nanoseconds(elapsed_.load()); }

WallTime ManualTime::wallNow() {
  return wallStart_ +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(elapsed_.load()));
}

bool ManualTime::sleepUntil(const Signal& stop, SteadyTime t) {
  Sleeper me{&stop, t};
  {
    MutexLock l(m_);
    me.seen = advances_.load();
    sleepers_.push_back(&me);
  }
  changed_.notifyAll();
  // advance() wakes the signal's waiters after moving the time, so the
  // condition is asked again under the signal's own lock: no move is missed.
  // The count is read before the time, which advance() moves first.
  const bool closed = stop.waitOr([&] {
    me.seen = advances_.load();
    return steadyNow() >= t;
  });
  {
    MutexLock l(m_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
  }
  changed_.notifyAll();
  return closed;
}

void ManualTime::advance(std::chrono::steady_clock::duration d) {
  MutexLock l(m_);
  elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  ++advances_;
  for (const Sleeper* s : sleepers_) s->stop->wake();
  changed_.notifyAll();
}

size_t ManualTime::sleepersAhead() const {
  const uint64_t advances = advances_.load();
  const SteadyTime now = steadyStart_ + std::chrono::nanoseconds(elapsed_.load());
  return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper* s) {
    return s->until > now && s->seen.load() == advances;
  }));
}

bool ManualTime::waitForSleepers(size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  MutexLock l(m_);
  while (sleepersAhead() < n) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // A sleeper looks at the time under its signal's lock, which cannot
    // also take m_ (advance holds m_ while it wakes them): no notification
    // comes for that, so look again shortly.
    (void)changed_.waitUntil(m_, std::min(end, now + std::chrono::milliseconds(1)));
  }
  return true;
}

}  // namespace nodeharbor
