// The program as a user runs it: one-shot modes, first start, a second
// instance, a corrupt settings file, and an orderly stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"
#include "version.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
const std::string kBinary = NODEHARBOR_BINARY;

TEST(Lifecycle, VersionTouchesNoFile) {
  TempDir root;
  auto r = runProgram(kBinary, {"-version", "-dir", root.path()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kVersion) + "\n");
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(Lifecycle, FlagErrorsExitTwoWithUsage) {
  auto r = runProgram(kBinary, {"-bogus"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("本机 Web 面板端口"), std::string::npos);
  auto h = runProgram(kBinary, {"-help"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.err.find("  -version\n"), std::string::npos);
}

TEST(Lifecycle, FirstRunSecondInstanceAndOrderlyStop) {
  TempDir root;
  int port = freePort();
  const std::vector<std::string> args{"-dir", root.path(), "-panel", std::to_string(port), "-no-open"};
  Child first(kBinary, args);
  ASSERT_TRUE(waitForHttp(port, std::chrono::seconds(20)));
  auto settings = readText(root / "data/settings.json");
  EXPECT_NE(settings.find("\"routingMode\": \"bypass-cn\""), std::string::npos);
  EXPECT_NE(settings.find("\"nodes\": []"), std::string::npos);

  // The panel answers; unknown paths are refused in plain text.
  auto index = httpRequest(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  auto missing = httpRequest(port, "GET", "/nothing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers["x-frame-options"], "DENY");
  EXPECT_EQ(missing.headers["cache-control"], "no-store");
  // The guard stands in front of every route.
  auto rebinding = httpRequest(port, "GET", "/", {{"Host", "evil.example:" + std::to_string(port)}});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_EQ(rebinding.body, "不支持的本机 Host\n");
  auto moved = httpRequest(port, "GET", "/api");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/api/");

  auto second = runProgram(kBinary, args);
  EXPECT_EQ(second.exitCode, 0);
  auto log = readText(root / "data/nodeharbor.log");
  EXPECT_NE(log.find("panel already occupied: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "),
            std::string::npos)
      << log;
  // "YYYY/MM/DD HH:MM:SS message"
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(fs::status(root / "data/nodeharbor.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto after = runProgram(
      kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open", "-after-update", "p"});
  EXPECT_EQ(after.exitCode, 1);

  first.signal(SIGTERM);
  auto end = first.wait(std::chrono::seconds(15));
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_FALSE(portOpen(port));
}

TEST(Lifecycle, CorruptSettingsStopWithStatusOne) {
  TempDir root;
  fs::create_directories(root / "data");
  std::ofstream(root / "data/settings.json") << "{\"nodes\": [";
  int port = freePort();
  auto r = runProgram(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
  EXPECT_EQ(r.exitCode, 1);
  auto log = readText(root / "data/nodeharbor.log");
  EXPECT_NE(log.find("配置文件损坏，请保留 data/settings.json 并检查备份: "), std::string::npos) << log;
  EXPECT_EQ(readText(root / "data/settings.json"), "{\"nodes\": [");
  EXPECT_FALSE(portOpen(port));
}

TEST(Lifecycle, NodesDisabledUnlessResumed) {
  TempDir root;
  fs::create_directories(root / "data");
  const std::string file =
      R"({"resumeNodes":false,"routingMode":"proxy","nodes":[{"id":"a","name":"n","engine":"xray","enabled":true,"route":"proxy","outbound":{}}]})";
  std::ofstream(root / "data/settings.json") << file;
  int port = freePort();
  {
    Child c(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open", "-resume-update"});
    ASSERT_TRUE(waitForHttp(port, std::chrono::seconds(20)));
    EXPECT_EQ(readText(root / "data/settings.json"), file);
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(std::chrono::seconds(15)).exitCode, 0);
  }
  Child c(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
  ASSERT_TRUE(waitForHttp(port, std::chrono::seconds(20)));
  EXPECT_NE(readText(root / "data/settings.json").find("\"enabled\": false"), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(std::chrono::seconds(15)).exitCode, 0);
}

}  // namespace
}  // namespace nodeharbor::test
