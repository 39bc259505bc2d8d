#pragma once
// Core download and update: the newest official release of an engine, the
// version the installed core reports, the release package for this build's
// platform with its SHA-256 digest checked, and the swap of the executable
// with a backup and roll-back.
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cores/cores.h"
#include "net/fetch.h"
#include "platform/platform.h"
#include "settings/store.h"
#include "util/archive.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/sync.h"

namespace nodeharbor {

// Answers shared by the installation and the release parsing.
inline constexpr const char* kUnknownEngine = "不支持的核心";
inline constexpr const char* kNoCoreInPackage = "更新包中未找到核心程序";

// A core executable, a core download and a stream read from a package may
// be at most this large (160 MiB).
inline constexpr int64_t kCoreSizeLimit = 167772160;
// The decompressed stream of a tar.gz package is read for at most 320 MiB.
inline constexpr int64_t kTarStreamLimit = 335544320;
// A release list answer may be at most 4 MiB.
inline constexpr int64_t kReleaseListLimit = 4194304;

// What coreVersion reports when the core cannot be asked.
inline constexpr std::string_view kVersionUnknown = "未检测到";

// The part of a GitHub release record that is read.
struct ReleaseAsset {
  std::string name;
  std::string browserDownloadURL;  // browser_download_url
  std::string digest;              // "sha256:" + 64 hex digits, when published
  int64_t size = 0;
};

struct Release {
  std::string tagName;  // tag_name
  bool draft = false;
  std::vector<ReleaseAsset> assets;
};

// The base address of the GitHub REST API: NODEHARBOR_GITHUB_API when set and
// not empty, else https://api.github.com (no trailing slash either way).
std::string githubAPIBase();

// The release package name of an engine's release for an OS ("windows",
// "linux", "darwin") and architecture ("amd64", "arm64"). Errors:
// "暂不支持 CPU 架构 <arch>", "暂不支持平台 <os>", "不支持的核心".
Result<std::string> coreAssetName(std::string_view engine, std::string_view tag, std::string_view os,
                                  std::string_view arch);

// Reads a release answer: a list of releases for "xray" (the newest
// non-draft tag wins), one release for "sing-box". Error: "官方版本信息无效".
Result<Release> parseRelease(std::string_view engine, std::string_view body);

// The version the executable reports for "version" (4 s limit): Xray's second
// word, sing-box's third; "未知" for a first line of fewer than two words;
// kVersionUnknown when it cannot be run. Never fails.
std::string coreVersion(platform::Launcher& launcher, const std::string& path, std::string_view engine);

// Reads a whole payload. Error: "核心文件大小异常" once 160 MiB + 1 bytes arrived,
// or the source's error.
Result<std::string> readCorePayload(const ByteSource& source);

// The executable called name out of a zip (bytes starting with "PK") or a
// gzip-compressed tar package: the first regular member whose last path
// element is name. Errors: "核心文件大小异常" for an oversized member (checked
// before it is read), "更新包中未找到核心程序", or the archive's own error.
Result<std::string> extractCorePayload(std::string_view package, std::string_view name);

// The installation and update of the core executables, and the busy flag
// that an application update shares: while it is set, node, routing and
// subscription changes, health checks and further updates are refused.
class CoreUpdater {
 public:
  // mu is the application's state lock, which guards settings, cores and
  // the busy flag; shutdown refuses a swap once closed.
  CoreUpdater(StateMutex& mu, SettingsStore& settings, CoreHost& host, CoreSupervisor& cores,
              const Signal& shutdown, Fetcher fetch);

  // Health checks hold it shared; an update run exclusively, throughout
  // (order: the gate before mu).
  std::shared_mutex& healthGate() { return healthGate_; }

  // A core or application update runs.
  bool busy() const REQUIRES(stateLock) { return busy_; }
  // Claims the flag; false when an update runs already.
  bool claimBusy() REQUIRES(stateLock);
  void releaseBusy() REQUIRES(stateLock) { busy_ = false; }

  // Start-up: the version every installed core reports, into the settings.
  void readCoreVersions() REQUIRES(stateLock);

  // The newest release of an engine from the GitHub REST API (20 s, 4 MiB).
  // Errors: "不支持的核心", the download's error, "官方版本信息无效". Needs no lock.
  Result<Release> latestRelease(std::string_view engine) const;

  // Makes sure the engine's executable is present (a regular file larger
  // than 0 bytes); when it is not, installs it through updateCore if
  // autoDownload is on. Errors: "不支持的核心", "<engine> 核心缺失，请开启自动下载或在全局设置安装",
  // or updateCore's.
  Status ensureCore(std::string_view engine) EXCLUDES(stateLock);

  // Checks for a newer official core and swaps it in: downloads and
  // verifies the package, tests the new executable on every current
  // document of the engine, stops the engine's cores, keeps the former
  // executable as ".previous", starts the cores on the new one and rolls
  // back when that fails. Holds healthGate exclusively throughout, mu for
  // the short state changes and from the test on. Called without either.
  Status updateCore(std::string_view engine) EXCLUDES(stateLock);

 private:
  // A downloaded core waiting to be swapped in.
  struct StagedCore {
    std::string tag;     // the release's
    std::string local;   // the installed core's version
    bool ready = false;  // next holds a newer core; otherwise the installed one is kept
  };
  // Finds the newest release and, when it is newer, downloads, verifies and
  // writes it to next.
  Result<StagedCore> stageCore(const std::string& engine, const std::string& exe, const std::string& next)
      EXCLUDES(stateLock);
  // Tests the staged core on every document of the engine, swaps it in and
  // rolls back when the cores do not start on it.
  Status swapCore(const std::string& engine, const StagedCore& staged, const std::string& exe,
                  const std::string& next, const std::string& checkDoc) REQUIRES(stateLock);

  StateMutex& mu_;
  SettingsStore& settings_;
  CoreHost& host_;
  CoreSupervisor& cores_;
  std::shared_mutex healthGate_;
  const Signal& shutdown_;
  const Fetcher fetch_;
  bool busy_ GUARDED_BY(stateLock) = false;
};

}  // namespace nodeharbor
