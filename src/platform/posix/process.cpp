// A started child: waiting (with the capture pipe read meanwhile), killing
// its process group, and the text of its exit.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/process_impl.h"

namespace nodeharbor::platform {
namespace {

using Clock = WaitClock;

// Output read after the child exited is bounded, so that a grandchild that
// keeps the pipe open and writes on cannot hold the waiter forever.
constexpr int kDrainReadsAfterExit = 64;

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

void appendTail(Process::Impl& p, const char* data, std::size_t n) {
  std::lock_guard lock(p.outputMu);
  p.output.append(data, n);
  // Trim in large steps so that keeping the tail stays linear.
  if (p.captureLimit > 0 && p.output.size() > 2 * p.captureLimit) {
    p.output.erase(0, p.output.size() - p.captureLimit);
  }
}

// Reads what the capture pipe holds now (at most maxReads chunks); closes it
// at end of file. Caller has the waiter's turn.
void drainCapture(Process::Impl& p, int maxReads) {
  char buf[65536];
  for (int i = 0; p.capture.valid() && (maxReads < 0 || i < maxReads); ++i) {
    ssize_t n = ::read(p.capture.get(), buf, sizeof buf);
    if (n > 0) {
      appendTail(p, buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      p.capture.reset();  // end of file, or an error that reading again won't fix
    }
  }
}

// Whether the child has exited, without collecting it (used where pidfd is
// unavailable).
bool exitedWithoutCollecting(const Process::Impl& p) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // let the collecting waitpid report the failure
  }
  return info.si_pid == p.pid;
}

// Collects the exited child. Caller has the waiter's turn; the child has exited.
void collect(Process::Impl& p) {
  std::lock_guard lock(p.mu);
  if (p.reaped) return;
  // While the zombie still holds the group id it cannot be reused, so this
  // reaches only what the member left behind in its group.
  if (p.inJob) ::kill(-p.pid, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(p.pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r < 0) {
    s.error = std::string("wait: ") + std::strerror(errno);
  } else if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  p.status = std::move(s);
  p.reaped = true;
  p.pidfd.reset();
}

std::optional<ExitStatus> waitUntil(Process::Impl& p, std::optional<Clock::time_point> deadline) {
  return waitForExit(p, deadline, [&p](std::optional<Clock::time_point> until) {
    bool exited = !p.pidfd.valid() && exitedWithoutCollecting(p);
    if (!exited) {
      pollfd fds[2];
      nfds_t n = 0;
      int pidIndex = -1, captureIndex = -1;
      if (p.pidfd.valid()) {
        pidIndex = static_cast<int>(n);
        fds[n++] = {p.pidfd.get(), POLLIN, 0};
      }
      if (p.capture.valid()) {
        captureIndex = static_cast<int>(n);
        fds[n++] = {p.capture.get(), POLLIN, 0};
      }
      // Without a pidfd the exit is noticed by polling.
      const int timeout = static_cast<int>(blockMillis(until, p.pidfd.valid() ? -1 : 10));
      int r = ::poll(n > 0 ? fds : nullptr, n, timeout);
      if (r > 0) {
        if (captureIndex >= 0 && fds[captureIndex].revents != 0) drainCapture(p, 16);
        if (pidIndex >= 0 && fds[pidIndex].revents != 0) exited = true;
      }
      if (!exited && !p.pidfd.valid()) exited = exitedWithoutCollecting(p);
    }
    if (!exited) return false;
    drainCapture(p, kDrainReadsAfterExit);
    p.capture.reset();
    collect(p);
    return true;
  });
}

}  // namespace

std::string ExitStatus::text() const {
  if (!error.empty()) return error;
  if (signal != 0) {
    const char* name = signalName(signal);
    return name ? std::string("signal: ") + name : "signal " + std::to_string(signal);
  }
  return "exit status " + std::to_string(code);
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (!impl_) return;
  if (!exitStatus()) {
    (void)kill();
    wait();
  }
  impl_.reset();
}

ProcessId Process::pid() const { return impl_ ? impl_->pid : -1; }

Status Process::kill() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return {};
  if (::kill(-impl_->pid, SIGKILL) == 0) return {};
  int e = errno;
  // Not (yet) a group of its own: the child itself still must go.
  if (e == ESRCH && ::kill(impl_->pid, SIGKILL) == 0) return {};
  return fail(std::string("kill: ") + std::strerror(e));
}

ExitStatus Process::wait() {
  if (!impl_) return ExitStatus{-1, 0, "wait: process not started"};
  return *waitUntil(*impl_, std::nullopt);
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds limit) {
  if (!impl_) return ExitStatus{-1, 0, "wait: process not started"};
  return waitUntil(*impl_, Clock::now() + limit);
}

std::optional<ExitStatus> Process::exitStatus() const {
  if (!impl_) return std::nullopt;
  return impl_->collected();
}

std::string Process::takeOutput() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->outputMu);
  std::string out = std::move(impl_->output);
  impl_->output.clear();
  if (impl_->captureLimit > 0 && out.size() > impl_->captureLimit) {
    out.erase(0, out.size() - impl_->captureLimit);
  }
  return out;
}

}  // namespace nodeharbor::platform
