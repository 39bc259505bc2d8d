// The application's self-update through the real program: a release base on
// 127.0.0.1 serving packages built by scripts/make-release.sh, the panel's
// check and apply, the hand-over through the update helper to the newer
// build of the project (or to a program that never comes up, and back).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "processes.h"
#include "temp_dir.h"
#include "util/crypto.h"
#include "version.h"
#include "wait.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBinary = NODEHARBOR_BINARY;
const std::string kNextBinary = NODEHARBOR_NEXT_BINARY;
const std::string kNextVersion = NODEHARBOR_NEXT_VERSION;
const std::string kReleaseTool = std::string(NODEHARBOR_SOURCE_DIR) + "/scripts/make-release.sh";
const std::string kXrayNode = "0123456789abcdef01234567";
const std::string kSingBoxNode = "89abcdef0123456789abcdef";

// The release base: files of a directory, served under /rel/. Package
// downloads can be held back.
class ReleaseBase {
 public:
  ReleaseBase()
      : server_([this](const LocalRequest& r) {
          if (r.target.ends_with(".zip"))
            while (hold_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const std::string prefix = "/rel/";
          if (!r.target.starts_with(prefix)) return LocalReply{404, {}, "not found"};
          const std::string path = dir_ / r.target.substr(prefix.size());
          if (!fs::is_regular_file(path)) return LocalReply{404, {}, "not found"};
          return LocalReply{200, {}, readText(path)};
        }) {}
  ~ReleaseBase() { released_ = true; }
  std::string base() const { return server_.url("/rel/"); }
  std::string index() const { return dir_ / "releases.json"; }
  void hold(bool on) { hold_ = on; }
  size_t packageDownloads() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.ends_with(".zip");
    return n;
  }
  // Runs the release tool on a program; returns the entry it printed.
  json publish(const std::string& program, const std::string& version) {
    licenses_.write("LICENSE", "licence text\n");
    auto r = runProgram("/bin/bash",
                        {kReleaseTool, "--exe", program, "--version", version, "--base", base(), "--out",
                         dir_.path(), "--licenses", licenses_.path()},
                        std::chrono::seconds(120));
    if (r.exitCode != 0) throw std::runtime_error("make-release.sh: " + r.err);
    return json::parse(r.out);
  }

 private:
  TempDir dir_{"nh-release"};
  TempDir licenses_{"nh-licenses"};
  std::atomic<bool> hold_{false}, released_{false};
  LocalHttpServer server_;
};

// Receives what the programs tell a service manager.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind notify");
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  std::vector<std::string> messages() {
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      messages_.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages_;
  }

 private:
  TempDir dir_{"nh-notify"};
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

