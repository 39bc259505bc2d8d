// Console control events (Ctrl+C, Ctrl+Break, console close, log-off,
// shut-down) turned into wake-ups of the entry.
#include <atomic>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

struct SignalWaiter::Impl {
  win::UniqueHandle control;  // auto-reset: set by the console handler
  win::UniqueHandle woken;    // manual-reset: stays set after wake()
  std::atomic<DWORD> lastEvent{CTRL_C_EVENT};
};

namespace {

// The console handler gets no context argument, so the one active waiter is
// found here.
std::atomic<SignalWaiter::Impl*>& activeWaiter() {
  static std::atomic<SignalWaiter::Impl*> active{nullptr};
  return active;
}

BOOL WINAPI onConsoleControl(DWORD event) {
  SignalWaiter::Impl* waiter = activeWaiter().load();
  if (!waiter) return FALSE;
  waiter->lastEvent.store(event);
  ::SetEvent(waiter->control.get());
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this returns; holding on gives
    // the normal shutdown its time (the system still ends it after its own
    // grace period).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::create() {
  auto impl = std::make_unique<Impl>();
  impl->control.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  impl->woken.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->control.valid() || !impl->woken.valid()) return fail("CreateEvent: " + win::lastErrorText());
  activeWaiter().store(impl.get());
  if (!::SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    activeWaiter().store(nullptr);
    return fail("SetConsoleCtrlHandler: " + win::lastErrorText());
  }
  return std::make_unique<SignalWaiter>(std::move(impl));
}

SignalWaiter::SignalWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWaiter::~SignalWaiter() {
  ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
  activeWaiter().store(nullptr);
}

WakeReason SignalWaiter::wait() {
  HANDLE handles[2] = {impl_->woken.get(), impl_->control.get()};
  for (;;) {
    DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return WakeReason::Woken;
    if (r == WAIT_OBJECT_0 + 1) {
      DWORD event = impl_->lastEvent.load();
      return (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? WakeReason::Interrupt
                                                                  : WakeReason::Terminate;
    }
    if (r == WAIT_FAILED) return WakeReason::Woken;  // the handles are gone: nothing left to wait for
  }
}

void SignalWaiter::wake() { ::SetEvent(impl_->woken.get()); }

}  // namespace nodeharbor::platform
