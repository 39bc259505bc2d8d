#include "http/worker_pool.h"

#include <utility>

namespace nodeharbor {

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> l(m_);
  tasks_.push_back(std::move(task));
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::join() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      l.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(l);
    --idle_;
  }
}

}  // namespace nodeharbor