// An installation: the program copied into its root with the stand-in core
// as both engines, two enabled nodes and their traffic totals.
class AppUpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngines(root_.path());
    fs::copy_file(kBinary, root_ / "nodeharbor");
    fs::permissions(root_ / "nodeharbor", fs::perms::owner_all);
    xrayPort_ = freePort();
    singBoxPort_ = freePort();
    const json settings = {
        {"resumeNodes", true},
        {"routingMode", "bypass-cn"},
        {"nodes",
         json::array(
             {{{"id", kXrayNode},
               {"name", "节点 A"},
               {"protocol", "socks"},
               {"engine", "xray"},
               {"server", "127.0.0.1:9"},
               {"port", xrayPort_},
               {"enabled", true},
               {"route", "inherit"},
               {"source", "手动导入"},
               {"outbound",
                json::parse(
                    R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":9}]},"streamSettings":{"network":"raw"}})")}},
              {{"id", kSingBoxNode},
               {"name", "节点 B"},
               {"protocol", "http"},
               {"engine", "sing-box"},
               {"server", "127.0.0.1:9"},
               {"port", singBoxPort_},
               {"enabled", true},
               {"route", "inherit"},
               {"source", "手动导入"},
               {"outbound", {{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", 9}}}}})}};
    root_.write("data/settings.json", settings.dump(2));
    root_.write("data/traffic.json",
                json{{kXrayNode, {{"uploadedBytes", 111111}, {"downloadedBytes", 222222}}},
                     {kSingBoxNode, {{"uploadedBytes", 333333}, {"downloadedBytes", 444444}}}}
                    .dump(2));
    port_ = freePort();
  }

  void TearDown() override {
    program_.reset();
    // What the update started lives on its own: the helper and the version
    // it started (their cores die with them).
    for (int i = 0; i < 20; ++i) {
      int pid = processMentioning(root_.path());
      if (pid < 0) break;
      ::kill(pid, SIGKILL);
      eventually([&] { return processGone(pid); }, std::chrono::seconds(5));
    }
  }

  void start(const std::string& program, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"NODEHARBOR_RELEASE_BASE=" + release_.base(),
                                    "XDG_CONFIG_HOME=" + (root_ / "xdg")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    program_ = std::make_unique<Child>(
        program, std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(port_), "-no-open"},
        env);
    ASSERT_TRUE(waitForHttp(port_, std::chrono::seconds(20))) << program_->err();
  }

  json state() {
    auto r = httpRequest(port_, "GET", "/api/state");
    if (r.status != 200) return json();
    return json::parse(r.body, nullptr, false);
  }
  HttpReply post(const std::string& path) {
    auto s = state();
    std::string token = s.is_object() ? s.value("token", "") : "";
    return httpRequest(port_, "POST", path, {{"X-App-Token", token}, {"Content-Type", "application/json"}},
                       "{}");
  }
  static std::string errorOf(const HttpReply& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() ? doc.value("error", "status " + std::to_string(r.status)) : r.body;
  }
  // The app-update record once pred holds for it (null when it never does).
  json updateStateWhen(const std::function<bool(const json&)>& pred, std::chrono::seconds limit) {
    json found;
    eventually(
        [&] {
          auto s = state();
          if (!s.is_object() || !pred(s["appUpdate"])) return false;
          found = s;
          return true;
        },
        limit);
    return found;
  }
  // The nodes of the state document by identifier.
  std::map<std::string, json> nodes(const json& s) {
    std::map<std::string, json> out;
    for (const auto& n : s["nodes"]) out[n["id"]] = n;
    return out;
  }
  void expectNodesBack(const json& s) {
    auto byId = nodes(s);
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId[kXrayNode]["name"], "节点 A");
    EXPECT_EQ(byId[kXrayNode]["port"], xrayPort_);
    EXPECT_EQ(byId[kSingBoxNode]["name"], "节点 B");
    EXPECT_EQ(byId[kSingBoxNode]["port"], singBoxPort_);
    for (auto& [id, n] : byId) {
      SCOPED_TRACE(id);
      EXPECT_EQ(n["enabled"], true);
      EXPECT_EQ(n["status"], "running");
    }
    EXPECT_GE(byId[kXrayNode]["stats"]["uploadedBytes"].get<uint64_t>(), 111111u);
    EXPECT_GE(byId[kXrayNode]["stats"]["downloadedBytes"].get<uint64_t>(), 222222u);
    EXPECT_GE(byId[kSingBoxNode]["stats"]["uploadedBytes"].get<uint64_t>(), 333333u);
    EXPECT_GE(byId[kSingBoxNode]["stats"]["downloadedBytes"].get<uint64_t>(), 444444u);
    EXPECT_TRUE(waitForPortOpen(xrayPort_));
    EXPECT_TRUE(waitForPortOpen(singBoxPort_));
  }
  static bool waitForPortOpen(int port) {
    return eventually([&] { return httpRequest(port, "GET", "http://127.0.0.1:9/").error.empty(); },
                      std::chrono::seconds(10));
  }
  // The live process started with -resume-update from this root, or -1.
  int resumedProgram() {
    int found = -1;
    for (const auto& dirEntry : fs::directory_iterator("/proc")) {
      const std::string name = dirEntry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = readText(dirEntry.path() / "cmdline");
      if (cmd.rfind(root_ / "nodeharbor", 0) == 0 && cmd.find("-resume-update") != std::string::npos &&
          !processGone(std::stoi(name)))
        found = std::stoi(name);
    }
    return found;
  }

  TempDir root_{"nh-install"};
  ReleaseBase release_;
  int port_ = 0;
  int64_t xrayPort_ = 0, singBoxPort_ = 0;
  std::unique_ptr<Child> program_;
};

TEST_F(AppUpdateProgram, CheckOffersTheNewerVersionAndOneUpdateRunsAtATime) {
  json entry = release_.publish(kNextBinary, kNextVersion);
  // A digest that no download matches: every attempt fails verification.
  json index = json::parse(readText(release_.index()));
  index["releases"][0]["files"][0]["sha256"] = sha256Hex("something else");
  writeText(release_.index(), index.dump());
  start(root_ / "nodeharbor");

  auto checked = post("/api/app-update/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  json offer = json::parse(checked.body);
  EXPECT_EQ(offer["phase"], "available");
  EXPECT_EQ(offer["latest"], kNextVersion);
  EXPECT_EQ(offer["available"], true);
  EXPECT_EQ(offer["message"], "发现新版本，可以在线更新");
  EXPECT_EQ(offer["size"], entry["size"]);
  // The AI API reaches the same operation.
  auto viaApi =
      httpRequest(port_, "POST", "/api/v1/updates/check", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(viaApi.status, 200) << viaApi.body;
  EXPECT_EQ(json::parse(viaApi.body), offer);

  release_.hold(true);
  auto applied = post("/api/app-update/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return release_.packageDownloads() > 0; }));
  EXPECT_EQ(state()["appUpdate"]["phase"], "downloading");
  EXPECT_EQ(errorOf(post("/api/app-update/apply")), "更新正在进行，请稍后");
  EXPECT_EQ(errorOf(post("/api/app-update/check")), "更新正在进行，请稍后");
  release_.hold(false);

  json failed =
      updateStateWhen([](const json& u) { return u["phase"] == "error"; }, std::chrono::seconds(60));
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["appUpdate"]["message"], "更新包下载不完整或校验失败，请稍后重试");
  EXPECT_EQ(release_.packageDownloads(), 3u);
  // The task records the failure, then frees the flag.
  EXPECT_TRUE(eventually([&] { return state()["updating"] == false; }));
  EXPECT_TRUE(eventually([&] {
    return json::parse(readText(root_ / "data/app-update.json"), nullptr, false).value("phase", "") ==
           "error";
  }));
  // The program and its nodes were never touched.
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")), sha256Hex(readText(kBinary)));
  expectNodesBack(failed);
  // Free again.
  EXPECT_EQ(post("/api/app-update/check").status, 200);
}

TEST_F(AppUpdateProgram, RunningFromACopyOutsideTheRootIsRefused) {
  release_.publish(kNextBinary, kNextVersion);
  start(kBinary);
  ASSERT_EQ(post("/api/app-update/apply").status, 200);
  json failed =
      updateStateWhen([](const json& u) { return u["phase"] == "error"; }, std::chrono::seconds(30));
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["appUpdate"]["message"], "请从安装目录中的主程序运行在线更新");
  EXPECT_EQ(release_.packageDownloads(), 0u);
}

TEST_F(AppUpdateProgram, NewVersionThatNeverComesUpIsRolledBack) {
  // Passes the staging checks, then spoils the settings and exits at once.
  TempDir scratch;
  const std::string failing = scratch.script(
      "nodeharbor",
      "case \"$1\" in -version) echo " + kNextVersion +
          "; exit 0;; esac\n"
          "for a in \"$@\"; do [ \"$a\" = -check ] && exit 0; done\n"
          "echo spoiled > \"$2/data/settings.json\"; echo spoiled > \"$2/data/traffic.json\"; exit 3");
  release_.publish(failing, kNextVersion);
  NotifySocket manager;
  start(root_ / "nodeharbor", {"NOTIFY_SOCKET=" + manager.path()});
  const std::string settingsBefore = readText(root_ / "data/settings.json");

  ASSERT_EQ(post("/api/app-update/apply").status, 200);
  // The old process hands over and ends by itself.
  Finished old = program_->wait(std::chrono::seconds(60));
  ASSERT_EQ(old.exitCode, 0) << old.err;

  // The helper waits 40 s for readiness before it rolls back.
  json back = updateStateWhen([](const json& u) { return u["phase"] == "error"; }, std::chrono::seconds(120));
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back["version"], kVersion);
  EXPECT_EQ(back["appUpdate"]["message"], "新版本未能启动，已恢复之前的版本");
  EXPECT_EQ(back["appUpdate"]["latest"], kNextVersion);
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")), sha256Hex(readText(kBinary)));
  EXPECT_EQ(json::parse(readText(root_ / "data/settings.json"))["nodes"],
            json::parse(settingsBefore)["nodes"]);
  expectNodesBack(back);

  // The staging directory keeps the failed program, the rollback copies and the plan.
  std::vector<fs::path> staged;
  for (const auto& e : fs::directory_iterator(root_ / "data/app-updates")) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(readText(staged[0] / "nodeharbor"), readText(failing));
  EXPECT_EQ(json::parse(readText(staged[0] / "rollback-settings.json"))["nodes"],
            json::parse(settingsBefore)["nodes"]);
  EXPECT_TRUE(exists(staged[0] / "plan.json.ready"));

  // The service manager was told: the helper, then each version it started,
  // the last being the program that runs now.
  const int running = resumedProgram();
  ASSERT_GT(running, 0);
  auto told = manager.messages();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_NE(told[0], "MAINPID=" + std::to_string(program_->pid()));
  EXPECT_EQ(told[2], "MAINPID=" + std::to_string(running));
}

TEST_F(AppUpdateProgram, UpdatesToTheNewerBuildAndResumesItsNodes) {
  // The newer program's installation check must exist for it to be staged.
  {
    TempDir probe;
    installEngines(probe.path());
    auto check = runProgram(kNextBinary, {"-dir", probe.path(), "-check"});
    if (check.err.find("not available in this build") != std::string::npos)
      GTEST_SKIP() << "this build has no installation check (-check) yet";
  }
  release_.publish(kNextBinary, kNextVersion);
  NotifySocket manager;
  start(root_ / "nodeharbor", {"NOTIFY_SOCKET=" + manager.path()});
  const json before = state();
  expectNodesBack(before);

  ASSERT_EQ(post("/api/app-update/apply").status, 200);
  Finished old = program_->wait(std::chrono::seconds(60));
  ASSERT_EQ(old.exitCode, 0) << old.err;

  json after =
      updateStateWhen([](const json& u) { return u["phase"] == "current"; }, std::chrono::seconds(90));
  ASSERT_TRUE(after.is_object()) << readText(root_ / "data/app-update.json");
  EXPECT_EQ(after["version"], kNextVersion);
  EXPECT_EQ(after["appUpdate"]["latest"], kNextVersion);
  EXPECT_EQ(after["appUpdate"]["message"], "在线更新完成，节点已恢复");
  EXPECT_EQ(json::parse(readText(root_ / "data/app-update.json"))["message"], "在线更新完成，节点已恢复");
  // The program in place is the one the package's manifest names; the old
  // one waits in the staging directory.
  std::vector<fs::path> staged;
  for (const auto& e : fs::directory_iterator(root_ / "data/app-updates")) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")),
            json::parse(readText(staged[0] / "manifest.json"))["files"]["nodeharbor"]);
  EXPECT_EQ(sha256Hex(readText(staged[0] / "previous")), sha256Hex(readText(kBinary)));
  expectNodesBack(after);

  const int running = resumedProgram();
  ASSERT_GT(running, 0);
  // The helper ends once the new version is ready; the new version is what
  // the service manager supervises from then on.
  ASSERT_TRUE(eventually(
      [&] {
        return processMentioning("-update-helper") < 0 ||
               processesMentioning(root_.path() + "/data/app-updates").empty();
      },
      std::chrono::seconds(30)));
  auto told = manager.messages();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "MAINPID=" + std::to_string(running));
}

}  // namespace
}  // namespace nodeharbor::test
