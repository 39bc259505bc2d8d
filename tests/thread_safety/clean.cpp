// The same kinds of access as violation.cpp, done right: the analysis must
// report nothing here, so the annotations cost no false alarms. Not part of
// any build target.
#include <chrono>

#include "util/mutex.h"

namespace nodeharbor {

class Counter {
 public:
  void write() {
    MutexLock l(mu_);
    value_ = 1;
    *shared_ = 1;
    bump();
  }
  int read() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return value_;
  }
  bool tryRead(int* out) {
    if (!mu_.try_lock()) return false;
    *out = value_;
    mu_.unlock();
    return true;
  }
  void waitUntilPositive() {
    MutexLock l(mu_);
    while (value_ <= 0) ready_.wait(mu_);
  }
  bool waitBriefly() {
    MutexLock l(mu_);
    return ready_.waitFor(mu_, std::chrono::milliseconds(1)) || value_ > 0;
  }
  // Run by something that holds mu_ where the analysis cannot see it.
  void underForeignLock() {
    mu_.assertHeld();
    ++value_;
  }

 private:
  void bump() REQUIRES(mu_) { ++value_; }

  Mutex mu_;
  CondVar ready_;
  int value_ GUARDED_BY(mu_) = 0;
  int* shared_ PT_GUARDED_BY(mu_) = &value_;
};

// Two components holding references to the one state mutex: a lock taken
// through either reference satisfies the rules of both.
class Store {
 public:
  int count GUARDED_BY(stateLock) = 0;
  void save() REQUIRES(stateLock) {}
};

class Operations {
 public:
  Operations(StateMutex& mu, Store& store) : mu_(mu), store_(store) {}
  void change() EXCLUDES(stateLock) {
    StateLock l(mu_);
    store_.count = 1;
    store_.save();
    l.unlock();
    slowStep();
    l.lock();
    store_.count = 2;
  }
  void underCallersLock() REQUIRES(stateLock) { store_.save(); }
  void inCallback() {
    StateMutex::assertHeld();
    store_.count = 3;
  }

 private:
  void slowStep() EXCLUDES(stateLock) {}

  StateMutex& mu_;
  Store& store_;
};

class Owner {
 public:
  void run() {
    StateLock l(mu);
    ops.underCallersLock();
    store.count = 4;
  }
  StateMutex mu;
  Store store;
  Operations ops{mu, store};
};

}  // namespace nodeharbor
