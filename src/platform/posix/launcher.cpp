// Starting children with fork/exec. Everything the child needs (argument and
// environment arrays, descriptors) is prepared before the fork, because
// between fork and exec a child of a multi-threaded program may only make
// async-signal-safe calls. An exec failure travels back through a pipe that
// the successful exec closes (O_CLOEXEC), so start reports the real reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "platform/environment.h"
#include "platform/posix/process_impl.h"
#include "util/fs.h"

extern char** environ;

namespace nodeharbor::platform {
namespace {

using posix::UniqueFd;

// What went wrong in the child before or at exec.
enum class Stage : int { Setup, Chdir, Exec, DetachedPid };

struct ChildReport {
  Stage stage;
  int value;  // errno, or the process id for DetachedPid
};

// Everything the child uses, ready before the fork.
struct SpawnPlan {
  std::string path;     // what is executed
  std::string display;  // the path as the caller gave it, for messages
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
  std::string workDir;
  UniqueFd null, file, pipeWrite;  // the parent's copies, closed after the start
  int in = -1, out = -1, err = -1;
  UniqueFd captureRead;
  std::size_t captureLimit = 0;
};

std::string errnoText(int e) { return std::strerror(e); }

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

// Descriptors 0-2 are about to be replaced in the child, so the ones it
// copies from must lie above them.
Result<UniqueFd> aboveStdio(int fd, const char* what) {
  if (fd < 0) return fail(std::string(what) + ": " + errnoText(errno));
  if (fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) return fail(std::string(what) + ": " + errnoText(e));
  return UniqueFd(moved);
}

std::vector<char*> pointers(std::vector<std::string>& store) {
  std::vector<char*> out;
  out.reserve(store.size() + 1);
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<SpawnPlan> prepare(const StartOptions& o) {
  SpawnPlan plan;
  plan.display = o.path;
  if (o.path.find('/') == std::string::npos) {
    auto found = findExecutable(o.path);
    if (!found) return fail(found.error());
    plan.path = std::move(*found);
  } else {
    plan.path = o.path;
  }
  plan.argStore.reserve(o.args.size() + 1);
  plan.argStore.push_back(o.path);
  plan.argStore.insert(plan.argStore.end(), o.args.begin(), o.args.end());
  plan.argv = pointers(plan.argStore);
  plan.envStore = detail::mergeEnvironment(currentEnvironment(), o.env, false);
  plan.envp = pointers(plan.envStore);
  plan.workDir = o.workDir;

  auto null = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null");
  if (!null) return fail(null.error());
  plan.null = std::move(*null);
  plan.in = plan.out = plan.err = plan.null.get();

  switch (o.output) {
    case Output::Discard:
      break;
    case Output::AppendToFile: {
      auto opened = posix::openAppend(o.outputPath);
      if (!opened) return fail(opened.error());
      auto file = aboveStdio(opened->release(), "open");
      if (!file) return fail(file.error());
      plan.file = std::move(*file);
      plan.out = plan.err = plan.file.get();
      break;
    }
    case Output::Capture:
    case Output::CaptureStdout: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
      UniqueFd readEnd(fds[0]);
      auto writeEnd = aboveStdio(fds[1], "pipe");
      if (!writeEnd) return fail(writeEnd.error());
      ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
      plan.captureRead = std::move(readEnd);
      plan.pipeWrite = std::move(*writeEnd);
      plan.out = plan.pipeWrite.get();
      if (o.output == Output::Capture) plan.err = plan.pipeWrite.get();
      plan.captureLimit = o.captureLimit;
      break;
    }
  }
  return plan;
}

[[noreturn]] void reportAndExit(int fd, Stage stage, int value) {
  ChildReport r{stage, value};
  ssize_t w;
  do {
    w = ::write(fd, &r, sizeof r);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

bool placeStdio(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  int r;
  do {
    r = ::dup2(from, to);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void execChild(const SpawnPlan& plan, int reportFd, pid_t parent, bool attached) {
  if (attached) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(reportFd, Stage::Setup, errno);
    // The program died between fork and prctl: the signal will never come.
    if (::getppid() != parent) ::_exit(127);
  }
  // Dispositions and the blocked mask survive exec; a child must start clean
  // (the program blocks SIGINT/SIGTERM in every thread and may ignore SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!placeStdio(plan.in, 0) || !placeStdio(plan.out, 1) || !placeStdio(plan.err, 2)) {
    reportAndExit(reportFd, Stage::Setup, errno);
  }
  if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) {
    reportAndExit(reportFd, Stage::Chdir, errno);
  }
  // Only the three standard descriptors are inherited, whatever other
  // threads opened without O_CLOEXEC.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  reportAndExit(reportFd, Stage::Exec, errno);
}

Error childError(const SpawnPlan& plan, const ChildReport& r) {
  switch (r.stage) {
    case Stage::Chdir:
      return Error(osError("chdir", plan.workDir, r.value));
    default:
      return Error(osError("fork/exec", plan.display, r.value));
  }
}

// Blocks every signal in the calling thread while it lives, so that no
// handler of the program can run in the child before exec resets them.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Reads the child's reports until the pipe closes (exec succeeded or every
// writer is gone). Returns the number of reports read into out.
int readReports(int fd, ChildReport* out, int max) {
  int count = 0;
  for (;;) {
    ChildReport r;
    ssize_t n = ::read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) return count;
    if (count < max) out[count++] = r;
  }
}

Result<pid_t> spawnAttached(const SpawnPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(osError("fork/exec", plan.display, errno));
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  pid_t parent = ::getpid();
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) execChild(plan, reportWrite.get(), parent, true);
  }
  if (pid < 0) return fail(osError("fork/exec", plan.display, errno));
  // Also set by the child; doing it here too closes the window in which a
  // kill of the group would miss it.
  ::setpgid(pid, pid);
  reportWrite.reset();
  ChildReport r;
  if (readReports(reportRead.get(), &r, 1) == 0) return pid;
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return fail(childError(plan, r));
}

