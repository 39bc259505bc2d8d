#pragma once
// The threads request handlers run on (private to the server).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nodeharbor {

// Runs tasks on threads that are started on demand and kept while busy: a
// handler that blocks never holds up another request.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker, or on a new one when none is idle.
  void post(std::function<void()> task);
  // Lets the queued tasks finish and waits for every worker to end.
  void join();

 private:
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace nodeharbor
