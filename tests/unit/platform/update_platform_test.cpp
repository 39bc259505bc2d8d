#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "env.h"
#include "platform/platform.h"
#include "support.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

TEST(ProcessWatch, SeesTheEndOfAProcessItDidNotStartAndCanKillIt) {
  platform::Launcher launcher;
  auto child = launcher.start(test::shell("exec sleep 30", platform::Output::Discard));
  ASSERT_TRUE(child) << child.error().message;
  auto watch = platform::ProcessWatch::open(child->pid());
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_FALSE(watch->waitExit(std::chrono::milliseconds(0)));
  ASSERT_TRUE(watch->kill());
  EXPECT_TRUE(watch->waitExit(std::chrono::seconds(30)));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // Bound to that process: once it is gone and collected, the watch still
  // reports its end instead of looking at whatever takes the id next.
  EXPECT_TRUE(watch->waitExit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(watch->kill());
}

TEST(ProcessWatch, NoSuchProcess) {
  platform::Launcher launcher;
  auto child = launcher.start(test::shell("exit 0", platform::Output::Discard));
  ASSERT_TRUE(child);
  const auto pid = child->pid();
  child->wait();
  EXPECT_FALSE(platform::ProcessWatch::open(pid));
  EXPECT_FALSE(platform::ProcessWatch::open(0));
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string raw = address_;
    if (raw.front() == '@') raw.front() = '\0';
    std::memcpy(a.sun_path, raw.data(), raw.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size())) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyServiceManager, SendsTheStateToTheSocketItIsGiven) {
  test::TempDir dir;
  const std::string addresses[] = {dir / "notify", "@nodeharbor-test-" + std::to_string(::getpid())};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    NotifySocket socket(address);
    ASSERT_TRUE(socket.bound());
    test::ScopedEnv env("NOTIFY_SOCKET", address);
    auto sent = platform::notifyServiceManager("MAINPID=4242");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(*sent);
    EXPECT_EQ(socket.receive(), "MAINPID=4242");
  }
}

TEST(NotifyServiceManager, NothingWithoutAServiceManager) {
  test::ScopedEnv env("NOTIFY_SOCKET", nullptr);
  auto sent = platform::notifyServiceManager("MAINPID=1");
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  test::TempDir dir;
  test::ScopedEnv gone("NOTIFY_SOCKET", dir / "nobody-listens");
  EXPECT_FALSE(platform::notifyServiceManager("MAINPID=1"));
}

TEST(EditionNames, LinuxEdition) {
  const auto& n = platform::editionNames();
  EXPECT_EQ(n.executable, "nodeharbor");
  EXPECT_EQ(n.helper, "update-helper");
  EXPECT_EQ(n.platform, "linux-" + std::string(platform::kArch));
  EXPECT_EQ(n.package, "nodeharbor-update-linux-" + std::string(platform::kArch) + ".zip");
}

}  // namespace
}  // namespace nodeharbor