struct Request {
  const SpawnPlan* plan;
  std::promise<Result<pid_t>> result;
};

}  // namespace

struct Launcher::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request*> queue;
  bool stopping = false;
  std::thread spawner;

  void loop() {
    // Signals belong to the program's other threads; this one only forks.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Request* req = queue.front();
      queue.pop_front();
      lock.unlock();
      req->result.set_value(spawnAttached(*req->plan));
      lock.lock();
    }
  }
};

Launcher::Launcher() : impl_(std::make_unique<Impl>()) {
  impl_->spawner = std::thread([impl = impl_.get()] { impl->loop(); });
}

Launcher::~Launcher() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->spawner.join();
}

Result<Process> Launcher::start(const StartOptions& options) {
  auto plan = prepare(options);
  if (!plan) return fail(plan.error());
  Request req{&*plan, {}};
  auto future = req.result.get_future();
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(&req);
  }
  impl_->cv.notify_all();
  auto pid = future.get();
  if (!pid) return fail(pid.error());

  auto state = std::make_shared<Process::Impl>();
  state->pid = *pid;
  // Without pidfd (old kernels) waits fall back to polling.
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  state->capture = std::move(plan->captureRead);
  state->captureLimit = plan->captureLimit;
  Process child(std::move(state));
  if (options.job) assignJob(options.job, child);
  return child;
}

Result<ProcessId> startDetached(const StartOptions& options) {
  if (options.output == Output::Capture || options.output == Output::CaptureStdout) {
    return fail("start: the output of a detached process cannot be captured");
  }
  if (options.job) return fail("start: a detached process cannot be in a job");
  auto plan = prepare(options);
  if (!plan) return fail(plan.error());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(osError("fork/exec", plan->display, errno));
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  pid_t middle;
  {
    SignalsBlocked blocked;
    middle = ::fork();
    if (middle == 0) {
      // The middle process starts a new session and leaves at once, so the
      // grandchild belongs to init (no zombie here, no parent-death signal)
      // and to no terminal of ours.
      ::setsid();
      pid_t grandchild = ::_Fork();
      if (grandchild == 0) execChild(*plan, reportWrite.get(), 0, false);
      if (grandchild < 0) reportAndExit(reportWrite.get(), Stage::Setup, errno);
      ChildReport r{Stage::DetachedPid, grandchild};
      ssize_t w;
      do {
        w = ::write(reportWrite.get(), &r, sizeof r);
      } while (w < 0 && errno == EINTR);
      ::_exit(0);
    }
  }
  if (middle < 0) return fail(osError("fork/exec", plan->display, errno));
  reportWrite.reset();
  ChildReport reports[2];
  int n = readReports(reportRead.get(), reports, 2);
  int st;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  for (int i = 0; i < n; ++i) {
    if (reports[i].stage != Stage::DetachedPid) return fail(childError(*plan, reports[i]));
    pid = reports[i].value;
  }
  if (pid < 0) return fail(osError("fork/exec", plan->display, ECHILD));
  return static_cast<ProcessId>(pid);
}

Result<std::string> findExecutable(const std::string& name) {
  // 0 when p is an executable file, else the reason.
  auto check = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
    return 0;
  };
  if (name.find('/') != std::string::npos) {
    int e = check(name);
    if (e == 0) return name;
    return fail("exec: \"" + name + "\": " + errnoText(e));
  }
  if (!name.empty()) {
    const char* pathEnv = ::getenv("PATH");
    std::string_view dirs = pathEnv ? pathEnv : "";
    for (;;) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = joinPath(dir.empty() ? std::string_view(".") : dir, name);
      if (check(candidate) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace nodeharbor::platform
