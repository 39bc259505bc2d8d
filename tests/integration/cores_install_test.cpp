// Core installation and update against a local release source, with the
// stand-in core packed as the new core.
#include <sys/stat.h>

#include <fstream>

#include "core_root.h"
#include "cores/install.h"
#include "version.h"
#include "wait.h"

namespace nodeharbor {
namespace {

using namespace test;
using Kind = PackageMember::Kind;

// The updater picks a package by its file name. A release that carries only Xray-windows-64.zip is
// refused as having no linux/amd64 package, so tests that expect a download publish under this
// name.
constexpr const char* kXrayAsset = "Xray-linux-64.zip";

class Install : public CoreRoot {
 protected:
  // No engine is put in place, so a test that needs a former core calls installWrapper first, with
  // the version that core shall report.
  Install() : CoreRoot(Engines::Missing) {}

  // Publishes an Xray release whose package carries executable at xray-dir/xray.
  void publishXray(const std::string& tag, const std::string& executable) {
    // Publishing takes two steps: the package yields an asset description, and only a release that
    // lists this asset makes it visible to the updater.
    auto asset = releases_.publish(kXrayAsset, makeZip({{"LICENSE", "license"}, {"xray", executable}}));
    releases_.setXrayReleases(Json::array({release(tag, {asset})}));
  }

  Status update(const std::string& engine) { return app_->updater.updateCore(engine); }

  // The flag is read under the state lock because an update may be running on another thread at
  // that moment.
  bool busy() {
    StateLock l(app_->mu);
    return app_->updater.busy();
  }

  // Nothing of an update run is left behind.
  void expectNoScratch(const std::string& exe, const std::string& engine) {
    // Holds after success and failure alike: the candidate executable, the configuration written
    // for its check and the busy flag must be gone, or the next update would start from leftovers.
    EXPECT_FALSE(fs::exists(exe + ".next"));
    EXPECT_FALSE(fs::exists(data(engine + ".update-check.json")));
    EXPECT_FALSE(busy());
  }

