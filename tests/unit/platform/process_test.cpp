#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "env.h"
#include "platform/platform.h"
#include "processes.h"
#include "status.h"
#include "support.h"
#include "temp_dir.h"
#include "wait.h"

namespace nodeharbor::platform {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(ProcessRun, ExitStatusOfEachEnding) {
  struct Case {
    const char* name;
    const char* script;
    // A child ended by a signal has code -1 and the signal's number; one that exited by itself has
    // signal 0.
    int code;
    int signal;
    const char* text;
  };
  // In the scripts $$ is the shell's own pid, so the shell ends itself by the signal.
  const Case cases[] = {
      {"success", "exit 0", 0, 0, "exit status 0"},
      {"exit_code", "exit 3", 3, 0, "exit status 3"},
      {"high_code", "exit 255", 255, 0, "exit status 255"},
      {"terminated", "kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"killed", "kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  Launcher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = launcher.run(shell(c.script), 10s);
    ASSERT_OK(r);
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
    EXPECT_EQ(r->status.text(), c.text);
    EXPECT_EQ(r->ok(), c.code == 0);
  }
}

TEST(ProcessRun, OutputModes) {
  struct Case {
    const char* name;
    Output output;
    const char* expected;
  };
  // Capture puts both streams into one text in the order of writing; CaptureStdout leaves err out
  // of the result.
  const Case cases[] = {
      {"both_streams_in_order", Output::Capture, "out1\nerr\nout2\n"},
      {"stdout_only", Output::CaptureStdout, "out1\nout2\n"},
      {"discarded", Output::Discard, ""},
  };
  Launcher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = launcher.run(shell("echo out1; echo err >&2; echo out2", c.output), 10s);
    ASSERT_OK(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->output, c.expected);
  }
}

TEST(ProcessRun, OutputLargerThanThePipeIsCollectedWhileWaiting) {
  Launcher launcher;
  // Far more than a pipe holds: a waiter that did not read would hang here.
  auto r = launcher.run(shell("head -c 3000000 /dev/zero | tr '\\0' a"), 60s);
  ASSERT_OK(r);
  EXPECT_FALSE(r->timedOut);
  ASSERT_EQ(r->output.size(), 3000000u);
  // The script turns each zero byte into the letter a, so another character would mean foreign
  // data in the output.
  EXPECT_EQ(r->output.find_first_not_of('a'), std::string::npos);
}

TEST(ProcessRun, CaptureLimitKeepsTheTail) {
  Launcher launcher;
  auto o = shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; printf END");
  o.captureLimit = 16;
  auto r = launcher.run(o, 30s);
  ASSERT_OK(r);
  // Exactly the last 16 bytes, newlines included: 3 + 1 + 8 + 1 + 3. The cut falls inside line998,
  // so the tail need not begin at a line start.
  EXPECT_EQ(r->output, "998\nline1999\nEND");
}

TEST(ProcessRun, TimeLimitKillsTheChildAndKeepsItsOutput) {
  Launcher launcher;
  // The limit has to leave the shell time for its echo, since the test expects that line to
  // survive the kill. With exec the sleep takes over the shell's process, so the signal reported
  // is that of the sleep itself.
  auto r = launcher.run(shell("echo before; exec sleep 30"), 300ms);
  ASSERT_OK(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->output, "before\n");
}

TEST(ProcessStart, OutputAppendedToFile) {
  TempDir dir;
  std::string log = dir / "core.log";
  writeText(log, "old\n");
  Launcher launcher;
  auto o = shell("echo out; echo err >&2", Output::AppendToFile);
  o.outputPath = log;
  // The second run shows that the file is opened for appending each time and not truncated. The
  // result's own output stays empty because the text went to the file.
  for (int i = 0; i < 2; ++i) {
    auto r = launcher.run(o, 10s);
    ASSERT_OK(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->output, "");
  }
  EXPECT_EQ(readText(log), "old\nout\nerr\nout\nerr\n");

  std::string fresh = dir / "fresh.log";
  o.outputPath = fresh;
  ASSERT_TRUE(launcher.run(o, 10s));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A log that did not exist is created for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessStart, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  test::ScopedEnv inherited("NH_TEST_INHERITED", "kept");
  test::ScopedEnv replaced("NH_TEST_REPLACED", "old");
  Launcher launcher;
  // The count from grep must be 1: the new value has to replace the inherited one, not stand
  // beside it as a second entry of the same name.
  auto o = shell(
      "echo \"$NH_TEST_INHERITED $NH_TEST_REPLACED $NH_TEST_ADDED\"; env | grep -c '^NH_TEST_REPLACED='; "
      "pwd -P");
  // Of two values for one name the last wins, so the script prints last and not first.
  o.env = {"NH_TEST_REPLACED=new", "NH_TEST_ADDED=first", "NH_TEST_ADDED=last"};
  o.workDir = dir.path();
  auto r = launcher.run(o, 10s);
  ASSERT_OK(r);
  // The temporary directory may be reached through a link, while pwd -P prints the resolved path.
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r->output, "kept new last\n1\n" + real + "\n");
}

