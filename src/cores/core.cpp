// One core process and the calls that run the core executables: the
// document check and the paths and environment both share.
#include <chrono>

#include "cores/internal.h"
#include "platform/fs.h"

namespace nodeharbor {

struct Core::State {
  platform::Process cmd;
  Signal done;
  platform::ExitStatus err;  // written by the waiter before done closes
};

Core::Core(platform::Process process, std::string hash, std::uint64_t serial)
    : state_(std::make_shared<State>()), hash_(std::move(hash)), serial_(serial) {
  state_->cmd = std::move(process);
  // The waiter shares the state, so that it may outlive this object when a
  // process cannot be reaped in time.
  waiter_ = std::thread([s = state_] {
    s->err = s->cmd.wait();
    s->done.close();
  });
}

Core::~Core() {
  stop();
  if (state_->done.closed()) {
    waiter_.join();
  } else {
    waiter_.detach();
  }
}

bool Core::alive() const { return !state_->done.closed(); }

void Core::stop() {
  if (state_->done.closed()) return;
  (void)state_->cmd.kill();
  state_->done.waitFor(std::chrono::seconds(4));
}

bool Core::waitExit(std::chrono::milliseconds limit) const { return state_->done.waitFor(limit); }

platform::ProcessId Core::pid() const { return state_->cmd.pid(); }

std::optional<platform::ExitStatus> Core::exitResult() const {
  if (!state_->done.closed()) return std::nullopt;
  return state_->err;
}

std::string corePath(const std::string& root, std::string_view name) {
  const std::string bin = joinPath(root, "bin");
  const std::string suffix(platform::kExecutableSuffix);
  if (engineOf(name) == "sing-box") return joinPath(joinPath(bin, "sing_box"), "sing-box" + suffix);
  return joinPath(joinPath(bin, "xray"), "xray" + suffix);
}

std::vector<std::string> coreEnv(const std::string& root) {
  // The launcher adds these to the inherited environment, replacing an
  // inherited value of the same name.
  return {"XRAY_LOCATION_ASSET=" + joinPath(root, "bin")};
}

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return std::string(s.substr(b, e - b + 1));
}

// The last limit bytes, starting on a character boundary so the message
// stays valid UTF-8 wherever it is shown.
std::string tailBytes(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t start = s.size() - limit;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  s.erase(0, start);
  return s;
}

}  // namespace

Status validateCore(platform::Launcher& launcher, const std::string& root, const std::string& key,
                    const std::string& documentPath, const std::string& executable) {
  const std::string engine(engineOf(key));
  if (!fileExists(executable)) return fail(engine + " 核心不存在，请放入 bin 或在面板更新");
  platform::StartOptions o;
  o.path = executable;
  if (engine == "sing-box") {
    o.args = {"check", "-c", documentPath};
  } else {
    o.args = {"run", "-test", "-config", documentPath};
  }
  o.env = coreEnv(root);
  o.workDir = root;
  o.output = platform::Output::Capture;
  auto run = launcher.run(o, std::chrono::seconds(15));
  std::string detail;
  if (!run) {
    detail = run.error().message;
  } else if (run->ok()) {
    return {};
  } else {
    detail = trimSpace(run->output);
    if (detail.empty()) detail = run->status.text();
  }
  return fail(engine + " 配置校验失败：" + tailBytes(std::move(detail), 1500));
}

}  // namespace nodeharbor
