/*
 * Starts real shell and sleep processes and checks that a job's members, with what they spawned,
 * die when the job is closed, when a member is collected or when the owning program is killed.
 * Grandchildren report their pids through a file, and their deaths are polled for, since only a
 * direct child can be waited on.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Job, ClosingKillsEveryMemberAndItsGroup) {
  TempDir dir;
  Launcher launcher;
  auto job = createJob();
  ASSERT_NE(job, nullptr);
  // One placed through the start options, one assigned afterwards, one outside.
  auto viaOptions =
      launcher.start(shell("sleep 60 & echo $! > " + dir / "pid" + "; wait", Output::Discard, job.get()));
  ASSERT_OK(viaOptions);
  auto assigned = launcher.start(shell("exec sleep 60", Output::Discard));
  ASSERT_OK(assigned);
  assignJob(job.get(), *assigned);
  auto outside = launcher.start(shell("exec sleep 60", Output::Discard));
  ASSERT_OK(outside);
  // Waiting for the pid also makes sure that the background sleep exists before the job is closed.
  pid_t grandchild = pidFromFile(dir / "pid");
  ASSERT_GT(grandchild, 0);

  closeJob(std::move(job));

  auto first = viaOptions->waitFor(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->signal, SIGKILL);
  auto second = assigned->waitFor(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
  // An empty result after 100 ms means that the process is still running.
  EXPECT_FALSE(outside->waitFor(100ms)) << "a process outside the job was killed";
}

TEST(Job, WhatAMemberLeavesInItsGroupDiesWhenItIsCollected) {
  TempDir dir;
  Launcher launcher;
  auto job = createJob();
  // Without a wait at its end the shell exits at once with code 0, while the sleep lives on in its
  // group.
  auto p = launcher.start(shell("sleep 60 & echo $! > " + dir / "pid", Output::Discard, job.get()));
  ASSERT_OK(p);
  pid_t grandchild = pidFromFile(dir / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(p->wait().code, 0);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
}

TEST(Job, NoJobMeansNothingHappens) {
  Launcher launcher;
  auto p = launcher.start(shell("exec sleep 60", Output::Discard));
  ASSERT_TRUE(p);
  assignJob(nullptr, *p);
  closeJob(nullptr);
  EXPECT_FALSE(p->waitFor(100ms));
}

// The program dies without any chance to clean up: its children must die too.
TEST(Job, ChildrenDieWhenTheProgramIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The driver stands in for the whole program, so it can be killed without ending the test run.
  pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    ::close(fds[0]);
    {
      Launcher launcher;
      auto job = createJob();
      StartOptions o;
      o.path = "sleep";
      o.args = {"60"};
      o.job = job.get();
      auto p = launcher.start(o);
      long pid = p ? static_cast<long>(p->pid()) : -1;
      // A failed start is reported as -1, which the parent's check for a positive pid catches.
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
      // Never leaving this scope keeps the destructors of the job and the launcher from running,
      // so they cannot be what kills the child.
      for (;;) ::pause();
    }
  }
  ::close(fds[1]);
  long child = -1;
  pollfd pfd{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the driver did not report";
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  // Shows the child alive first; otherwise its absence later would prove nothing.
  EXPECT_FALSE(processGone(static_cast<pid_t>(child)));

  ASSERT_EQ(::kill(driver, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(driver, &st, 0), driver);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(child)); }))
      << "the child outlived the killed program";
}

}  // namespace
}  // namespace nodeharbor::platform
