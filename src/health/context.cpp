// The deadline and cancellation of one check, and the loopback socket
// helpers of the temporary core.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "health/probe.h"

namespace nodeharbor {

CheckContext::CheckContext(SteadyClock::duration timeout) : deadline_(SteadyClock::now() + timeout) {}

CheckContext::State CheckContext::state() {
  std::unique_lock<std::mutex> l(mu_);
  if (state_ == State::Active && SteadyClock::now() >= deadline_) end(State::Expired, l);
  return state_;
}

void CheckContext::cancel() {
  std::unique_lock<std::mutex> l(mu_);
  if (state_ == State::Active) end(State::Cancelled, l);
}

bool CheckContext::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  const auto until = std::min(SteadyClock::now() + limit, deadline_);
  cv_.wait_until(l, until, [&] { return state_ != State::Active; });
  if (state_ == State::Active && SteadyClock::now() >= deadline_) end(State::Expired, l);
  return state_ != State::Active;
}

std::string CheckContext::errorText() {
  switch (state()) {
    case State::Cancelled:
      return kCheckCancelled;
    case State::Expired:
      return kCheckDeadline;
    default:
      return {};
  }
}

void CheckContext::end(State s, std::unique_lock<std::mutex>& lock) {
  state_ = s;
  lock.unlock();
  cv_.notify_all();
  std::lock_guard<std::mutex> h(hooksMu_);
  for (auto& fn : hooks_) {
    if (fn) fn();
  }
  lock.lock();
}

CheckContext::Hook::Hook(CheckContext& ctx, std::function<void()> fn) : ctx_(ctx) {
  // Under hooksMu_, so that end() either runs this hook later or has set
  // the state already: exactly one of the two runs fn.
  std::lock_guard<std::mutex> h(ctx_.hooksMu_);
  bool ended;
  {
    std::lock_guard<std::mutex> l(ctx_.mu_);
    ended = ctx_.state_ != State::Active || SteadyClock::now() >= ctx_.deadline_;
  }
  if (ended) {
    fn();
    it_ = ctx_.hooks_.insert(ctx_.hooks_.end(), nullptr);
  } else {
    it_ = ctx_.hooks_.insert(ctx_.hooks_.end(), std::move(fn));
  }
}

CheckContext::Hook::~Hook() {
  std::lock_guard<std::mutex> h(ctx_.hooksMu_);
  ctx_.hooks_.erase(it_);
}

}  // namespace nodeharbor
