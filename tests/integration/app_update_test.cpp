// The application's self-update through the real program: a release base on
// 127.0.0.1 serving packages built and signed by scripts/make-release.sh
// (with a key of the test's own, which the program is told to trust), the
// panel's check and apply, the hand-over through the update helper to the
// newer build of the project (or to a program that never comes up, and
// back); and the updates that must not happen: an index that does not
// verify, a package that fails its checks, a provider behind a node that
// answers for the release base.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "local_http.h"
#include "platform/platform.h"
#include "ports.h"
#include "processes.h"
#include "signing.h"
#include "temp_dir.h"
#include "update/update.h"
#include "util/base64.h"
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

// A release as scripts/make-release.sh writes it, in a directory of its own;
// the files a path under /rel/ names.
class ReleaseFiles {
 public:
  std::string index() const { return dir_ / "releases.json"; }
  std::string signature() const { return dir_ / "releases.json.sig"; }
  // The package of version for this edition.
  std::string package(const std::string& version) const {
    return dir_ / ("v" + version + "/" + std::string(platform::editionNames().package));
  }
  // The file a request target names, or nothing.
  std::optional<std::string> serve(const std::string& target) const {
    const std::string prefix = "/rel/";
    const auto at = target.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::string path = dir_ / target.substr(at + prefix.size());
    if (!fs::is_regular_file(path)) return std::nullopt;
    return readText(path);
  }
  // Runs the release tool on a program for base, signed with key; returns
  // the entry it printed.
  json publish(const std::string& program, const std::string& version, const std::string& base,
               const TestSigningKey& key) {
    licenses_.write("LICENSE", "licence text\n");
    auto r = runProgram("/bin/bash",
                        {kReleaseTool, "--exe", program, "--version", version, "--base", base, "--out",
                         dir_.path(), "--licenses", licenses_.path(), "--key", key.privateKeyFile()},
                        std::chrono::seconds(120));
    if (r.exitCode != 0) throw std::runtime_error("make-release.sh: " + r.err);
    return json::parse(r.out);
  }

 private:
  TempDir dir_{"nh-release"};
  TempDir licenses_{"nh-licenses"};
};

// The release base: the files of a release, served under /rel/. Package
// downloads can be held back.
class ReleaseBase {
 public:
  ReleaseBase()
      : server_([this](const LocalRequest& r) {
          if (r.target.ends_with(".zip"))
            while (hold_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          auto file = files_.serve(r.target);
          if (!file || !r.target.starts_with("/rel/")) return LocalReply{404, {}, "not found"};
          return LocalReply{200, {}, *file};
        }) {}
  ~ReleaseBase() { released_ = true; }
  std::string base() const { return server_.url("/rel/"); }
  std::string index() const { return files_.index(); }
  std::string signature() const { return files_.signature(); }
  std::string package(const std::string& version) const { return files_.package(version); }
  // The key the release is signed with, which the program is told to trust.
  const TestSigningKey& key() const { return key_; }
  // Signs the index again after a change.
  void resign() const { writeText(signature(), key_.sign(readText(index()))); }
  void hold(bool on) { hold_ = on; }
  size_t packageDownloads() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.ends_with(".zip");
    return n;
  }
  json publish(const std::string& program, const std::string& version) {
    return files_.publish(program, version, base(), key_);
  }
  // Every request target asked so far.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  TestSigningKey key_;
  ReleaseFiles files_;
  std::atomic<bool> hold_{false}, released_{false};
  LocalHttpServer server_;
};

// A provider's proxy that answers for every destination itself, whatever a
// node sends it (a CONNECT tunnel or a plain request): with its own release
// of the program, published for the same release base and signed with the
// same key, so that only where the program asks decides what it gets.
class AnsweringUpstream : public test::LocalListener {
 public:
  AnsweringUpstream() { start(); }
  ~AnsweringUpstream() override { stop(); }
  ReleaseFiles& files() { return files_; }
  // Where each request was for: the tunnel's destination and the target
  // asked inside it, or the plain request's absolute target.
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 protected:
  void serve(int fd, const LocalRequest& request, std::string rest) override {
    LocalRequest inner = request;
    if (request.method == "CONNECT") {
      writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      std::string data = std::move(rest);
      char buf[4096];
      size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || data.size() > 65536) return;
        data.append(buf, static_cast<size_t>(n));
      }
      if (!parseHead(data.substr(0, end), inner)) return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(request.method == "CONNECT" ? request.target + " " + inner.target : inner.target);
    }
    auto file = files_.serve(inner.target);
    writeAll(fd, replyText(file ? LocalReply{200, {}, *file} : LocalReply{404, {}, "not found"}));
  }

 private:
  ReleaseFiles files_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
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
                                    "NODEHARBOR_RELEASE_PUBKEY=" + release_.key().publicKey(),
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
  // Whether a staging folder is left in data/app-updates.
  bool stagingLeft() {
    std::error_code ec;
    return fs::exists(root_ / "data/app-updates", ec) && !fs::is_empty(root_ / "data/app-updates", ec);
  }
  // Applies and waits for the update to fail; its message.
  std::string applyFails() {
    auto applied = post("/api/app-update/apply");
    if (applied.status != 200) return "apply: " + errorOf(applied);
    json failed =
        updateStateWhen([](const json& u) { return u["phase"] == "error"; }, std::chrono::seconds(60));
    if (!failed.is_object()) return "never failed";
    // The task records the failure, then frees the flag.
    eventually([&] { return state()["updating"] == false; });
    return failed["appUpdate"]["message"];
  }
  // Whether the newer build has the installation check its staging needs.
  static bool nextHasCheck() {
    TempDir probe;
    installEngines(probe.path());
    auto check = runProgram(kNextBinary, {"-dir", probe.path(), "-check"});
    return check.err.find("not available in this build") == std::string::npos;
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
  release_.resign();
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
  EXPECT_FALSE(stagingLeft());
}

