// Installing and updating the core executables of the running program.
#include "cores/install.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "cores/cores.h"
#include "net/fetch.h"
#include "platform/fs.h"
#include "util/crypto.h"
#include "util/version.h"

namespace nodeharbor {

namespace {

namespace fs = std::filesystem;

// Both fetches run while updateCore holds the health gate exclusively, so raising these limits
// also lengthens the time a slow server can keep the gate closed.
constexpr auto kReleaseTimeout = std::chrono::seconds(20);
constexpr auto kPackageTimeout = std::chrono::seconds(90);

bool knownEngine(std::string_view engine) { return engine == "xray" || engine == "sing-box"; }

// The request path of an engine's newest release on the GitHub REST API.
std::string_view releasePath(std::string_view engine) {
  // Every name but "xray" yields the sing-box path, so callers check knownEngine first. The Xray
  // path asks for a list of up to 20 releases and the other for a single one, which is why
  // parseRelease is told the engine.
  return engine == "xray" ? "/repos/XTLS/Xray-core/releases?per_page=20"
                          : "/repos/SagerNet/sing-box/releases/latest";
}

Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail("rename " + from + " " + to + ": " + ec.message());
  return {};
}

// The error is dropped on purpose of the callers' use: a file that is already gone is a normal
// case for them.
void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Writes the new executable: owner-only, and executable so the core can run.
Status writeExecutable(const std::string& path, const std::string& bytes) {
  if (auto made = makeDirs(fs::path(path).parent_path().string()); !made) return made;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(osError("open", path, errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the stream state tested next.
    out.close();
    if (!out) return fail("write " + path + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + path + ": " + ec.message());
  return {};
}

// Removes the files of one update run however it ends.
struct ScratchFiles {
  std::vector<std::string> paths;
  ~ScratchFiles() {
    for (const auto& p : paths) removeFile(p);
  }
};

}  // namespace

CoreUpdater::CoreUpdater(StateMutex& mu, SettingsStore& settings, CoreHost& host, CoreSupervisor& cores,
                         const Signal& shutdown, Fetcher fetch)
    : mu_(mu),
      settings_(settings),
      host_(host),
      cores_(cores),
      shutdown_(shutdown),
      fetch_(std::move(fetch)) {}

// Test and set are two steps, so the caller must hold the state lock; updateCore does so here and
// again when it releases the flag.
bool CoreUpdater::claimBusy() {
  if (busy_) return false;
  busy_ = true;
  return true;
}

void CoreUpdater::readCoreVersions() {
  for (const char* engine : {"xray", "sing-box"})
    settings_.cfg.updated[engine] = coreVersion(host_.launcher(), corePath(host_.root(), engine), engine);
}

Result<Release> CoreUpdater::latestRelease(std::string_view engine) const {
  if (!knownEngine(engine)) return fail(kUnknownEngine);
  auto body = fetch_(githubAPIBase() + std::string(releasePath(engine)), kReleaseListLimit, kReleaseTimeout,
                     RedirectScope::CoreRelease);
  if (!body) return fail(body.error());
  return parseRelease(engine, *body);
}

Status CoreUpdater::ensureCore(std::string_view engine) {
  if (!knownEngine(engine)) return fail(kUnknownEngine);
  const std::string path = corePath(host_.root(), engine);
  std::error_code ec;
  auto st = fs::status(path, ec);
  // file_size reports failure through ec and returns the largest value, which would pass the "> 0"
  // test; hence the second look at ec. An empty file counts as missing.
  if (!ec && fs::is_regular_file(st) && fs::file_size(path, ec) > 0 && !ec) return {};
  bool autoDownload;
  {
    // The lock covers only this read and is gone before updateCore, which takes the same lock
    // itself.
    StateLock l(mu_);
    autoDownload = settings_.cfg.autoDownload;
  }
  if (autoDownload) return updateCore(engine);
  return fail(std::string(engine) + " 核心缺失，请开启自动下载或在全局设置安装");
}

Status CoreUpdater::updateCore(std::string_view engineView) {
  if (!knownEngine(engineView)) return fail(kUnknownEngine);
  const std::string engine(engineView);

  // The busy flag is claimed before waiting for the health gate, so a second
  // request is refused at once instead of queueing behind this run.
  {
    StateLock l(mu_);
    if (!claimBusy()) return fail("已有核心正在更新");
    settings_.event("正在检查 " + engine + " 官方更新");
  }
  // Taken while the state lock is not held. The order is gate first, state lock second, and
  // swapCore runs with both.
  std::unique_lock<std::shared_mutex> gate(healthGate_);
  const std::string exe = corePath(host_.root(), engine);
  const std::string next = exe + ".next" + std::string(platform::kExecutableSuffix);
  const std::string checkDoc = joinPath(host_.dataDir(), engine + ".update-check.json");
  // Declared after the gate and before the final lock, so the files are removed after the state
  // lock is released but while the gate is still held. A following update therefore cannot lose
  // its own files of the same names. After a swap the ".next" file has been renamed and its
  // removal does nothing.
  ScratchFiles scratch{{next, checkDoc}};

  // Downloading and unpacking run without the state lock, which stageCore takes only briefly to
  // report an event.
  Result<StagedCore> staged = stageCore(engine, exe, next);
  StateLock l(mu_);
  Status result = staged ? swapCore(engine, *staged, exe, next, checkDoc) : Status(fail(staged.error()));
  releaseBusy();
  return result;
}

Result<CoreUpdater::StagedCore> CoreUpdater::stageCore(const std::string& engine, const std::string& exe,
                                                       const std::string& next) {
  auto release = latestRelease(engine);
  if (!release) return fail(release.error());
  StagedCore staged;
  staged.tag = release->tagName;
  staged.local = coreVersion(host_.launcher(), exe, engine);
  if (!newerVersion(staged.tag, staged.local)) return staged;

  const std::string os(platform::kOS), arch(platform::kArch);
  auto assetName = coreAssetName(engine, staged.tag, os, arch);
  if (!assetName) return fail(assetName.error());
  const ReleaseAsset* asset = nullptr;
  for (const auto& a : release->assets)
    if (a.name == *assetName) {
      asset = &a;
      break;
    }
  if (!asset) return fail("此版本没有匹配的 " + os + "/" + arch + " 核心包");
  if (!asset->digest.starts_with("sha256:")) return fail("官方接口未提供 SHA-256 校验值，已保留现有核心");

  {
    StateLock l(mu_);
    settings_.event("正在下载 " + engine + " " + staged.tag);
  }
  auto package =
      fetch_(asset->browserDownloadURL, kCoreSizeLimit, kPackageTimeout, RedirectScope::CoreRelease);
  if (!package) return fail(package.error());
  if (sha256Hex(*package) != std::string_view(asset->digest).substr(7))
    return fail("下载校验失败，已保留现有核心");

  auto payload = extractCorePayload(*package, fs::path(exe).filename().string());
  package->clear();
  package->shrink_to_fit();
  if (!payload) return fail(payload.error());
  if (payload->empty()) return fail(kNoCoreInPackage);
  if (auto w = writeExecutable(next, *payload); !w) return fail(w.error());
  staged.ready = true;
  return staged;
}

// Runs with the state lock held. Everything up to stopEngine only checks, so a refusal there
// leaves the running cores and the installed file as they were; from then on each failure has to
// bring the former core back.
Status CoreUpdater::swapCore(const std::string& engine, const StagedCore& staged, const std::string& exe,
                             const std::string& next, const std::string& checkDoc) {
  if (!staged.ready) {
    settings_.cfg.updated[engine] = staged.local;
    (void)settings_.save();
    settings_.event(engine + " 本机版本已是最新或高于官方返回版本，保留现有核心");
    return {};
  }
  // Shutdown has stopped the cores (or is about to); a swap now would start
  // them again behind its back.
  if (shutdown_.closed()) return fail("程序正在退出，未替换核心");
  CoreSupervisor& cores = cores_;

  // Every document the engine runs now, and for sing-box also the one with
  // all its nodes, must pass the new executable's own check.
  std::vector<std::string> keys;
  // For sing-box this gathers one key per node process. The bare "sing-box" key is added
  // afterwards because it is never run and so is not among the core keys.
  for (auto& k : cores.coreKeys())
    if (engineOf(k) == engine) keys.push_back(std::move(k));
  if (engine == "sing-box") keys.push_back("sing-box");
  for (const auto& key : keys) {
    // Built as the new core will see them: what it refuses is left out.
    if (auto w = writeJSON(checkDoc, cores.coreConfig(key, staged.tag).document); !w) return w;
    if (auto v = validateCore(host_.launcher(), host_.root(), key, checkDoc, next); !v)
      return fail("新版不兼容现有配置，未替换：" + v.error().text());
  }

  const std::string previous = exe + ".previous";
  // The engine's cores stop before its executable is moved, and the backup of an earlier update is
  // cleared to free the name for this one.
  cores.stopEngine(engine);
  removeFile(previous);
  std::error_code ec;
  // False on a first installation; a failure later then ends with no executable instead of a
  // restored one.
  const bool hadFormer = fs::exists(exe, ec);
  if (hadFormer) {
    // The old executable is still in place when this rename fails, so reconciling is enough to
    // start the cores on it again.
    if (auto r = renameFile(exe, previous); !r) {
      (void)cores.reconcileEngine(engine);
      return r;
    }
  }
  Status swapped = renameFile(next, exe);
  // Read before the new version overwrites it, because the roll-back below needs it.
  const std::string formerVersion = settings_.cfg.updated[engine];
  if (swapped) {
    // The documents follow the version of the core that is to run them.
    settings_.cfg.updated[engine] = coreVersion(host_.launcher(), exe, engine);
    swapped = cores.reconcileEngine(engine);
  }
  if (swapped) {
    // A failed save is returned to the caller, but the new core stays installed and running. The
    // ".previous" file also stays until the next swap removes it.
    Status saved = settings_.save();
    settings_.event(engine + " 已更新至 " + staged.tag);
    return saved;
  }

  // Some cores may already be running on the new executable when another one fails, so they are
  // stopped before the file is removed.
  cores.stopEngine(engine);
  removeFile(exe);
  if (hadFormer) (void)renameFile(previous, exe);
  // Restored before reconciling, so that the documents are built for the old core again.
  settings_.cfg.updated[engine] = formerVersion;
  if (auto back = cores.reconcileEngine(engine); !back)
    settings_.event("恢复核心失败：" + back.error().text());
  // The caller gets the reason the new core failed; a failure of the roll-back itself appears only
  // as an event.
  return fail("新版启动失败，已尝试恢复旧核心：" + swapped.error().text());
}

}  // namespace nodeharbor
