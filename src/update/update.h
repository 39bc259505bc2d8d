#pragma once
// Self-update: the progress record shown in the state document and kept in
// data/app-update.json; discovery, download, verification and staging of a
// newer version from the release base; and the hand-over to it through the
// update helper, with roll-back when it does not come up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "net/fetch.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

class CoreUpdater;
class SettingsStore;

struct AppUpdateState {
  std::string phase;
  std::string latest;
  bool available = false;
  std::string message;
  int64_t size = 0;
};

OrderedJson toJson(const AppUpdateState& s);
// Reads the members present in j over s; false when j is not such an object.
bool fromJson(const Json& j, AppUpdateState& s);

// Start-up: reads <dataDir>/app-update.json and settles the phase (an
// update that reached this version becomes "current" and is written back;
// an interrupted one becomes "error"). Never fails.
AppUpdateState loadAppUpdate(const std::string& dataDir);

// ---------------------------------------------------------------------------
// Discovery and staging

inline constexpr int64_t kAppPackageLimit = 67108864;   // 64 MiB
inline constexpr int64_t kAppExtractLimit = 167772160;  // 160 MiB of declared entry sizes
inline constexpr int64_t kReleaseIndexLimit = 4194304;  // 4 MiB
inline constexpr int64_t kReleaseSignatureLimit = 4096;

inline constexpr std::string_view kUnsignedReleaseIndex = "发布索引缺少签名，已拒绝更新";
inline constexpr std::string_view kBadReleaseSignature = "发布索引签名无效，已拒绝更新";
inline constexpr std::string_view kBadReleaseKey = "发布公钥无效，已拒绝更新";

// One downloadable file of a release.
struct AppUpdateFile {
  std::string name;
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

// What findAppUpdate offers: a newer version and its package, or the
// current version and an empty file when there is nothing to install.
struct AppUpdateOffer {
  std::string version;
  AppUpdateFile file;
};

// Validates and normalises a release base (ends in exactly one "/").
// Errors: "无效发布源", "发布源必须使用 HTTPS".
Result<std::string> parseReleaseBase(std::string_view text);
// NODEHARBOR_RELEASE_BASE when set and not empty (no fall-back when it is
// invalid), else the built-in default; through parseReleaseBase.
Result<std::string> releaseBase();

// The publisher's Ed25519 public key as base64 of its 32 raw bytes (white
// space around it ignored); returns the raw bytes. Error: kBadReleaseKey.
Result<std::string> parseReleasePublicKey(std::string_view text);
// NODEHARBOR_RELEASE_PUBKEY when set and not empty (no fall-back when it is
// invalid), else the key built into the program; through parseReleasePublicKey.
Result<std::string> releasePublicKey();
// Whether signature, the text of releases.json.sig (base64 of the 64-byte
// Ed25519 signature on one line), signs exactly the bytes of index with the
// raw publicKey. Errors: kUnsignedReleaseIndex when the text is empty,
// kBadReleaseSignature otherwise.
Status verifyReleaseIndex(std::string_view index, std::string_view signature, std::string_view publicKey);

// Three dot-separated decimal numbers of at most 18 digits each and nothing
// else.
bool releaseVersionText(std::string_view v);

// Lower-case hexadecimal SHA-256.
std::string digestBytes(std::string_view bytes);

// Reads a release index for this edition's package against the normalised
// base and the running version. Errors: "发布版本信息无效",
// "更新包来源或校验信息无效", "最新版本尚未提供本平台在线更新包，请使用完整安装包".
Result<AppUpdateOffer> readReleaseIndex(std::string_view body, std::string_view base,
                                        std::string_view current);
// releaseBase and releasePublicKey, then base + "releases.json" (4 MiB, 20 s)
// and base + "releases.json.sig" beside it (kUnsignedReleaseIndex when that
// cannot be had), verifyReleaseIndex, then readReleaseIndex; both files
// are fetched from the base's host only. Network I/O; called without the
// state lock.
Result<AppUpdateOffer> findAppUpdate(const Fetcher& fetch);

// Whether an archive entry name is one a package may hold.
bool allowedUpdateFile(std::string_view name);

// Checks the package and writes its entries into staging; returns the path
// of the staged executable. Errors: "更新包包含不允许的路径", "更新包解压大小异常",
// "更新包损坏", "更新包版本或平台不匹配", "更新文件校验失败", "更新包缺少主程序",
// or the archive's or the file system's text.
Result<std::string> extractAppUpdate(std::string_view archive, const std::string& staging,
                                     std::string_view version);

// Adds the package's rule sets (staging/bin/srss) that the installation
// does not have; never overwrites. Errors: "无效规则目录", "规则目标不是普通文件",
// or the file system's text.
Status copyMissingRules(const std::string& staging, const std::string& root);

// The application update of a running program. Shares the busy flag of the
// core updater, so that the two exclude each other.
class AppUpdater {
 public:
  struct Deps {
    StateMutex& mu;
    SettingsStore& settings;   // mu
    CoreUpdater& coreUpdater;  // its busy flag, mu
    AppUpdateState& state;     // mu
    platform::Launcher& launcher;
    std::string root;
    int panelPort = 0;
    Fetcher fetch;
    std::function<void()> requestQuit;
  };
  explicit AppUpdater(Deps deps);
  ~AppUpdater();  // waits for a running update task
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // POST /api/app-update/check: sets "current" or "available" in memory.
  // Errors: "更新正在进行，请稍后", findAppUpdate's (the state is then kept).
  Result<AppUpdateState> checkAppUpdate() EXCLUDES(stateLock);
  // POST /api/app-update/apply: claims the busy flag, sets "checking" and
  // runs prepareAppUpdate in a background task. Error: "更新正在进行，请稍后".
  Status startAppUpdate() EXCLUDES(stateLock);
  // Sets phase and message and writes app-update.json (failure ignored).
  void updatePhase(const std::string& phase, const std::string& message) EXCLUDES(stateLock);
  // The whole update, up to the hand-over and the quit request.
  Status prepareAppUpdate() EXCLUDES(stateLock);
  // Waits for the background task, if one ran.
  void join();

