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

}  // namespace nodeharbor::platform
