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

// Caps the allocator's per-thread heaps at a few: the panel's handler threads
// each freeing what another allocated otherwise leave memory stranded in
// heaps of their own after every large import.
void limitHeapArenas();

// Hands the allocator's free memory back to the system; called after work
// that allocated and freed a lot (a settings load, an import, a refresh).
void releaseFreeMemory();

}  // namespace nodeharbor::platform
