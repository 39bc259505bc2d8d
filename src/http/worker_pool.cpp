/*
 * Runs posted tasks on detached threads that share one mutex-guarded State. post queues a task,
 * then wakes an idle worker or starts a thread if the bound allows. run takes tasks in order,
 * releasing the lock around each, and otherwise waits. stop clears the queue and waits only for
 * idle workers.
 */
#include "http/worker_pool.h"

#include <thread>
#include <utility>

namespace nodeharbor {

WorkerPool::WorkerPool(WorkerPoolLimits limits) : st_(std::make_shared<State>()) {
  if (limits.core < 0) limits.core = 0;
  if (limits.max < 1) limits.max = 1;
  // Applied after max is raised to at least 1, so core 5 with max 0 ends as 1 and 1.
  if (limits.core > limits.max) limits.core = limits.max;
  st_->limits = limits;
}

void WorkerPool::post(std::function<void()> task) {
  MutexLock l(st_->mu);
  if (st_->stopping) return;
  st_->tasks.push_back(std::move(task));
  // Idle workers outnumbering the waiting tasks take this one.
  if (st_->idle >= static_cast<int>(st_->tasks.size())) {
    st_->cv.notifyOne();
    return;
  }
  // At the bound the task stays queued until a busy worker returns to the loop.
  if (st_->live >= st_->limits.max) return;
  ++st_->live;
  std::thread([st = st_] { run(st); }).detach();
}

void WorkerPool::stop() {
  MutexLock l(st_->mu);
  st_->stopping = true;
  st_->tasks.clear();
  st_->cv.notifyAll();
  while (st_->idle > 0) st_->ended.wait(st_->mu);
}

int WorkerPool::threads() const {
  MutexLock l(st_->mu);
  return st_->live;
}

void WorkerPool::run(const std::shared_ptr<State>& st) {
  st->mu.lock();
  for (;;) {
    if (!st->tasks.empty()) {
      auto task = std::move(st->tasks.front());
      st->tasks.pop_front();
      st->mu.unlock();
      task();
      task = nullptr;  // its captures go before the lock is taken again
      st->mu.lock();
      continue;
    }
    if (st->stopping) break;
    ++st->idle;
    const bool woken = st->cv.waitFor(st->mu, st->limits.idle);
    --st->idle;
    if (!woken && st->tasks.empty() && st->live > st->limits.core) break;
  }
  --st->live;
  st->ended.notifyAll();
  st->mu.unlock();
}

}  // namespace nodeharbor