  FakeReleases releases_;
};

TEST_F(Install, MissingXrayIsInstalledFromAZipStartedAndRecorded) {
  // Without this flag ensureCore refuses a missing core instead of fetching it.
  app_->cfg.autoDownload = true;
  const int port = freePort();
  addXray("a", port);
  publishXray("v25.8.3", coreBinary());

  ASSERT_OK(app_->updater.ensureCore("xray"));

  ASSERT_TRUE(fs::is_regular_file(xrayPath()));
  EXPECT_EQ(readText(xrayPath()), coreBinary());
  struct stat st {};
  ASSERT_EQ(::stat(xrayPath().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. What remains must be 0700: the owner alone may
  // read, write or run the core.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(xrayPath() + ".previous"));  // there was no former core
  expectNoScratch(xrayPath(), "xray");
  // The new core runs the node and its version is recorded and saved.
  EXPECT_NE(serial("xray"), 0u);
  EXPECT_TRUE(portOpen(port));
  EXPECT_EQ(app_->cfg.updated["xray"], "25.8.3");
  // The search text has a space after the colon, so it relies on the settings being saved in
  // indented form.
  EXPECT_NE(readText(data("settings.json")).find("\"xray\": \"25.8.3\""), std::string::npos);
  EXPECT_TRUE(hasEvent("正在检查 xray 官方更新"));
  EXPECT_TRUE(hasEvent("正在下载 xray v25.8.3"));
  EXPECT_TRUE(hasEvent("xray 已更新至 v25.8.3"));
  // The release list and the package were both fetched with our headers.
  auto seen = releases_.requests();
  // Exactly two requests, in this order: the release list, then the package. The count is compared
  // again below to show that a second ensureCore stays off the network.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/repos/XTLS/Xray-core/releases?per_page=20");
  EXPECT_EQ(seen[1].headers["user-agent"], std::string("nodeharbor/") + kVersion);

  // Present now: nothing more is fetched.
  ASSERT_OK(app_->updater.ensureCore("xray"));
  EXPECT_EQ(releases_.requests().size(), 2u);
}

TEST_F(Install, ZeroByteSingBoxIsReplacedFromATarGz) {
  app_->cfg.autoDownload = true;
  // The engine's directory does not exist yet, and an ofstream does not create directories.
  fs::create_directories(fs::path(singBoxPath()).parent_path());
  // Opening and closing the stream leaves a file of zero bytes. It exists, yet ensureCore must
  // treat it like a missing core.
  std::ofstream(singBoxPath()).close();
  auto asset = releases_.publish("sing-box-1.12.1-linux-amd64-musl.tar.gz",
                                 makeTarGz({{"sing-box-1.12.1-linux-amd64-musl/", "", Kind::Directory},
                                            {"sing-box-1.12.1-linux-amd64-musl/LICENSE", "license"},
                                            {"sing-box-1.12.1-linux-amd64-musl/sing-box", coreBinary()}}));
  releases_.setSingBoxRelease(release("v1.12.1", {asset}));

  ASSERT_OK(app_->updater.ensureCore("sing-box"));
  EXPECT_EQ(fs::file_size(singBoxPath()), coreBinary().size());
  EXPECT_TRUE(fs::exists(singBoxPath() + ".previous"));  // the empty one, kept once
  EXPECT_EQ(app_->cfg.updated["sing-box"], "1.12.0");    // what the core itself reports
  expectNoScratch(singBoxPath(), "sing-box");
}

TEST_F(Install, MissingCoreWithoutAutoDownloadIsRefusedUntouched) {
  app_->cfg.autoDownload = false;
  auto r = app_->updater.ensureCore("sing-box");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sing-box 核心缺失，请开启自动下载或在全局设置安装");
  EXPECT_TRUE(releases_.requests().empty());
  // The auto-download switch is still off here, yet the answer is about the name: an unknown
  // engine is turned away before the switch matters.
  auto other = app_->updater.ensureCore("clash");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "不支持的核心");
}

TEST_F(Install, SameVersionWithAPrefixDownloadsNothing) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  const std::string before = readText(xrayPath());
  auto asset = releases_.publish(kXrayAsset, makeZip({{"xray", wrapper({"TESTCORE_VERSION=25.8.3"})}}));
  releases_.setXrayReleases(Json::array({release("v25.8.3.0", {asset}), release("v26.0.0", {asset}, true)}));

  ASSERT_OK(update("xray"));
  EXPECT_EQ(releases_.downloads(), 0u);
  EXPECT_EQ(readText(xrayPath()), before);
  // The version is recorded although nothing was installed.
  EXPECT_EQ(app_->cfg.updated["xray"], "25.8.3");
  EXPECT_TRUE(hasEvent("xray 本机版本已是最新或高于官方返回版本，保留现有核心"));
  EXPECT_FALSE(busy());
}

TEST_F(Install, DraftsAreSkippedAndTheHighestVersionWins) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  auto newest =
      releases_.publish(kXrayAsset, makeZip({{"Xray/xray", wrapper({"TESTCORE_VERSION=25.10.15"})}}));
  // Copies of the asset whose address leads nowhere: choosing any release but the right one fails
  // the update instead of passing unnoticed.
  Json stale = newest;
  stale["browser_download_url"] = "http://127.0.0.1:9/never";
  // Version parts compare as numbers, not text: 25.10.15 beats 25.10.2 because 15 > 2, and beats
  // 25.9.1 because 10 > 9, while text order would put both of those higher. The list is unsorted,
  // so taking the first non-draft would give 25.9.1.
  releases_.setXrayReleases(Json::array({release("v26.1.0", {stale}, true), release("v25.9.1", {stale}),
                                         release("v25.10.15", {newest}), release("v25.10.2", {stale})}));
  ASSERT_OK(update("xray"));
  EXPECT_EQ(app_->cfg.updated["xray"], "25.10.15");
  EXPECT_TRUE(hasEvent("xray 已更新至 v25.10.15"));
  EXPECT_EQ(releases_.downloads(), 1u);
}

TEST_F(Install, PackagesThatFailTheirChecksLeaveTheCoreAlone) {
  struct Case {
    const char* name;
    std::string assetName;
    // An empty text publishes no digest, and "upper" is replaced in the loop by the true digest in
    // capitals. Other values are published as they stand.
    std::string digest;  // "-": the true digest
    // When empty, the package holds just a README, so it passes the digest check and fails on the
    // search for the program.
    std::string executable;
    const char* want;
    // 0 where the release description alone is enough to refuse, 1 where the fault shows only once
    // the package has been fetched.
    size_t downloads;
  };
  // Newer than the installed 25.8.3 and able to run, so the fault named in each case is the only
  // reason to refuse.
  const std::string good = wrapper({"TESTCORE_VERSION=25.9.0"});
  const Case cases[] = {
      {"no digest published", kXrayAsset, "", good, "官方接口未提供 SHA-256 校验值，已保留现有核心", 0},
      {"another digest kind", kXrayAsset, "sha512:00", good, "官方接口未提供 SHA-256 校验值，已保留现有核心",
       0},
      {"upper-case digest", kXrayAsset, "upper", good, "下载校验失败，已保留现有核心", 1},
      {"wrong digest", kXrayAsset, "sha256:" + std::string(64, '0'), good, "下载校验失败，已保留现有核心", 1},
      {"no package for this platform", "Xray-windows-64.zip", "-", good,
       "此版本没有匹配的 linux/amd64 核心包", 0},
      {"package without the executable", kXrayAsset, "-", "", "更新包中未找到核心程序", 1},
  };
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  const std::string before = readText(xrayPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps growing over the cases, so each one is judged by its difference.
    const size_t downloadsBefore = releases_.downloads();
    std::string package =
        makeZip({{c.executable.empty() ? "README" : "xray", c.executable.empty() ? "x" : c.executable}});
    std::string digest = c.digest;
    if (digest == "upper") {
      digest = "sha256:" + sha256Hex(package);
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // The loop above also turned the prefix into "SHA256:". Its 7 characters are put back, so
      // only the hex digits differ in case and the refusal is about them, not about the digest
      // kind.
      digest.replace(0, 7, "sha256:");
    }
    releases_.setXrayReleases(
        Json::array({release("v25.9.0", {releases_.publish(c.assetName, package, digest)})}));
    auto r = update("xray");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(releases_.downloads() - downloadsBefore, c.downloads);
    EXPECT_EQ(readText(xrayPath()), before);
    expectNoScratch(xrayPath(), "xray");
  }
}

TEST_F(Install, ANewCoreThatRejectsTheConfigurationIsNotSwappedIn) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  const std::string before = readText(xrayPath());
  const int port = freePort();
  addXray("a", port);
  ASSERT_OK(reconcile());
  // The serial identifies the running process: an unchanged value later proves that the core was
  // not restarted.
  const auto running = serial("xray");
  ASSERT_NE(running, 0u);
  publishXray("v25.9.0", wrapper({"TESTCORE_VERSION=25.9.0", "TESTCORE_REJECT=1"}));

