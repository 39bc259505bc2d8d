// The job on POSIX: the process groups of its members, killed when it closes.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/posix/process_impl.h"

namespace nodeharbor::platform {

struct Job::Impl {
  std::mutex mu;
  // Weak: a member's state ends with its Process; a collected member is
  // skipped, since its group id may belong to someone else by then.
  std::vector<std::weak_ptr<Process::Impl>> members;
};

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Job::~Job() {
  std::lock_guard lock(impl_->mu);
  for (auto& weak : impl_->members) {
    auto member = weak.lock();
    if (!member) continue;
    std::lock_guard memberLock(member->mu);
    if (!member->reaped) ::kill(-member->pid, SIGKILL);
  }
}

std::unique_ptr<Job> createJob() { return std::make_unique<Job>(std::make_unique<Job::Impl>()); }

void assignJob(Job* job, const Process& process) {
  if (!job || !process.valid()) return;
  const auto& member = process.impl();
  {
    std::lock_guard memberLock(member->mu);
    if (member->reaped) return;
    member->inJob = true;
  }
  auto& impl = job->impl();
  std::lock_guard lock(impl.mu);
  // Members come and go for as long as the program runs (core restarts).
  std::erase_if(impl.members, [](const auto& w) { return w.expired(); });
  impl.members.push_back(member);
}

void closeJob(std::unique_ptr<Job> job) { job.reset(); }

}  // namespace nodeharbor::platform
