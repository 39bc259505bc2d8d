#pragma once
// Small synchronisation pieces: a signal closed once, and a wait group.
#include <chrono>
#include <condition_variable>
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

}  // namespace nodeharbor
