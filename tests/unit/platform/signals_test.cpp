/*
 * Checks that a SignalWaiter turns SIGINT, SIGTERM and a wake from another thread into the
 * matching reason for its wait to return. The forked child reports that reason as its exit code.
 * Both signals stay blocked while the waiter lives, and the former mask returns when it is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "status.h"

namespace nodeharbor::platform {
namespace {

using namespace std::chrono_literals;

// Signals go to a forked child so that the test program itself never sees one.
TEST(SignalWaiter, ReportsInterruptAndTermination) {
  struct Case {
    const char* name;
    int signal;
    WakeReason reason;
  };
  const Case cases[] = {
      {"interrupt", SIGINT, WakeReason::Interrupt},
      {"terminate", SIGTERM, WakeReason::Terminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto waiter = SignalWaiter::create();
      // Exit codes 100 and 101 mark a step that failed before the wait began.
      if (!waiter) ::_exit(100);
      char ready = 'r';
      // The byte goes out only once the waiter exists; a signal sent earlier would end the child
      // by its default action.
      if (::write(fds[1], &ready, 1) != 1) ::_exit(101);
      WakeReason r = (*waiter)->wait();
      ::_exit(static_cast<int>(r));
    }
    ::close(fds[1]);
    char ready = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    // The limit keeps a child that never reports from hanging the test.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    ASSERT_EQ(::kill(child, c.signal), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << "the signal ended the process instead of waking the waiter";
    EXPECT_EQ(WEXITSTATUS(st), static_cast<int>(c.reason));
  }
}

TEST(SignalWaiter, WakeAnswersEveryLaterWaitAndTheMaskIsRestored) {
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    auto waiter = SignalWaiter::create();
    ASSERT_OK(waiter);
    sigset_t during;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &during);
    EXPECT_EQ(sigismember(&during, SIGTERM), 1);
    EXPECT_EQ(sigismember(&during, SIGINT), 1);
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      (*waiter)->wake();
    });
    EXPECT_EQ((*waiter)->wait(), WakeReason::Woken);
    other.join();
    // No second wake is sent, so this returns only because the first one is remembered.
    EXPECT_EQ((*waiter)->wait(), WakeReason::Woken);
  }
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Compared with the mask from before and not with 0, since the test program may have been
  // started with these signals blocked.
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace nodeharbor::platform