 private:
  // Downloads the offered package (three attempts, size and digest checked).
  Result<std::string> downloadPackage(const AppUpdateOffer& offer);
  // The staged program's "-version" and "-dir <root> -check" under one deadline.
  Status checkCandidate(const std::string& exe, const std::string& version);

  Deps d_;
  std::string dataDir_;
  std::thread task_;
};

// ---------------------------------------------------------------------------
// Hand-over

// plan.json in a staging directory; written by the old process, read by
// the update helper.
struct AppUpdatePlan {
  std::string root;
  std::string exe;
  std::string candidate;
  std::string backup;
  std::string version;
  std::string sha256;
  int port = 0;
  platform::ProcessId parentPID = 0;
};

OrderedJson toJson(const AppUpdatePlan& plan);

// The part of a path's last element from its last "." (empty without one).
std::string pathExtension(std::string_view path);

// Reads, checks the paths and the candidate's digest. Errors: the read
// error, "无效更新计划", "更新计划路径不匹配", "待更新程序校验失败".
Result<AppUpdatePlan> loadUpdatePlan(const std::string& path);
// Error: "更新计划路径不匹配".
Status validateUpdatePaths(const std::string& path, const AppUpdatePlan& plan);

// In the old process: copies the executable to the update helper, starts it
// and waits (50 x 100 ms) for plan.json.ready. Error: loadUpdatePlan's,
// a copy or start error, "更新助手未就绪，当前版本继续运行".
Status launchAppUpdate(const std::string& planPath);

// The update helper ("-update-helper <plan>"): waits for the old process,
// swaps the executables, starts the new version and rolls back when it
// does not become ready. Under a service manager (NOTIFY_SOCKET) it takes
// the main-process role before the old process exits and passes it on to
// whichever version it starts.
Status runUpdateHelper(const std::string& planPath);

// Copies settings.json and traffic.json (when present) beside the backup.
Status backupUpdateData(const AppUpdatePlan& plan);
// Puts the old executable and the copied files back and records the
// failure in app-update.json.
Status rollbackUpdate(const AppUpdatePlan& plan);
// Whether GET /api/v1/status on the plan's port shows the plan's version
// with every enabled node running, within limit.
bool waitUpdatedReady(const AppUpdatePlan& plan, std::chrono::milliseconds limit);
// Whether a status document shows version with every enabled node running.
bool updatedReady(std::string_view statusBody, std::string_view version);

}  // namespace nodeharbor
