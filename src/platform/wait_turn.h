#pragma once
// How a started child is waited for, the same on every system: one waiter at
// a time has the turn and watches the child (reading its capture pipe
// meanwhile) until it has collected the exit or its deadline passes; the
// others wait for the turn or for the status it collected.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace nodeharbor::platform {

using WaitClock = std::chrono::steady_clock;

struct WaitTurn {
  // Guards reaped, status and waiting, and what a system's process state
  // adds to them: collecting the exit happens under it.
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  bool waiting = false;  // some waiter has the turn
  std::condition_variable turn;

  std::optional<ExitStatus> collected() const {
    std::lock_guard lock(mu);
    if (!reaped) return std::nullopt;
    return status;
  }
};

// The collected exit, or nullopt once the deadline has passed. watch is
// called with the turn held, again and again, with the deadline; it returns
// true once it has collected the exit, false to be called again.
template <class Watch>
std::optional<ExitStatus> waitForExit(WaitTurn& t, std::optional<WaitClock::time_point> deadline,
                                      Watch&& watch) {
  {
    std::unique_lock lock(t.mu);
    auto free = [&] { return t.reaped || !t.waiting; };
    if (deadline) {
      if (!t.turn.wait_until(lock, *deadline, free)) return std::nullopt;
    } else {
      t.turn.wait(lock, free);
    }
    if (t.reaped) return t.status;
    t.waiting = true;
  }
  struct TurnDone {
    WaitTurn& t;
    ~TurnDone() {
      {
        std::lock_guard lock(t.mu);
        t.waiting = false;
      }
      t.turn.notify_all();
    }
  } turnDone{t};
  for (;;) {
    if (auto s = t.collected()) return s;
    if (watch(deadline)) return t.collected();
    if (deadline && WaitClock::now() >= *deadline) return std::nullopt;
  }
}

// The milliseconds to block for: at most cap (negative: no cap) and at most
// what is left before the deadline; -1 for no limit at all.
inline long long blockMillis(std::optional<WaitClock::time_point> deadline, long long cap) {
  if (!deadline) return cap;
  long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - WaitClock::now()).count();
  if (left < 0) left = 0;
  return cap < 0 || left < cap ? left : cap;
}

}  // namespace nodeharbor::platform
