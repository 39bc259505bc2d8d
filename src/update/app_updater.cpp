// The application update of the running program: check, download, verify,
// stage, plan and hand over, with the phases shown to the user.
#include <filesystem>
#include <system_error>

#include "cores/install.h"
#include "platform/fs.h"
#include "settings/store.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/version.h"
#include "version.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusy = "更新正在进行，请稍后";

std::string trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Creates and removes a file in the root, as the update helper will have to.
bool rootWritable(const std::string& root) {
  const std::string probe = (fs::path(root) / (".update-permission-" + newID())).string();
  auto file = platform::File::open(probe, platform::OpenMode::WriteExclusive);
  if (!file) return false;
  (void)file->close();
  (void)platform::removeFile(probe);
  return true;
}

// A staging directory of this run, removed again unless the update helper
// has taken it over: a failed update leaves nothing behind.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  ~Staging() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // links inside are removed, never followed
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }
  void handOver() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

AppUpdater::AppUpdater(Deps deps) : d_(std::move(deps)), dataDir_((fs::path(d_.root) / "data").string()) {}

AppUpdater::~AppUpdater() { join(); }

void AppUpdater::join() {
  if (task_.joinable()) task_.join();
}

Result<AppUpdateState> AppUpdater::checkAppUpdate() {
  {
    StateLock l(d_.mu);
    if (d_.coreUpdater.busy()) return fail(kBusy);
  }
  auto offer = findAppUpdate(d_.fetch);
  if (!offer) return fail(offer.error());
  StateLock l(d_.mu);
  if (d_.coreUpdater.busy()) return d_.state;
  if (newerVersion(offer->version, kVersion)) {
    d_.state =
        AppUpdateState{"available", offer->version, true, "发现新版本，可以在线更新", offer->file.size};
  } else {
    d_.state = AppUpdateState{"current", offer->version, false, "已是最新版本", 0};
  }
  return d_.state;
}

Status AppUpdater::startAppUpdate() {
  StateLock l(d_.mu);
  if (!d_.coreUpdater.claimBusy()) return fail(kBusy);
  d_.state = AppUpdateState{"checking", "", false, "正在检查新版本", 0};
  // A former run has cleared the flag as its last step.
  join();
  task_ = std::thread([this] {
    if (auto r = prepareAppUpdate(); !r) {
      updatePhase("error", r.error().message);
      StateLock done(d_.mu);
      d_.coreUpdater.releaseBusy();
    }
  });
  return {};
}

void AppUpdater::updatePhase(const std::string& phase, const std::string& message) {
  OrderedJson doc;
  {
    StateLock l(d_.mu);
    d_.state.phase = phase;
    d_.state.message = message;
    doc = toJson(d_.state);
  }
  // The phase is shown either way; the file only helps the next start.
  (void)writeJSON((fs::path(dataDir_) / "app-update.json").string(), doc);
}

Result<std::string> AppUpdater::downloadPackage(const AppUpdateOffer& offer) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto bytes =
        d_.fetch(offer.file.url, kAppPackageLimit, std::chrono::seconds(180), RedirectScope::SameHost);
    if (bytes && static_cast<int64_t>(bytes->size()) == offer.file.size &&
        digestBytes(*bytes) == offer.file.sha256)
      return bytes;
  }
  return fail("更新包下载不完整或校验失败，请稍后重试");
}

Status AppUpdater::checkCandidate(const std::string& exe, const std::string& version) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  platform::StartOptions o;
  o.path = exe;
  o.args = {"-version"};
  o.output = platform::Output::CaptureStdout;
  o.captureLimit = 64 * 1024;
  auto printed = d_.launcher.run(o, left());
  if (!printed || !printed->ok() || trimSpace(printed->output) != version)
    return fail("新版本程序检查失败，当前版本继续运行");
  o.args = {"-dir", d_.root, "-check"};
  o.output = platform::Output::Discard;
  auto checked = d_.launcher.run(o, left());
  if (!checked || !checked->ok()) return fail("新版本核心兼容性检查未通过，当前版本继续运行");
  return {};
}

Status AppUpdater::prepareAppUpdate() {
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  if (fs::path(*exe).parent_path().lexically_normal() != fs::path(d_.root).lexically_normal())
    return fail("请从安装目录中的主程序运行在线更新");
  if (!rootWritable(d_.root)) return fail("安装目录不可写，请先使用新版安装脚本升级一次，以启用在线更新");

  auto offer = findAppUpdate(d_.fetch);
  if (!offer) return fail(offer.error());
  if (!newerVersion(offer->version, kVersion)) return fail("已是最新版本");
  {
    StateLock l(d_.mu);
    d_.state.latest = offer->version;
    d_.state.size = offer->file.size;
  }
  updatePhase("downloading", "正在下载并校验更新包，当前代理继续运行");
  auto package = downloadPackage(*offer);
  if (!package) return fail(package.error());

  Staging stagingDir((fs::path(dataDir_) / "app-updates" / newID()).string());
  const std::string& staging = stagingDir.path();
  if (auto made = makeDirs(staging); !made) return made;
  auto candidate = extractAppUpdate(*package, staging, offer->version);
  if (!candidate) return fail(candidate.error());
  package->clear();

  updatePhase("validating", "正在检查新版本兼容性");
  if (auto r = copyMissingRules(staging, d_.root); !r) return r;
  if (auto r = checkCandidate(*candidate, offer->version); !r) return r;
  {
    // The update helper backs up the files as they are now.
    StateLock l(d_.mu);
    if (auto r = d_.settings.save(); !r) return r;
  }

  AppUpdatePlan plan;
  plan.root = d_.root;
  plan.exe = *exe;
  plan.candidate = *candidate;
  plan.backup = (fs::path(staging) / ("previous" + pathExtension(*exe))).string();
  plan.version = offer->version;
  auto staged = readFile(*candidate);
  if (!staged) return fail(staged.error());
  plan.sha256 = digestBytes(*staged);
  plan.port = d_.panelPort;
  plan.parentPID = platform::currentProcessId();
  const std::string planPath = (fs::path(staging) / "plan.json").string();
  if (auto w = writeJSON(planPath, toJson(plan)); !w) return w;

  updatePhase("restarting", "下载校验完成，后台正在自动重启并恢复节点");
  if (auto r = launchAppUpdate(planPath); !r) return r;
  stagingDir.handOver();
  d_.requestQuit();
  return {};
}

}  // namespace nodeharbor
