#pragma once
// Per-process resource limits.

namespace nodeharbor::platform {

// Raises the soft limit of open files to the hard limit, so that a flood of
// connections does not starve the data files first. Returns the soft limit
// now in force.
long raiseOpenFileLimit();

// The soft limit of open files (descriptors, sockets included); where the
// system has none that matters, a large number.
long openFileLimit();

// Keeps the allocator from holding on to memory: at most two heaps (the
// panel's handler threads would otherwise each strand memory in a heap of
// their own after every large import), and blocks of a few MiB (file texts,
// downloads) mapped on their own and returned when freed, instead of the
// allocator raising its thresholds after the first such block and keeping
// tens of MiB at the top of its heaps.
void tuneAllocator();

// Hands the allocator's free memory back to the system; called after work
// that allocated and freed a lot (a settings load, an import, a refresh).
void releaseFreeMemory();

}  // namespace nodeharbor::platform
