// Lock-rule faults that `scripts/check-thread-safety.sh --self-test` must
// report: exactly the lines marked "expect: thread-safety", no others. Not
// part of any build target.
#include "util/mutex.h"

namespace nodeharbor {

class Counter {
 public:
  void writeUnlocked() { value_ = 1; }            // expect: thread-safety
  int readUnlocked() { return value_; }           // expect: thread-safety
  int readThroughUnlocked() { return *shared_; }  // expect: thread-safety
  void callRequiringUnlocked() { bump(); }        // expect: thread-safety
  void waitUnlocked() { ready_.wait(mu_); }       // expect: thread-safety
  void lockTwice() {
    MutexLock l(mu_);
    mu_.lock();  // expect: thread-safety
    mu_.unlock();
  }
  void callExcludingLocked() {
    MutexLock l(mu_);
    report();  // expect: thread-safety
  }
  void returnLocked() { mu_.lock(); }  // expect: thread-safety
  void readAfterScope() {
    { MutexLock l(mu_); }
    value_ = 2;  // expect: thread-safety
  }

 private:
  void bump() REQUIRES(mu_) { ++value_; }
  void report() EXCLUDES(mu_) {}

  Mutex mu_;
  CondVar ready_;
  int value_ GUARDED_BY(mu_) = 0;
  int* shared_ PT_GUARDED_BY(mu_) = nullptr;
};

// Two components holding references to the one state mutex.
class Store {
 public:
  int count GUARDED_BY(stateLock) = 0;
  void save() REQUIRES(stateLock) {}
};

class Operations {
 public:
  Operations(StateMutex& mu, Store& store) : mu_(mu), store_(store) {}
  void touchUnlocked() { store_.count = 1; }  // expect: thread-safety
  void saveUnlocked() { store_.save(); }      // expect: thread-safety
  void relockMissing() {
    StateLock l(mu_);
    l.unlock();
    store_.count = 2;  // expect: thread-safety
  }
  void takeTwice() {
    StateLock l(mu_);
    StateLock again(mu_);  // expect: thread-safety
  }

 private:
  StateMutex& mu_;
  Store& store_;
};

}  // namespace nodeharbor
