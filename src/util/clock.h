#pragma once
// Time as the background loops see it: the steady and the wall clock, and a
// sleep that ends at a time point or when a signal closes. The program runs
// on realTime(); tests drive the loops with a ManualTime, which moves only
// when told and wakes the sleepers it has passed, so that "nothing happens
// before the interval" is shown without waiting for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/mutex.h"
#include "util/sync.h"

namespace nodeharbor {

using SteadyTime = std::chrono::steady_clock::time_point;
// The wall clock's time point (TimePoint of util/timefmt.h), named here
// without that header, which some includers' own names would clash with.
using WallTime = std::chrono::system_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SteadyTime steadyNow() = 0;
  virtual WallTime wallNow() = 0;
  // Sleeps until steadyNow() reaches t or stop closes; true when stop has
  // closed (also when it was closed on entry).
  virtual bool sleepUntil(const Signal& stop, SteadyTime t) = 0;

  // sleepUntil for a length of time from now.
  bool sleepFor(const Signal& stop, std::chrono::steady_clock::duration d) {
    return sleepUntil(stop, steadyNow() + d);
  }
};

// The system's clocks; one object for the whole program, free to share
// between threads (it holds no state).
TimeSource& realTime();

// A steady schedule on a time source: wait() ends at the next multiple of
// the period after the start. Ticks missed by a late round are skipped, not
// caught up on; when the lateness is judged is the loop's choice.
class Ticker {
 public:
  enum class Late {
    // When the round ends: after a late round the next tick is a period
    // later. The first wait() ends one period after the start.
    AfterRound,
    // When the sleep ends: a round that overran its tick is followed at
    // once by one more, then the ticks go on from that one's. The first
    // wait() ends one period after the start as well.
    AtWake,
  };

  Ticker(TimeSource& time, std::chrono::steady_clock::duration period, Late late = Late::AfterRound)
      : time_(time), period_(period), late_(late), next_(time.steadyNow()) {
    if (late_ == Late::AtWake) next_ += period_;
  }

  // Waits for the next tick; false when stop closed first.
  bool wait(const Signal& stop) {
    if (late_ == Late::AfterRound) schedule();
    if (time_.sleepUntil(stop, next_)) return false;
    if (late_ == Late::AtWake) schedule();
    return true;
  }

 private:
  void schedule() {
    next_ += period_;
    const SteadyTime now = time_.steadyNow();
    if (next_ < now) next_ = now + period_;
  }

  TimeSource& time_;
  const std::chrono::steady_clock::duration period_;
  const Late late_;
  SteadyTime next_;
};

// Time that moves only when a test moves it. It starts at an arbitrary
// steady point and at the wall time given (2026-01-01T00:00:00Z unless
// told); both move together.
class ManualTime final : public TimeSource {
 public:
  ManualTime();
  explicit ManualTime(WallTime wallStart);
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  SteadyTime steadyNow() override;
  WallTime wallNow() override;
  bool sleepUntil(const Signal& stop, SteadyTime t) override EXCLUDES(m_);

  // Moves both clocks forward and wakes every sleeper whose time has come.
  void advance(std::chrono::steady_clock::duration d) EXCLUDES(m_);
  // Blocks until at least n sleepers wait for a time still ahead and have
  // looked at the time since the last advance, or limit passes (real time);
  // true when they do. A loop that sleeps again after its work has finished
  // that work, and one that was not woken has seen that its time had not
  // come.
  bool waitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) EXCLUDES(m_);

 private:
  struct Sleeper {
    const Signal* stop;
    SteadyTime until;
    std::atomic<uint64_t> seen{0};  // the advance it last looked at the time after
  };
  size_t sleepersAhead() const REQUIRES(m_);

  const SteadyTime steadyStart_;
  const WallTime wallStart_;
  std::atomic<int64_t> elapsed_{0};  // nanoseconds since the start
  std::atomic<uint64_t> advances_{0};
  Mutex m_;
  CondVar changed_;  // a sleeper came or went
  std::vector<Sleeper*> sleepers_ GUARDED_BY(m_);
};

}  // namespace nodeharbor
