/*
 * Runs a program through posix_spawn with its output sent to files in a temporary directory, and
 * learns of its exit by polling. The constructor builds the argument and environment texts first,
 * because the spawn call takes raw pointers into them. After that status_ steers the rest: reap
 * fills it once, and no later call touches the process id, since the system may reuse a reaped
 * one.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nodeharbor::test {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The program's outside services default to public addresses; a child that
// is not told otherwise reaches a closed loopback port instead, so that no
// test leaves the machine.
constexpr const char* kLoopbackServices[] = {
    "NODEHARBOR_HEALTH_URLS=http://127.0.0.1:1/generate_204",
    "NODEHARBOR_GITHUB_API=http://127.0.0.1:1",
    "NODEHARBOR_RELEASE_BASE=http://127.0.0.1:1",
};

std::vector<std::string> childEnvironment(const std::vector<std::string>& env) {
  std::set<std::string> given;
  for (const auto& e : env) given.insert(nameOf(e));
  std::vector<std::string> out;
  // Inherited PATH=/bin with PATH=/x in env yields only PATH=/x; keeping both would leave the
  // choice to the child's lookup.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = nameOf(entry);
    if (name.rfind("TESTCORE_", 0) == 0 || given.count(name)) continue;
    out.push_back(entry);
  }
  // A value set by the test (here or in its own environment) wins.
  std::set<std::string> present = given;
  for (const auto& e : out) present.insert(nameOf(e));
  for (const char* service : kLoopbackServices)
    if (!present.count(nameOf(service))) out.push_back(service);
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// The result borrows from texts, which must outlive it and stay unresized; the closing null marks
// the end for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, Streams streams)
    : outPath_(files_ / "out"), errPath_(streams == Streams::Merged ? outPath_ : files_ / "err") {
  std::vector<std::string> argText{path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<std::string> envText = childEnvironment(env);
  std::vector<char*> argv = pointers(argText), envp = pointers(envText);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (streams == Streams::Merged) {
    // Duplicating descriptor 1 gives both streams one file offset, so their writes follow each
    // other; a second open would start at 0 and overwrite. The open of 1 must come first.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The test program may block signals in its threads; the child starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("start " + path + ": " + std::strerror(rc));
}

Child::~Child() {
  // The blocking wait after the kill leaves no zombie and ends the writer before files_ is
  // removed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::reap() {
  if (status_) return true;
  int st = 0;
  // Zero means still running and -1 an error; both count as not reaped.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = st;
  return true;
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

bool Child::running() { return !reap(); }

Finished Child::wait(std::chrono::milliseconds limit) {
  Finished f;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The exit is checked before the deadline, so a zero limit still reports a child that has ended.
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      f.exitCode = -2;
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On Linux a raw status of 768 decodes to exit code 3; a kill by signal 9 leaves exitCode at -1
  // and sets signal to 9.
  if (WIFEXITED(*status_)) f.exitCode = WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) f.signal = WTERMSIG(*status_);
  f.out = out();
  f.err = err();
  return f;
}

std::string Child::out() const { return readText(outPath_); }

std::string Child::err() const { return errPath_ == outPath_ ? std::string() : readText(errPath_); }

Finished runProgram(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, const std::vector<std::string>& env,
                    Child::Streams streams) {
  Child c(path, args, env, streams);
  Finished f = c.wait(limit);
  // A timed-out wait returns no output, so the second one collects what was written before the
  // kill. Its exit code is then replaced by -2 to mark the timeout.
  if (f.exitCode == -2) {
    c.signal(SIGKILL);
    f = c.wait(std::chrono::seconds(5));
    f.exitCode = -2;
  }
  return f;
}

}  // namespace nodeharbor::test
