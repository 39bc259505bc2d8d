// What the self-update needs from Linux: the edition's file names, the
// running executable, a watch on the old process that a reused id cannot
// fool (pidfd, Linux 5.3), and systemd's notification socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace nodeharbor::platform {

const EditionNames& editionNames() {
#if defined(__aarch64__)
  static const EditionNames names{"nodeharbor-update-linux-arm64.zip", "nodeharbor", "linux-arm64",
                                  "update-helper"};
#else
  static const EditionNames names{"nodeharbor-update-linux-amd64.zip", "nodeharbor", "linux-amd64",
                                  "update-helper"};
#endif
  return names;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink writes no terminator, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

ProcessId currentProcessId() { return static_cast<ProcessId>(::getpid()); }

struct ProcessWatch::Impl {
  posix::UniqueFd pidfd;
};

Result<ProcessWatch> ProcessWatch::open(ProcessId pid) {
  // Checked first because an id above INT_MAX would change in the cast to pid_t; the text is the
  // one a vanished process gives.
  if (pid <= 0 || pid > INT_MAX)
    return fail("pidfd_open " + std::to_string(pid) + ": " + std::strerror(ESRCH));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return fail("pidfd_open " + std::to_string(pid) + ": " + std::strerror(errno));
  auto impl = std::make_unique<Impl>();
  impl->pidfd.reset(fd);
  return ProcessWatch(std::move(impl));
}

ProcessWatch::ProcessWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from watch holds no Impl, so waitExit and kill must not be called on it.
ProcessWatch::ProcessWatch(ProcessWatch&&) noexcept = default;
ProcessWatch& ProcessWatch::operator=(ProcessWatch&&) noexcept = default;
ProcessWatch::~ProcessWatch() = default;

// Gives true once the process has exited, false on timeout or a poll error; a zero limit checks
// without blocking.
bool ProcessWatch::waitExit(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms; rounding down would make it 0 and give up before
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{impl_->pidfd.get(), POLLIN, 0};
    // poll takes an int, so a longer wait is cut to INT_MAX milliseconds and the loop resumes it,
    // as it does after EINTR.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && left == 0) return false;
  }
}

Status ProcessWatch::kill() {
  // ESRCH means the process is already gone, which is the wanted result.
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH)
    return {};
  return fail(std::string("kill: ") + std::strerror(errno));
}

// False means NOTIFY_SOCKET is unset or empty and nothing was sent; true means the datagram was
// sent, not that it was acted on.
Result<bool> notifyServiceManager(std::string_view state) {
  auto socketPath = environmentVariable("NOTIFY_SOCKET");
  if (!socketPath || socketPath->empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = *socketPath;
  // "@name" is an address in the abstract namespace.
  if (path.front() == '@') path.front() = '\0';
  // An equal length is refused too, which leaves a zero from addr{} behind the longest path. The
  // message uses socketPath because path may now begin with a zero byte.
  if (path.size() >= sizeof addr.sun_path) return fail("notify " + *socketPath + ": address too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(std::string("socket: ") + std::strerror(errno));
  // Every byte within the length counts in an abstract name, so only the used part is passed:
  // "@abc" gives 2 + 4 = 6, where the size of addr would name another socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               len) < 0) {
    return fail("notify " + *socketPath + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace nodeharbor::platform
