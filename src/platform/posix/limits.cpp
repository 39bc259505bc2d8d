/*
 * Raises the soft open-file limit to the hard one, reports it as a bounded long, and tunes or
 * trims malloc under glibc; elsewhere the two allocator functions do nothing.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nodeharbor::platform {

namespace {

constexpr long kUnlimited = 1L << 20;

// Compares before casting, so 1024 stays 1024 while RLIM_INFINITY or 2000000 becomes 1048576.
long softOf(const rlimit& rl) {
  return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(kUnlimited)
             ? kUnlimited
             : static_cast<long>(rl.rlim_cur);
}

}  // namespace

// An unreadable limit gives 0 here, but kUnlimited in openFileLimit.
long raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // If the raise is refused, rl keeps the limit as read.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return softOf(rl);
}

long openFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return kUnlimited;
  return softOf(rl);
}

void tuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace nodeharbor::platform
