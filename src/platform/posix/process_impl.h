#pragma once
// State of one started child, shared by the Process that owns it and the Job
// that may kill it.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/wait_turn.h"

namespace nodeharbor::platform {

// WaitTurn's mutex also guards inJob: killing and collecting the exit both
// happen under it, so a signal never reaches a process id that has been
// released for reuse. The waiter with the turn owns pidfd and capture.
struct Process::Impl : WaitTurn {
  pid_t pid = -1;
  bool inJob = false;
  posix::UniqueFd pidfd;    // readable once the child has exited; invalid where unsupported
  posix::UniqueFd capture;  // read end of the output pipe, non-blocking

  std::mutex outputMu;  // guards output
  std::string output;
  std::size_t captureLimit = 0;
};

}  // namespace nodeharbor::platform
