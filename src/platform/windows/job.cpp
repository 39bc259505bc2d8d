// The job object: every member is killed when its last handle closes, which
// the system also does when the program crashes.
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

struct Job::Impl {
  win::UniqueHandle handle;
};

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Job::~Job() = default;  // closing the handle ends every member

std::unique_ptr<Job> createJob() {
  win::UniqueHandle handle(::CreateJobObjectW(nullptr, nullptr));
  if (!handle.valid()) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(handle.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return nullptr;
  }
  auto impl = std::make_unique<Job::Impl>();
  impl->handle = std::move(handle);
  return std::make_unique<Job>(std::move(impl));
}

void assignJob(Job* job, const Process& process) {
  if (!job || !process.valid()) return;
  win::UniqueHandle target(
      ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(process.pid())));
  if (!target.valid()) return;
  ::AssignProcessToJobObject(job->impl().handle.get(), target.get());
}

void closeJob(std::unique_ptr<Job> job) { job.reset(); }

}  // namespace nodeharbor::platform
