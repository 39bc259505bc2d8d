#pragma once
// Small synchronisation pieces: a signal closed once, a wait group, and a
// count of a loop's finished rounds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nodeharbor {

// A one-way flag that wakes every waiter when closed.
class Signal {
 public:
  void close() {
    {
      std::lock_guard<std::mutex> l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }
  void wait() const {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return closed_; });
  }
  // True when closed before the time ran out.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, d, [&] { return closed_; });
  }
  // True when closed before t.
  template <class Clock, class Duration>
  bool waitUntil(std::chrono::time_point<Clock, Duration> t) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_until(l, t, [&] { return closed_; });
  }
  // Blocks until closed or ready() holds; ready is asked again at every
  // wake(). True when closed.
  template <class Ready>
  bool waitOr(Ready ready) const {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return closed_ || ready(); });
    return closed_;
  }
  // Makes the waiters of waitOr ask their condition again.
  void wake() const {
    { std::lock_guard<std::mutex> l(m_); }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Counts running tasks; wait() returns when none is left.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> l(m_);
    count_ += n;
  }
  void done() {
    std::lock_guard<std::mutex> l(m_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// How many rounds a loop has finished: counted by the loop, waited for by
// tests that drive it (one lock and a notification per round).
class TickCount {
 public:
  void add() {
    {
      std::lock_guard<std::mutex> l(m_);
      ++count_;
    }
    cv_.notify_all();
  }
  std::uint64_t value() const {
    std::lock_guard<std::mutex> l(m_);
    return count_;
  }
  // True when the count reached n before the time ran out.
  template <class Rep, class Period>
  bool waitFor(std::uint64_t n, std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, d, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

}  // namespace nodeharbor
