#include "util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace nodeharbor {
namespace {

TEST(Mutex, ScopedLockKeepsIncrementsWhole) {
  Mutex mu;
  long total = 0;  // guarded by mu (a local cannot carry the annotation)
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        MutexLock l(mu);
        ++total;
      }
    });
  for (auto& t : threads) t.join();
  MutexLock l(mu);
  EXPECT_EQ(total, 200000);
}

// Two threads take turns through one condition variable: each hand-over
// needs the waiter to be woken and to see the other's write under the lock.
TEST(Mutex, CondVarHandsOverInTurn) {
  Mutex mu;
  CondVar turned;
  int turn = 0;  // guarded by mu; even: main thread, odd: the other
  std::vector<int> order;
  std::thread other([&] {
    MutexLock l(mu);
    for (int i = 0; i < 100; ++i) {
      while (turn % 2 == 0) turned.wait(mu);
      order.push_back(turn++);
      turned.notifyAll();
    }
  });
  {
    MutexLock l(mu);
    for (int i = 0; i < 100; ++i) {
      while (turn % 2 == 1) turned.wait(mu);
      order.push_back(turn++);
      turned.notifyAll();
    }
    while (turn < 200) turned.wait(mu);
  }
  other.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(Mutex, TimedWaitsReportTimeoutAndHoldTheLockAgain) {
  Mutex mu;
  CondVar never;
  MutexLock l(mu);
  EXPECT_FALSE(never.waitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  bool notified = true;
  // Spurious wake-ups report true; only a timeout ends this loop.
  while (notified) notified = never.waitFor(mu, std::chrono::milliseconds(1));
  EXPECT_FALSE(notified);
  bool othersGotIt = true;
  std::thread([&] {
    othersGotIt = mu.try_lock();
    if (othersGotIt) mu.unlock();
  }).join();
  EXPECT_FALSE(othersGotIt);
}

}  // namespace
}  // namespace nodeharbor
