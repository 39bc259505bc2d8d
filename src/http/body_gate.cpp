#include "http/body_gate.h"

#include "platform/limits.h"

namespace nodeharbor {

std::shared_ptr<const void> BodyGate::enter() {
  {
    MutexLock l(mu_);
    if (held_ >= places_) {
      if (waiting_ >= waitingLimit_) return nullptr;
      ++waiting_;
      while (held_ >= places_) freed_.wait(mu_);
      --waiting_;
    }
    ++held_;
  }
  // The place is given back by whichever thread drops its last copy.
  auto self = shared_from_this();
  return std::shared_ptr<const void>(self.get(), [self](const void*) { self->leave(); });
}

void BodyGate::leave() {
  // What the request just served freed goes back to the system before the
  // next one starts, so that their peaks do not add up.
  platform::releaseFreeMemory();
  {
    MutexLock l(mu_);
    --held_;
  }
  freed_.notifyOne();
}

}  // namespace nodeharbor