  auto r = update("xray");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("新版不兼容现有配置，未替换：xray 配置校验失败："))
      << r.error().text();
  EXPECT_EQ(serial("xray"), running);  // the old process was never touched
  EXPECT_TRUE(portOpen(port));
  EXPECT_EQ(readText(xrayPath()), before);
  // A .previous file would mean the swap had begun; the configuration check has to come before it.
  EXPECT_FALSE(fs::exists(xrayPath() + ".previous"));
  expectNoScratch(xrayPath(), "xray");
}

TEST_F(Install, ANewSingBoxIsCheckedAgainstTheDocumentOfAllItsNodes) {
  installWrapper(singBoxPath(), {"TESTCORE_VERSION=1.11.0"});
  addSingBox("s", freePort(), /*enabled=*/false);
  // The wrapper sets no version. The offered 1.12.1 is above the installed 1.11.0, so the update
  // gets as far as the configuration check.
  auto asset = releases_.publish("sing-box-1.12.1-linux-amd64-musl.tar.gz",
                                 makeTarGz({{"sing-box", wrapper({"TESTCORE_REJECT=1"})}}));
  releases_.setSingBoxRelease(release("v1.12.1", {asset}));
  // No sing-box core runs, yet the combined document is still checked.
  auto r = update("sing-box");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("新版不兼容现有配置，未替换：sing-box 配置校验失败："))
      << r.error().text();
  expectNoScratch(singBoxPath(), "sing-box");
}

