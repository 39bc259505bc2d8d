#pragma once
// The threads request handlers run on (private to the server).
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "util/mutex.h"

namespace nodeharbor {

struct WorkerPoolLimits {
  int core = 2;                           // threads kept even when idle
  int max = 64;                           // threads at most; further tasks wait in line
  std::chrono::milliseconds idle{30000};  // an idle thread above core ends after this
};

// Runs tasks on threads started on demand, up to a bound: a handler that
// blocks holds up no other request until the bound is reached, and a burst
// of blocked handlers leaves no threads behind once it is over.
class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolLimits limits = {});
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker, on a new one while below the bound, or
  // else once a worker is free. Ignored after stop().
  void post(std::function<void()> task);
  // Drops the tasks not yet started and waits for the idle workers to end.
  // Workers still inside a task are left to finish it on their own: a task
  // blocked for good must not keep the program from ending.
  void stop();
  // Threads alive now.
  int threads() const;

 private:
  // Shared with the threads, which may outlive the pool after stop().
  struct State {
    Mutex mu;
    CondVar cv;
    CondVar ended;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    int live GUARDED_BY(mu) = 0;
    int idle GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;
    WorkerPoolLimits limits;
  };
  static void run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace nodeharbor