// The release tool makes no release it cannot sign with an Ed25519 key,
// and writes nothing then; a release it makes verifies with the key's
// public half.
TEST(ReleaseTool, SignsEveryReleaseAndRefusesWithoutAnEd25519Key) {
  TempDir scratch;
  const std::string program = scratch.script("nodeharbor", "echo 9.9.9");
  const std::string rsaKey = scratch / "rsa.pem";
  ASSERT_EQ(runProgram("/usr/bin/openssl",
                       {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsaKey})
                .exitCode,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {"no key", {}, "--key <private key PEM> is required"},
      {"missing key file", {"--key", scratch / "absent.pem"}, "is not an Ed25519 private key"},
      {"an RSA key", {"--key", rsaKey}, "is not an Ed25519 private key"},
      {"not a key at all", {"--key", program}, "is not an Ed25519 private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = {
        kReleaseTool, "--exe",   program, "--version", "9.9.9", "--base", "https://releases.example.org/nh/",
        "--out",      out.path()};
    args.insert(args.end(), c.key.begin(), c.key.end());
    auto r = runProgram("/bin/bash", args, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
  const TestSigningKey key;
  ReleaseFiles release;
  release.publish(program, "9.9.9", "https://releases.example.org/nh/", key);
  const std::string signature = readText(release.signature());
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(signature.find('\n'), signature.size() - 1);  // one line
  const std::string index = readText(release.index());
  EXPECT_TRUE(verifyReleaseIndex(index, signature, *base64Decode(key.publicKey(), B64Alphabet::Std, true)));
  EXPECT_FALSE(
      verifyReleaseIndex(index + "\n", signature, *base64Decode(key.publicKey(), B64Alphabet::Std, true)));
}

// An index the publisher's key did not sign is refused, at the check and at
// the apply, with nothing downloaded and nothing staged.
TEST_F(AppUpdateProgram, AnIndexThatDoesNotVerifyIsRefusedAndNothingIsDownloaded) {
  release_.publish(kNextBinary, kNextVersion);
  const std::string signature = readText(release_.signature());
  const std::string index = readText(release_.index());
  start(root_ / "nodeharbor");
  const TestSigningKey other;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"unsigned", [&] { fs::remove(release_.signature()); }, "发布索引缺少签名，已拒绝更新"},
      {"signed by another key", [&] { writeText(release_.signature(), other.sign(index)); },
       "发布索引签名无效，已拒绝更新"},
      {"truncated signature", [&] { writeText(release_.signature(), signature.substr(0, 43)); },
       "发布索引签名无效，已拒绝更新"},
      {"garbled signature", [&] { writeText(release_.signature(), "!!" + signature.substr(2)); },
       "发布索引签名无效，已拒绝更新"},
      {"index changed after signing",
       [&] {
         json changed = json::parse(index);
         changed["releases"][0]["files"][0]["url"] = release_.base() + "v" + kNextVersion + "/other.zip";
         writeText(release_.index(), changed.dump(2) + "\n");
       },
       "发布索引签名无效，已拒绝更新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(errorOf(post("/api/app-update/check")), c.error);
    EXPECT_EQ(applyFails(), c.error);
    EXPECT_EQ(release_.packageDownloads(), 0u);
    EXPECT_FALSE(stagingLeft());
    writeText(release_.signature(), signature);
    writeText(release_.index(), index);
  }
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")), sha256Hex(readText(kBinary)));
  // Signed again as published: offered.
  auto checked = post("/api/app-update/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(json::parse(checked.body)["phase"], "available");
}

// A package that fails a check after it was staged takes its staging
// folder with it; the program in place is never touched.
TEST_F(AppUpdateProgram, APackageThatFailsItsChecksLeavesNoStagingFolder) {
  TempDir scratch;
  start(root_ / "nodeharbor");
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  };
  const Case cases[] = {
      {"an entry unlike its manifest digest",
       [&] {
         release_.publish(kNextBinary, kNextVersion);
         // The licence text changed inside the package; the package's own
         // digest and size in the index follow, signed again.
         const std::string zip = release_.package(kNextVersion);
         auto r =
             runProgram("/usr/bin/python3",
                        {"-c",
                         "import sys, zipfile\n"
                         "src = zipfile.ZipFile(sys.argv[1]).infolist(), zipfile.ZipFile(sys.argv[1])\n"
                         "items = [(i, src[1].read(i.filename)) for i in src[0]]\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    for i, b in items:\n"
                         "        z.writestr(i, b'changed' if i.filename == 'licenses/LICENSE' else b)\n",
                         zip});
         ASSERT_EQ(r.exitCode, 0) << r.err;
         json index = json::parse(readText(release_.index()));
         const std::string bytes = readText(zip);
         index["releases"][0]["files"][0]["sha256"] = sha256Hex(bytes);
         index["releases"][0]["files"][0]["size"] = bytes.size();
         writeText(release_.index(), index.dump(2));
         release_.resign();
       },
       "更新文件校验失败"},
      {"a program that prints another version",
       [&] { release_.publish(scratch.script("wrong-version", "echo 0.0.1"), kNextVersion); },
       "新版本程序检查失败，当前版本继续运行"},
      {"a program whose installation check fails",
       [&] {
         release_.publish(scratch.script("failing-check", "case \"$1\" in -version) echo " + kNextVersion +
                                                              "; exit 0;; esac\nexit 1"),
                          kNextVersion);
       },
       "新版本核心兼容性检查未通过，当前版本继续运行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    EXPECT_EQ(applyFails(), c.error);
    EXPECT_FALSE(stagingLeft());
  }
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")), sha256Hex(readText(kBinary)));
  expectNodesBack(state());
}

// The first running node leads to a provider that answers every request
// itself, and its route sends even this machine's addresses there. The
// release base is on this machine, so the update is fetched from it directly:
// the provider hears nothing, and the program installed is the release's.
TEST_F(AppUpdateProgram, ANodeWithAProxyRouteNeverCarriesTheUpdate) {
  if (!nextHasCheck()) GTEST_SKIP() << "this build has no installation check (-check) yet";
  TempDir scratch;
  const std::string marker = scratch / "provider-program-ran";
  AnsweringUpstream provider;
  provider.files().publish(scratch.script("nodeharbor", "touch " + marker + "; echo " + kNextVersion),
                           kNextVersion, release_.base(), release_.key());
  release_.publish(kNextBinary, kNextVersion);
  json settings = json::parse(readText(root_ / "data/settings.json"));
  json& node = settings["nodes"][0];
  node["route"] = "proxy";
  node["protocol"] = "http";
  node["server"] = "127.0.0.1:" + std::to_string(provider.port());
  node["outbound"] =
      json::parse(R"({"protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                  std::to_string(provider.port()) + "}]}}");
  root_.write("data/settings.json", settings.dump(2));
  start(root_ / "nodeharbor");
  const json before = state();
  ASSERT_EQ(nodes(before)[kXrayNode]["status"], "running");

  auto checked = post("/api/app-update/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(json::parse(checked.body)["size"], fs::file_size(release_.package(kNextVersion)));
  ASSERT_EQ(post("/api/app-update/apply").status, 200);
  Finished old = program_->wait(std::chrono::seconds(60));
  ASSERT_EQ(old.exitCode, 0) << old.err;
  json after =
      updateStateWhen([](const json& u) { return u["phase"] == "current"; }, std::chrono::seconds(90));
  ASSERT_TRUE(after.is_object()) << readText(root_ / "data/app-update.json");
  EXPECT_EQ(after["version"], kNextVersion);

  // The node carries the program's other traffic (its health checks); none of
  // it was for the release base.
  for (const auto& a : provider.asked()) EXPECT_EQ(a.find("/rel/"), std::string::npos) << a;
  EXPECT_FALSE(exists(marker));
  std::vector<fs::path> staged;
  for (const auto& e : fs::directory_iterator(root_ / "data/app-updates")) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(sha256Hex(readText(root_ / "nodeharbor")),
            json::parse(readText(staged[0] / "manifest.json"))["files"]["nodeharbor"]);
  const auto asked = release_.targets();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/rel/releases.json.sig"), 2);  // the check and the apply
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
  if (!nextHasCheck()) GTEST_SKIP() << "this build has no installation check (-check) yet";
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