TEST_F(Install, ANewCoreThatFailsToStartIsRolledBack) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  const std::string before = readText(xrayPath());
  const int port = freePort();
  addXray("a", port);
  ASSERT_OK(reconcile());
  const auto running = serial("xray");
  // This core accepts the configuration but exits as soon as it runs, so the failure comes after
  // the swap and forces a rollback.
  publishXray("v25.9.0", wrapper({"TESTCORE_VERSION=25.9.0", "TESTCORE_EXIT_AFTER_MS=0"}));

  auto r = update("xray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "新版启动失败，已尝试恢复旧核心：xray 退出，请查看核心日志");
  // The former executable is back and runs the node again.
  EXPECT_EQ(readText(xrayPath()), before);
  EXPECT_FALSE(fs::exists(xrayPath() + ".previous"));
  EXPECT_NE(serial("xray"), 0u);
  // Non-zero and different from before: the old core had been stopped for the swap and was started
  // afresh.
  EXPECT_NE(serial("xray"), running);
  EXPECT_TRUE(portOpen(port));
  EXPECT_FALSE(hasEvent("恢复核心失败："));
  expectNoScratch(xrayPath(), "xray");
}

TEST_F(Install, ASecondUpdateWhileOneRunsIsRefused) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  publishXray("v25.9.0", wrapper({"TESTCORE_VERSION=25.9.0"}));
  // Must precede the thread, or the first update could finish before the second is tried.
  releases_.holdDownloads();
  Status first;
  std::thread t([&] { first = update("xray"); });
  // Wait until the first run is downloading.
  eventually([&] { return releases_.downloads() > 0; });
  ASSERT_EQ(releases_.downloads(), 1u);
  // It holds the health gate exclusively meanwhile.
  const bool gateFree = app_->health.gate().try_lock_shared();
  if (gateFree) app_->health.gate().unlock_shared();
  EXPECT_FALSE(gateFree);
  auto second = update("xray");
  // The busy flag covers both engines, so a sing-box update is refused while xray is being
  // updated.
  auto other = update("sing-box");
  // The download has to be let go before the join, which would otherwise wait for a held update.
  // The results are checked after the join, since the thread writes first until then.
  releases_.releaseDownloads();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有核心正在更新");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "已有核心正在更新");
  ASSERT_OK(first);
  EXPECT_EQ(app_->cfg.updated["xray"], "25.9.0");
  EXPECT_EQ(readText(xrayPath() + ".previous"), wrapper({"TESTCORE_VERSION=25.8.3"}));
  EXPECT_FALSE(busy());
  ASSERT_TRUE(app_->health.gate().try_lock_shared());
  app_->health.gate().unlock_shared();
}

TEST_F(Install, ShutdownEndsARunningDownloadAndReplacesNothing) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.8.3"});
  const std::string before = readText(xrayPath());
  publishXray("v25.9.0", wrapper({"TESTCORE_VERSION=25.9.0"}));
  releases_.holdDownloads();
  Status result;
  std::thread t([&] { result = update("xray"); });
  for (int i = 0; i < 1000 && releases_.downloads() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The download is still held when quitting is requested, and it is released only after the join.
  // The thread can therefore end only because the shutdown cut the transfer short.
  app_->requestQuit();
  t.join();
  releases_.releaseDownloads();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "下载失败，请检查代理连通性或稍后重试");
  EXPECT_EQ(readText(xrayPath()), before);
  expectNoScratch(xrayPath(), "xray");
}

TEST_F(Install, StartUpReadsBothVersions) {
  installWrapper(xrayPath(), {"TESTCORE_VERSION=25.7.26"});
  app_->updater.readCoreVersions();
  EXPECT_EQ(app_->cfg.updated["xray"], "25.7.26");
  EXPECT_EQ(app_->cfg.updated["sing-box"], "未检测到");
  EXPECT_FALSE(fs::exists(data("settings.json")));  // in memory only
}

TEST_F(Install, UnreachableReleaseSourceFailsWithTheDownloadError) {
  HeldPort refusing(HeldPort::Refusing);
  // The address must be read when the update runs, as the application already exists when this
  // override is set.
  ScopedEnv api("NODEHARBOR_GITHUB_API", "http://127.0.0.1:" + std::to_string(refusing.port()));
  auto r = update("xray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "下载失败，请检查代理连通性或稍后重试");
  EXPECT_FALSE(busy());
  // The source is still unreachable, so this error shows that the engine name is checked before
  // any request.
  auto bad = update("v2fly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "不支持的核心");
}

}  // namespace
}  // namespace nodeharbor