TEST(ProcessStart, FailuresAreErrors) {
  TempDir dir;
  std::string plain = dir / "not-executable";
  writeText(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  // A log name planted as a link or a pipe is never written through.
  const std::string target = dir / "elsewhere.txt", link = dir / "linked.log", pipe = dir / "pipe.log";
  writeText(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string workDir;
    Output output;
    std::string outputPath;
    std::string error;
  };
  const Case cases[] = {
      {"missing_file", "/nonexistent/nh-missing", "", Output::Discard, "",
       "fork/exec /nonexistent/nh-missing: No such file or directory"},
      {"not_executable", plain, "", Output::Discard, "", "fork/exec " + plain + ": Permission denied"},
      {"missing_work_dir", "/bin/true", dir / "gone", Output::Discard, "",
       "chdir " + dir / "gone" + ": No such file or directory"},
      {"not_in_path", "nh-no-such-program", "", Output::Discard, "",
       "exec: \"nh-no-such-program\": executable file not found in $PATH"},
      {"log_unopenable", "/bin/true", "", Output::AppendToFile, dir / "gone/core.log",
       "open " + dir / "gone/core.log" + ": No such file or directory"},
      {"log_is_a_link", "/bin/true", "", Output::AppendToFile, link,
       "open " + link + ": Too many levels of symbolic links"},
      {"log_is_a_pipe", "/bin/true", "", Output::AppendToFile, pipe,
       "open " + pipe + ": No such device or address"},
  };
  Launcher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions o;
    o.path = c.path;
    o.workDir = c.workDir;
    o.output = c.output;
    o.outputPath = c.outputPath;
    auto p = launcher.start(o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
    auto r = launcher.run(o, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(readText(target), "kept\n");
}

TEST(ProcessStart, NameIsLookedUpInPath) {
  Launcher launcher;
  StartOptions o;
  o.path = "sh";
  o.args = {"-c", "echo found"};
  o.output = Output::Capture;
  auto r = launcher.run(o, 10s);
  ASSERT_OK(r);
  EXPECT_EQ(r->output, "found\n");
}

TEST(ProcessStart, KillTakesTheWholeGroup) {
  TempDir dir;
  Launcher launcher;
  // The wait keeps the shell alive beside its background sleep, so the kill has two processes of
  // one group to reach.
  auto p = launcher.start(shell("sleep 60 & echo $! > " + dir / "pid" + "; wait", Output::Discard));
  ASSERT_OK(p);
  pid_t grandchild = pidFromFile(dir / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(processGone(grandchild));
  ASSERT_TRUE(p->kill());
  EXPECT_EQ(p->wait().signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
}

TEST(ProcessStart, WaitersInOtherThreadsSeeTheKill) {
  Launcher launcher;
  auto p = launcher.start(shell("exec sleep 60", Output::Discard));
  ASSERT_OK(p);
  // A limit of 0 ms only asks: it returns empty at once while the child runs.
  EXPECT_FALSE(p->waitFor(0ms));
  EXPECT_FALSE(p->exitStatus());
  ExitStatus seen;
  std::optional<ExitStatus> seenWithLimit;
  std::thread waiter([&] { seen = p->wait(); });
  std::thread limitedWaiter([&] { seenWithLimit = p->waitFor(20s); });
  // Gives both threads time to block in their waits before the kill, so that it has to wake them.
  // A thread that comes late still gets the stored status.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p->kill());
  waiter.join();
  limitedWaiter.join();
  EXPECT_EQ(seen.signal, SIGKILL);
  ASSERT_TRUE(seenWithLimit);
  EXPECT_EQ(seenWithLimit->signal, SIGKILL);
  ASSERT_TRUE(p->exitStatus());
  EXPECT_EQ(p->exitStatus()->signal, SIGKILL);
  // After the exit was collected a kill does nothing.
  EXPECT_TRUE(p->kill());
  EXPECT_EQ(p->wait().signal, SIGKILL);
}

TEST(ProcessStart, DestroyingARunningProcessKillsIt) {
  Launcher launcher;
  pid_t pid;
  {
    auto p = launcher.start(shell("exec sleep 60", Output::Discard));
    ASSERT_OK(p);
    // Copied out because the Process is destroyed at the end of this block and the pid is still
    // needed after it.
    pid = static_cast<pid_t>(p->pid());
  }
  // Killed and collected: not even a zombie remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count as
  // existing, so ESRCH shows that the child was collected too.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessStart, ChildOutlivesTheThreadThatAskedForIt) {
  Launcher launcher;
  // Starts as an error, so the check after the join passes only if the worker stored a running
  // process.
  Result<Process> p = fail("not started");
  std::thread worker([&] { p = launcher.start(shell("exec sleep 60", Output::Discard)); });
  worker.join();
  ASSERT_OK(p);
  // Forked from the worker, the parent-death signal would have killed it
  // already when the worker ended.
  EXPECT_FALSE(p->waitFor(500ms));
}

TEST(ProcessStart, EndOfTheLauncherKillsItsChildren) {
  Process p;
  {
    Launcher launcher;
    auto started = launcher.start(shell("exec sleep 60", Output::Discard));
    ASSERT_OK(started);
    // Moving the Process out lets it outlive the launcher; left inside the block, its own
    // destructor would kill the child and hide what is tested.
    p = std::move(*started);
  }
  auto status = p.waitFor(10s);
  ASSERT_TRUE(status) << "the parent-death signal did not arrive";
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessStart, ChildStartsWithCleanSignalsAndOnlyStandardDescriptors) {
  sigset_t term, previous;
  sigemptyset(&term);
  // A blocked SIGTERM and an ignored SIGPIPE both pass through fork and exec, so the child shows
  // empty masks only if they were reset for it.
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &previous);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 does not carry the close-on-exec flag, so 57 would reach the script
  // unless it is closed on the way.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);

  Launcher launcher;
  auto r = launcher.run(
      shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; [ -e /proc/self/fd/57 ] && echo leaked"), 10s);

  ::close(57);
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The checks come after the signal state was put back, so a failure here cannot leave later
  // tests with a changed mask.
  ASSERT_OK(r);
  // Both masks must be all zeros, and an open 57 would add a line. The exit code is not checked,
  // because the shell returns non-zero when that descriptor is absent.
  EXPECT_EQ(r->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessStart, DetachedChildIsNotOurs) {
  TempDir dir;
  auto o = shell("echo started > " + dir / "mark" + "; exec sleep 5", Output::Discard);
  auto pid = startDetached(o);
  ASSERT_OK(pid);
  // Once the mark is there, the script is known to be running.
  EXPECT_TRUE(eventually([&] { return readText(dir / "mark") == "started\n"; }));
  // Adopted elsewhere and in a session of its own.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
  // ECHILD means that the process is no child of this one, so there is nothing to collect later.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);

  StartOptions bad;
  bad.path = "/nonexistent/nh-missing";
  auto err = startDetached(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "fork/exec /nonexistent/nh-missing: No such file or directory");
}

TEST(Browser, OpensTheUrlThroughXdgOpen) {
  TempDir dir;
  dir.script("xdg-open",
             "echo \"$@\" > " + dir / "opened.tmp" + "; mv " + dir / "opened.tmp" + " " + dir / "opened");
  {
    const char* oldPath = ::getenv("PATH");
    test::ScopedEnv path("PATH", dir.path() + ":" + (oldPath ? oldPath : ""));
    openBrowser("http://127.0.0.1:15060/?a=1&b=2");
  }
  // The ampersand would end the command if a shell parsed the address unquoted; the whole line
  // shows that it arrived intact.
  EXPECT_TRUE(eventually([&] { return readText(dir / "opened") == "http://127.0.0.1:15060/?a=1&b=2\n"; }));
}

TEST(FindExecutable, Cases) {
  TempDir dir;
  auto sh = findExecutable("sh");
  ASSERT_OK(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
  // A path with a slash is not searched for and comes back as given.
  EXPECT_EQ(*findExecutable("/bin/sh"), "/bin/sh");
  EXPECT_EQ(findExecutable(dir.path()).error().text(), "exec: \"" + dir.path() + "\": Is a directory");
  EXPECT_EQ(findExecutable("").error().text(), "exec: \"\": executable file not found in $PATH");
}

}  // namespace
}  // namespace nodeharbor::platform
