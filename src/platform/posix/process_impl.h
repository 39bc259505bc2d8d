#pragma once
// State of one started child, shared by the Process that owns it and the Job
// that may kill it.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/fd.h"

namespace nodeharbor::platform {

struct Process::Impl {
  pid_t pid = -1;

  // Guards reaped, status, inJob and waiting. Killing and collecting the
  // exit both happen under it, so a signal never reaches a process id that
  // has been released for reuse.
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  bool inJob = false;

  // One waiter at a time has the turn (waiting): it polls, reads the
  // capture pipe and collects the exit; pidfd and capture are its alone.
  bool waiting = false;
  std::condition_variable turn;
  posix::UniqueFd pidfd;    // readable once the child has exited; invalid where unsupported
  posix::UniqueFd capture;  // read end of the output pipe, non-blocking

  std::mutex outputMu;  // guards output
  std::string output;
  std::size_t captureLimit = 0;
};

}  // namespace nodeharbor::platform
