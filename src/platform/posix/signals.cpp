// SIGINT/SIGTERM read through a signalfd, a wake-up through an eventfd.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/fd.h"

namespace nodeharbor::platform {

struct SignalWaiter::Impl {
  sigset_t previous;
  posix::UniqueFd signals;
  posix::UniqueFd woken;
};

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::create() {
  auto impl = std::make_unique<Impl>();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, &impl->previous); e != 0) {
    return fail(std::string("pthread_sigmask: ") + std::strerror(e));
  }
  impl->signals = posix::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!impl->signals.valid()) {
    int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
    return fail(std::string("signalfd: ") + std::strerror(e));
  }
  impl->woken = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->woken.valid()) {
    int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
    return fail(std::string("eventfd: ") + std::strerror(e));
  }
  return std::make_unique<SignalWaiter>(std::move(impl));
}

SignalWaiter::SignalWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWaiter::~SignalWaiter() {
  // Signals that arrived but were never waited for are dropped rather than
  // let through with their default action once unblocked.
  signalfd_siginfo info;
  while (::read(impl_->signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

WakeReason SignalWaiter::wait() {
  for (;;) {
    pollfd fds[2] = {{impl_->woken.get(), POLLIN, 0}, {impl_->signals.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) continue;  // EINTR; the other poll errors cannot happen with two valid fds
    // The wake-up is not consumed: it answers every later wait too.
    if (fds[0].revents != 0) return WakeReason::Woken;
    signalfd_siginfo info;
    if (::read(impl_->signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return info.ssi_signo == SIGINT ? WakeReason::Interrupt : WakeReason::Terminate;
    }
  }
}

void SignalWaiter::wake() {
  std::uint64_t one = 1;
  while (::write(impl_->woken.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace nodeharbor::platform
