// The hand-over to a staged version: the plan, the update helper that swaps
// the executables once the old process has gone, the readiness wait for the
// new version and the roll-back when it does not come up.
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "net/fetch.h"
#include "platform/fs.h"
#include "update/internal.h"
#include "update/update.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using update_detail::memberIgnoringCase;

constexpr const char* kBadPlan = "无效更新计划";
constexpr const char* kOldStillRuns = "旧程序未退出，未执行更新";
constexpr const char* kDataFiles[] = {"settings.json", "traffic.json"};

std::string parentDir(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string nativeJoin(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

std::string dataDir(const AppUpdatePlan& plan) { return nativeJoin(plan.root, "data"); }

std::string rollbackCopy(const AppUpdatePlan& plan, std::string_view name) {
  return nativeJoin(parentDir(plan.backup), "rollback-" + std::string(name));
}

// Copies from to a new file at to (owner read-write); a missing from is skipped.
Status copyIfPresent(const std::string& from, const std::string& to) {
  if (platform::pathKind(from) == platform::PathKind::Missing) return {};
  auto bytes = readFile(from);
  if (!bytes) return fail(bytes.error());
  return writeFileAtomic(to, *bytes);
}

// The six arguments of a version started by the update helper.
platform::StartOptions programStart(const AppUpdatePlan& plan) {
  platform::StartOptions o;
  o.path = plan.exe;
  o.args = {"-dir", plan.root, "-panel", std::to_string(plan.port), "-no-open", "-resume-update"};
  return o;
}

// Under a service manager the process it supervises must be the program
// that runs, so the role moves with every start. systemd reads the sender's
// credentials when it handles the message, so the helper waits a moment
// before it may exit.
void handMainProcessTo(platform::ProcessId pid, bool exiting) {
  auto told = platform::notifyServiceManager("MAINPID=" + std::to_string(pid));
  if (told && *told && exiting) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Starts a version released at once; the watch, when it could be taken,
// lets the helper kill it.
struct Started {
  platform::ProcessId pid = 0;
  Result<platform::ProcessWatch> watch = fail("not started");
};

Result<Started> startProgram(const AppUpdatePlan& plan) {
  auto pid = platform::startDetached(programStart(plan));
  if (!pid) return fail(pid.error());
  Started s;
  s.pid = *pid;
  // A program that has already ended leaves no watch; nothing is left to kill.
  s.watch = platform::ProcessWatch::open(*pid);
  return s;
}

// Starts the version now in place again and hands it the main role.
Status restartInstalled(const AppUpdatePlan& plan) {
  auto started = startProgram(plan);
  if (!started) return fail(started.error());
  handMainProcessTo(started->pid, true);
  return {};
}

Status renameWithRetry(const std::string& from, const std::string& to, Clock::time_point deadline) {
  for (;;) {
    auto r = platform::renameFile(from, to);
    if (r) return r;
    if (Clock::now() > deadline) return fail(kOldStillRuns);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

OrderedJson toJson(const AppUpdatePlan& plan) {
  OrderedJson j = OrderedJson::object();
  j["Root"] = plan.root;
  j["Exe"] = plan.exe;
  j["Candidate"] = plan.candidate;
  j["Backup"] = plan.backup;
  j["Version"] = plan.version;
  j["SHA256"] = plan.sha256;
  j["Port"] = plan.port;
  j["ParentPID"] = plan.parentPID;
  return j;
}

std::string pathExtension(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (platform::isPathSeparator(path[i])) start = i + 1;
  std::string_view last = path.substr(start);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

Status validateUpdatePaths(const std::string& path, const AppUpdatePlan& plan) {
  const std::string dir = parentDir(path);
  const std::string expectedDir =
      (fs::path(plan.root) / "data" / "app-updates" / fs::path(dir).filename()).lexically_normal().string();
  if (dir != expectedDir || parentDir(plan.exe) != plan.root ||
      plan.candidate != nativeJoin(dir, platform::editionNames().executable) ||
      plan.backup != nativeJoin(dir, "previous" + pathExtension(plan.exe)))
    return fail("更新计划路径不匹配");
  return {};
}

Result<AppUpdatePlan> loadUpdatePlan(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return fail(kBadPlan);
  AppUpdatePlan plan;
  auto text_ = [&](const char* key, std::string& out) {
    const Json* v = memberIgnoringCase(*doc, key);
    if (v && !v->is_string() && !v->is_null()) return false;
    if (v && v->is_string()) out = v->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    const Json* v = memberIgnoringCase(*doc, key);
    if (v && !v->is_number_integer() && !v->is_null()) return false;
    if (v && v->is_number_integer()) out = v->get<int64_t>();
    return true;
  };
  int64_t port = 0;
  int64_t parent = 0;
  if (!text_("Root", plan.root) || !text_("Exe", plan.exe) || !text_("Candidate", plan.candidate) ||
      !text_("Backup", plan.backup) || !text_("Version", plan.version) || !text_("SHA256", plan.sha256) ||
      !number("Port", port) || !number("ParentPID", parent) || !releaseVersionText(plan.version) ||
      port < 1024 || port > 65535)
    return fail(kBadPlan);
  plan.port = static_cast<int>(port);
  plan.parentPID = parent;
  if (auto r = validateUpdatePaths(path, plan); !r) return fail(r.error());
  // An unreadable candidate digests as no bytes and fails here too.
  auto candidate = readFile(plan.candidate);
  if (digestBytes(candidate ? *candidate : std::string()) != plan.sha256) return fail("待更新程序校验失败");
  return plan;
}

Status launchAppUpdate(const std::string& planPath) {
  auto plan = loadUpdatePlan(planPath);
  if (!plan) return fail(plan.error());
  const std::string helper = nativeJoin(parentDir(planPath), platform::editionNames().helper);
  auto bytes = readFile(plan->exe);
  if (!bytes) return fail(bytes.error());
  if (auto w = writeFileAtomic(helper, *bytes); !w) return w;
  std::error_code ec;
  fs::permissions(helper, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + helper + ": " + ec.message());
  platform::StartOptions o;
  o.path = helper;
  o.args = {"-update-helper", planPath};
  if (auto started = platform::startDetached(o); !started) return fail(started.error());
  for (int i = 0; i < 50; ++i) {
    if (fileExists(planPath + ".ready")) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("更新助手未就绪，当前版本继续运行");
}

Status backupUpdateData(const AppUpdatePlan& plan) {
  for (const char* name : kDataFiles) {
    if (auto r = copyIfPresent(nativeJoin(dataDir(plan), name), rollbackCopy(plan, name)); !r) return r;
  }
  return {};
}

Status rollbackUpdate(const AppUpdatePlan& plan) {
  if (platform::pathKind(plan.backup) == platform::PathKind::Missing)
    return fail(osError("stat", plan.backup, ENOENT));
  if (platform::pathKind(plan.exe) != platform::PathKind::Missing) {
    if (auto r = platform::renameFile(plan.exe, plan.candidate); !r) return r;
  }
  if (auto r = platform::renameFile(plan.backup, plan.exe); !r) return r;
  for (const char* name : kDataFiles) {
    if (auto r = copyIfPresent(rollbackCopy(plan, name), nativeJoin(dataDir(plan), name)); !r) return r;
  }
  const AppUpdateState failed{"error", plan.version, true, "新版本未能启动，已恢复之前的版本", 0};
  return writeJSON(nativeJoin(dataDir(plan), "app-update.json"), toJson(failed));
}

bool updatedReady(std::string_view statusBody, std::string_view version) {
  auto doc = parseJSON(statusBody);
  if (!doc || !doc->is_object()) return false;
  const Json* v = memberIgnoringCase(*doc, "version");
  if (!v || !v->is_string() || v->get<std::string>() != version) return false;
  const Json* nodes = memberIgnoringCase(*doc, "nodes");
  if (!nodes || nodes->is_null()) return true;
  if (!nodes->is_array()) return false;
  for (const auto& n : *nodes) {
    if (!n.is_object()) return false;
    const Json* enabled = memberIgnoringCase(n, "enabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    const Json* status = memberIgnoringCase(n, "status");
    if (!status || !status->is_string() || status->get<std::string>() != "running") return false;
  }
  return true;
}

bool waitUpdatedReady(const AppUpdatePlan& plan, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string url = "http://127.0.0.1:" + std::to_string(plan.port) + "/api/v1/status";
  while (Clock::now() < deadline) {
    // Directly, never through a proxy: the new version is on this machine.
    auto body = fetchVia({""}, url, kReleaseIndexLimit, std::chrono::seconds(1));
    if (body && updatedReady(*body, plan.version)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

Status runUpdateHelper(const std::string& planPath) {
  auto loaded = loadUpdatePlan(planPath);
  if (!loaded) return fail(loaded.error());
  const AppUpdatePlan& plan = *loaded;
  auto old = platform::ProcessWatch::open(plan.parentPID);
  if (!old) return fail(old.error());
  // The service manager must not take the old process's exit for the end
  // of the service (and stop the helper with it).
  if (auto told = platform::notifyServiceManager("MAINPID=" + std::to_string(platform::currentProcessId()));
      !told)
    return fail(told.error());
  if (auto w = writeFileAtomic(planPath + ".ready", "ready"); !w) return w;
  if (!old->waitExit(std::chrono::milliseconds(45000))) return fail(kOldStillRuns);

  // Windows keeps the file of a process that just ended locked for a while.
  const auto renameDeadline = Clock::now() + std::chrono::seconds(45);
  if (auto r = renameWithRetry(plan.exe, plan.backup, renameDeadline); !r) return r;

  Status swapped = backupUpdateData(plan);
  if (swapped) swapped = platform::renameFile(plan.candidate, plan.exe);
  if (!swapped) {
    (void)platform::renameFile(plan.backup, plan.exe);
    (void)restartInstalled(plan);
    return swapped;
  }

  auto started = startProgram(plan);
  if (started) {
    handMainProcessTo(started->pid, false);
    if (waitUpdatedReady(plan, std::chrono::seconds(40))) return {};
    if (started->watch) {
      (void)started->watch->kill();
      (void)started->watch->waitExit(std::chrono::seconds(30));
    }
  }
  if (auto r = rollbackUpdate(plan); !r) return r;
  return restartInstalled(plan);
}

}  // namespace nodeharbor
