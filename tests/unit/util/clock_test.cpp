// Manual time drives a loop without sleeping: a loop on a one-second ticker
// acts once per second advanced, never before, and skips what it missed.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

// A loop as the program's are written: wait for the next tick, act, until
// stop closes. A round may take (manual) time of its own: the first one
// moves the time by firstRound.
class TickedLoop {
 public:
  explicit TickedLoop(ManualTime& time, Ticker::Late late = Ticker::Late::AfterRound,
                      std::chrono::milliseconds firstRound = 0ms)
      : time_(time) {
    thread_ = std::thread([this, late, firstRound] {
      Ticker ticker(time_, 1s, late);
      while (ticker.wait(stop_)) {
        acted_.push_back(time_.steadyNow());  // read by the test only after a finished round
        if (acted_.size() == 1) time_.advance(firstRound);
        rounds_.add();
      }
    });
  }
  ~TickedLoop() {
    stop_.close();
    thread_.join();
  }
  const TickCount& rounds() const { return rounds_; }
  const std::vector<SteadyTime>& acted() const { return acted_; }

 private:
  ManualTime& time_;
  Signal stop_;
  TickCount rounds_;
  std::vector<SteadyTime> acted_;
  std::thread thread_;
};

TEST(ManualTime, DrivesATickedLoopOneRoundPerIntervalAdvanced) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> steps;  // each followed by a settled loop
    std::vector<uint64_t> rounds;                  // the count after each step
  };
  const Case cases[] = {
      {"less_than_the_interval_does_nothing", {999ms}, {0}},
      {"the_interval_exactly_acts_once", {1000ms}, {1}},
      {"two_short_steps_reach_the_interval", {600ms, 399ms, 1ms}, {0, 0, 1}},
      {"one_round_per_interval", {1s, 1s, 1s}, {1, 2, 3}},
      {"a_long_step_acts_once_and_skips_the_rest", {3500ms, 999ms, 1ms}, {1, 1, 2}},
      {"nothing_moves_nothing_happens", {0ms, 0ms}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime time;
    const SteadyTime start = time.steadyNow();
    TickedLoop loop(time);
    ASSERT_TRUE(time.waitForSleepers(1));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const uint64_t before = loop.rounds().value();
      time.advance(c.steps[i]);
      if (c.rounds[i] > before) {
        ASSERT_TRUE(loop.rounds().waitFor(c.rounds[i], 30s));
      }
      // Asleep again, waiting for a time still ahead: the round is over and
      // no other can start before the next advance.
      ASSERT_TRUE(time.waitForSleepers(1));
      EXPECT_EQ(loop.rounds().value(), c.rounds[i]) << "after step " << i;
    }
    for (SteadyTime at : loop.acted()) EXPECT_GE(at - start, 1s);
  }
}

TEST(Ticker, MissedTicksAreSkippedAsTheLoopChose) {
  using Late = Ticker::Late;
  struct Case {
    const char* name;
    Late late;
    std::chrono::milliseconds firstRound;          // how long the first round takes
    std::vector<std::chrono::milliseconds> steps;  // each followed by a settled loop
    std::vector<std::chrono::milliseconds> acted;  // when the rounds ran, from the start
  };
  const Case cases[] = {
      // Woken 1.5 s late: missed at 1 s and 2 s, the next a second after 2.5 s.
      {"late_wake_after_round", Late::AfterRound, 0ms, {2500ms, 500ms, 500ms}, {2500ms, 3500ms}},
      {"late_wake_at_wake", Late::AtWake, 0ms, {2500ms, 500ms, 500ms}, {2500ms, 3500ms}},
      // A first round of 1.5 s (from 1 s to 2.5 s) overruns the tick of 2 s.
      {"long_round_after_round", Late::AfterRound, 1500ms, {1s, 500ms, 500ms}, {1s, 3500ms}},
      {"long_round_at_wake", Late::AtWake, 1500ms, {1s, 500ms}, {1s, 2500ms, 3s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime time;
    const SteadyTime start = time.steadyNow();
    TickedLoop loop(time, c.late, c.firstRound);
    ASSERT_TRUE(time.waitForSleepers(1));
    for (auto step : c.steps) {
      time.advance(step);
      ASSERT_TRUE(time.waitForSleepers(1));
    }
    std::vector<std::chrono::milliseconds> acted;
    for (SteadyTime at : loop.acted())
      acted.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start));
    EXPECT_EQ(acted, c.acted);
  }
}

