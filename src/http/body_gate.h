#pragma once
// Requests with large bodies, served a few at a time (private to http/). A
// body of several MiB costs a few times its size while it is decoded and
// imported; with the worker pool's sixty-four threads all doing that at
// once the program would hold gigabytes. Admission takes a place before the
// body is read, so the bodies that wait stay with their senders.
#include <cstddef>
#include <memory>

#include "util/mutex.h"

namespace nodeharbor {

class BodyGate : public std::enable_shared_from_this<BodyGate> {
 public:
  // At most `places` holders at once and `waiting` callers waiting for one.
  BodyGate(size_t places, size_t waiting) : places_(places), waitingLimit_(waiting) {}

  // Waits for a place and returns it: held until the last copy goes, which
  // hands the allocator's free memory back to the system. Nothing (at once)
  // when as many callers as allowed are already waiting.
  std::shared_ptr<const void> enter() EXCLUDES(mu_);

 private:
  void leave() EXCLUDES(mu_);

  const size_t places_, waitingLimit_;
  Mutex mu_;
  CondVar freed_;
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace nodeharbor
