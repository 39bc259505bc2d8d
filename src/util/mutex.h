#pragma once
// A mutex that Clang's thread-safety analysis understands, with the attribute
// macros that state lock rules in declarations: a field GUARDED_BY(mu_) may
// only be touched with mu_ held, a function that REQUIRES(mu_) is called with
// it held, one that EXCLUDES(mu_) without. scripts/check-thread-safety.sh
// compiles the sources with clang++ -Wthread-safety; under g++ the macros are
// empty and the types are plain wrappers of the standard ones.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NODEHARBOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NODEHARBOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) NODEHARBOR_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY NODEHARBOR_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) NODEHARBOR_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) NODEHARBOR_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s).
#define REQUIRES(...) NODEHARBOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) NODEHARBOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock(s) (the object itself when none is named) and returns holding them.
#define ACQUIRE(...) NODEHARBOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases lock(s) the caller holds.
#define RELEASE(...) NODEHARBOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock(s) when it returns the given value.
#define TRY_ACQUIRE(...) NODEHARBOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held; afterwards the analysis assumes it.
#define ASSERT_CAPABILITY(x) NODEHARBOR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) NODEHARBOR_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS NODEHARBOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nodeharbor {

// std::mutex, annotated. lock()/unlock() keep the standard names so that the
// type is BasicLockable (usable with std::scoped_lock and friends).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see
  // it (a callback run under the lock). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for CondVar.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of the scope, as std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// The program's state lock. One mutex guards the settings, the running cores
// and the other shared state; the application owns it and hands every
// component a reference. The analysis names a lock by the expression that
// reaches it, so it could not tell that two components' references are the
// same lock: rules about this one are all written against the single name
// `stateLock` instead (GUARDED_BY(stateLock), REQUIRES(stateLock)), and
// StateMutex acquires and releases that name.
class CAPABILITY("mutex") StateCapability {};
// Declared only: a name for the analysis, with no storage and no run-time role.
extern StateCapability stateLock;

class StateMutex {
 public:
  StateMutex() = default;
  StateMutex(const StateMutex&) = delete;
  StateMutex& operator=(const StateMutex&) = delete;

  // The bodies cannot show the analysis that the name is taken; the
  // annotations say it.
  void lock() ACQUIRE(stateLock) NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() RELEASE(stateLock) NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true, stateLock) NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the state lock where it cannot
  // see it (a callback run under the lock). Checks nothing at run time.
  static void assertHeld() ASSERT_CAPABILITY(stateLock) {}

 private:
  std::mutex mu_;
};

// Holds the state lock for a scope; unlock() and lock() let a long step in
// the middle run without it.
class SCOPED_CAPABILITY StateLock {
 public:
  explicit StateLock(StateMutex& mu) ACQUIRE(stateLock) : mu_(mu) { mu_.lock(); }
  ~StateLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  StateMutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a Mutex held. There is no predicate
// overload on purpose: the analysis checks a lambda as a function of its own,
// so a guarded read inside one would be reported. Loop in the caller instead:
//   MutexLock l(mu_);
//   while (!ready_) cv_.wait(mu_);
class CondVar {
 public:
  // Releases mu while waiting and holds it again on return (also spuriously).
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // As wait(); false when the time ran out before a notification.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    const std::cv_status s = cv_.wait_until(l, t);
    l.release();
    return s == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace nodeharbor