TEST(ManualTime, SleepEndsAtItsTimeOrWhenTheSignalCloses) {
  struct Case {
    const char* name;
    bool closedBefore;
    std::chrono::milliseconds sleep;
    bool closeWhileAsleep;
    bool wantClosed;
  };
  const Case cases[] = {
      {"already_closed", true, 3600s, false, true},
      {"time_already_reached", false, 0ms, false, false},
      {"time_in_the_past", false, -5s, false, false},
      {"closed_while_asleep", false, 3600s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime time;
    const SteadyTime start = time.steadyNow();
    Signal stop;
    if (c.closedBefore) stop.close();
    bool closed = !c.wantClosed;
    std::thread sleeper([&] { closed = time.sleepUntil(stop, start + c.sleep); });
    if (c.closeWhileAsleep) {
      ASSERT_TRUE(time.waitForSleepers(1));
      stop.close();
    }
    sleeper.join();
    EXPECT_EQ(closed, c.wantClosed);
    EXPECT_EQ(time.steadyNow(), start);  // nothing moved the time
  }
}

TEST(ManualTime, WakesEverySleeperWhoseTimeHasCome) {
  ManualTime time;
  const SteadyTime start = time.steadyNow();
  Signal stop;
  std::vector<std::thread> sleepers;
  std::atomic<int> woken{0};
  for (auto at : {1s, 2s, 3s}) {
    sleepers.emplace_back([&, at] {
      if (!time.sleepUntil(stop, start + at)) ++woken;
    });
  }
  ASSERT_TRUE(time.waitForSleepers(3));
  time.advance(2s);
  // The third still waits; the first two have left.
  ASSERT_TRUE(time.waitForSleepers(1));
  for (int i = 0; i < 2; ++i) sleepers[i].join();
  EXPECT_EQ(woken.load(), 2);
  stop.close();
  sleepers[2].join();
  EXPECT_EQ(woken.load(), 2);  // ended by the signal, not by the time
}

TEST(ManualTime, WallAndSteadyTimeMoveTogether) {
  const WallTime wallStart{std::chrono::seconds(1700000000)};
  ManualTime time(wallStart);
  const SteadyTime steadyStart = time.steadyNow();
  EXPECT_EQ(time.wallNow(), wallStart);
  time.advance(90s);
  time.advance(250ms);
  EXPECT_EQ(time.wallNow() - wallStart, 90250ms);
  EXPECT_EQ(time.steadyNow() - steadyStart, 90250ms);
  EXPECT_EQ(ManualTime().wallNow(), WallTime(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
}

TEST(RealTime, SleepEndsAtOnceForAPastTimeOrAClosedSignal) {
  TimeSource& time = realTime();
  Signal stop;
  EXPECT_FALSE(time.sleepUntil(stop, time.steadyNow() - 1s));
  EXPECT_FALSE(time.sleepFor(stop, 0s));
  stop.close();
  EXPECT_TRUE(time.sleepFor(stop, 3600s));
}

TEST(TickCount, WaitsForTheCountItIsAskedFor) {
  TickCount count;
  EXPECT_EQ(count.value(), 0u);
  EXPECT_TRUE(count.waitFor(0, 0ms));
  EXPECT_FALSE(count.waitFor(1, 0ms));
  std::thread adder([&] {
    for (int i = 0; i < 3; ++i) count.add();
  });
  EXPECT_TRUE(count.waitFor(3, 30s));
  adder.join();
  EXPECT_EQ(count.value(), 3u);
  EXPECT_FALSE(count.waitFor(4, 0ms));
}

}  // namespace
}  // namespace nodeharbor
