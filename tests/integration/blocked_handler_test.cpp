// A panel request stuck on a pipe must not hold the program: a pipe given
// to the v2rayN import is refused at once, and a request that does hang
// (sqlite opening a pipe planted as the database's journal) is left behind
// by a termination signal, which still ends the program and its cores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "ports.h"
#include "processes.h"
#include "temp_dir.h"
#include "util/json.h"
#include "v2rayn_db.h"
#include "wait.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a thread of pid sits in an open() that waits for the other end of
// a pipe (the kernel's wait, or else the system call it is in).
bool waitsOnAPipe(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    if (readText(t.path() / "wchan") == "wait_for_partner") return true;
    std::istringstream call(readText(t.path() / "syscall"));
    long number = -1;
    if (call >> number && number == SYS_openat) return true;
  }
  return false;
}

class BlockedHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngines(root_.path());
    nodePort_ = freePort();
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data/settings.json")
        << R"({"routingMode":"proxy","resumeNodes":true,"nodes":[{"id":"0123456789abcdef01234567","name":"n",)"
        << R"("protocol":"socks","engine":"xray","server":"127.0.0.1","port":)" << nodePort_
        << R"(,"enabled":true,"route":"proxy","source":"","outbound":{"protocol":"socks","settings":{"servers":)"
        << R"([{"address":"127.0.0.1","port":9}]},"streamSettings":{"network":"raw"}}}]})";
    panel_ = freePort();
    program_ = std::make_unique<Child>(
        NODEHARBOR_BINARY,
        std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(panel_), "-no-open"});
    ASSERT_TRUE(waitForHttp(panel_, 30s)) << program_->err();
    auto state = parseJSON(httpRequest(panel_, "GET", "/api/state").body);
    ASSERT_TRUE(state);
    token_ = (*state)["token"].get<std::string>();
    core_ = processMentioning(root_ / std::string("data/xray.json") + '\0');
    ASSERT_GT(core_, 0);
  }

  HttpReply importFrom(const std::string& path) {
    return httpRequest(panel_, "POST", "/api/import",
                       {{"X-App-Token", token_}, {"Content-Type", "application/json"}},
                       dumpJSON(Json{{"path", path}}));
  }

  TempDir root_{"nh-blocked"};
  TempDir v2rayN_{"nh-v2rayn"};
  int nodePort_ = 0, panel_ = 0, core_ = -1;
  std::string token_;
  std::unique_ptr<Child> program_;
};

TEST_F(BlockedHandler, ADatabaseThatIsNotARegularFileIsRefusedAtOnce) {
  const std::string file = v2rayN_ / "guiConfigs/guiNDB.db";
  fs::create_directories(v2rayN_ / "guiConfigs");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (v2rayN_ / "zero.db").c_str()), 0);
  for (const std::string& path : {v2rayN_.path(), file, v2rayN_ / "zero.db"}) {
    SCOPED_TRACE(path);
    // The reply's own limit bounds a hang; the refusal comes at once.
    auto r = importFrom(path);
    ASSERT_EQ(r.status, 400) << r.error << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"读取 v2rayN 节点失败: not a regular file\"}\n");
  }
  EXPECT_FALSE(waitsOnAPipe(program_->pid()));
}

TEST_F(BlockedHandler, TerminationEndsTheProgramAndItsCoresWhileARequestHangs) {
  // A journal beside a database with pages makes sqlite open it to see
  // whether it must roll back: a pipe there holds that open().
  const std::string file = v2rayN_ / "guiConfigs/guiNDB.db";
  test::writeV2rayNDatabase(file, "('V1', 6, '127.0.0.1', 9, 'pw')");
  ASSERT_EQ(::mkfifo((file + "-journal").c_str(), 0600), 0);
  auto stuck = std::async(std::launch::async, [&] { return importFrom(v2rayN_.path()); });
  ASSERT_TRUE(eventually([&] { return waitsOnAPipe(program_->pid()); }, 20s));
  // Other requests are still served meanwhile.
  EXPECT_EQ(httpRequest(panel_, "GET", "/api/state").status, 200);

  program_->signal(SIGTERM);
  // The limit bounds a hang: shutdown gives open requests a few seconds.
  auto end = program_->wait(30s);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(eventually([&] { return processGone(core_); }));
  EXPECT_FALSE(portOpen(nodePort_));
  EXPECT_FALSE(portOpen(panel_));
  // The stuck request ends with its connection, unanswered.
  EXPECT_EQ(stuck.get().status, 0);
  // Nothing was imported.
  EXPECT_EQ(readText(root_ / "data/settings.json").find("V1"), std::string::npos);
}

}  // namespace
}  // namespace nodeharbor::test
