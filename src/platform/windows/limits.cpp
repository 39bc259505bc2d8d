#include "platform/limits.h"

namespace nodeharbor::platform {

// Windows sockets and handles have no per-process limit of this kind.
long raiseOpenFileLimit() { return 1L << 20; }

long openFileLimit() { return 1L << 20; }

// The process heap returns and shares its free memory by itself.
void tuneAllocator() {}

void releaseFreeMemory() {}

}  // namespace nodeharbor::platform
