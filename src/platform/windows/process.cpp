// Child processes on Windows: CreateProcessW with a hidden window and no
// console, an explicit list of the handles the child inherits, and waits on
// the process handle.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/wait_turn.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

// The waiter with the turn owns capture.
struct Process::Impl : WaitTurn {
  DWORD pid = 0;
  win::UniqueHandle process;  // held until the end, so the id is never reused under us
  win::UniqueHandle capture;  // read end of the output pipe

  std::mutex outputMu;  // guards output
  std::string output;
  // 0 means no limit: the whole output is kept.
  std::size_t captureLimit = 0;
};

struct Launcher::Impl {};

namespace {

using Clock = WaitClock;
// Bounds the last drain, since a grandchild holding the write end could feed the pipe for ever.
// With a 64 KiB buffer, 64 reads take at most 4 MiB.
constexpr int kDrainReadsAfterExit = 64;

// Trims only once the text exceeds twice the limit, so that not every append moves the tail. With
// a limit of 1000, 2000 bytes stay untouched and 2001 are cut to the last 1000.
void appendTail(Process::Impl& p, const char* data, std::size_t n) {
  std::lock_guard lock(p.outputMu);
  p.output.append(data, n);
  if (p.captureLimit > 0 && p.output.size() > 2 * p.captureLimit) {
    p.output.erase(0, p.output.size() - p.captureLimit);
  }
}

// Anonymous pipes cannot be waited on, so the waiter looks at what is
// buffered and reads exactly that. Caller has the waiter's turn.
void drainCapture(Process::Impl& p, int maxReads) {
  char buf[65536];
  for (int i = 0; p.capture.valid() && i < maxReads; ++i) {
    DWORD available = 0;
    if (!::PeekNamedPipe(p.capture.get(), nullptr, 0, nullptr, &available, nullptr)) {
      p.capture.reset();  // every writer is gone
      return;
    }
    // Empty but still open: the pipe is kept for the next round.
    if (available == 0) return;
    DWORD got = 0;
    // Asking for no more than is buffered keeps ReadFile from blocking.
    DWORD want = std::min<DWORD>(available, sizeof buf);
    if (!::ReadFile(p.capture.get(), buf, want, &got, nullptr) || got == 0) {
      p.capture.reset();
      return;
    }
    appendTail(p, buf, got);
  }
}

// Records the result once; later calls change nothing. A failed wait is recorded as well, with its
// error text, so that other waiters stop instead of trying for ever.
void collect(Process::Impl& p, DWORD waitResult) {
  std::lock_guard lock(p.mu);
  if (p.reaped) return;
  ExitStatus s;
  DWORD code = 0;
  if (waitResult == WAIT_FAILED) {
    s.error = "wait: " + win::lastErrorText();
  } else if (!::GetExitCodeProcess(p.process.get(), &code)) {
    s.error = "wait: " + win::lastErrorText();
  } else {
    s.code = static_cast<int>(code);
  }
  p.status = std::move(s);
  p.reaped = true;
}

std::optional<ExitStatus> waitUntil(Process::Impl& p, std::optional<Clock::time_point> deadline) {
  return waitForExit(p, deadline, [&p](std::optional<Clock::time_point> until) {
    // With a capture pipe the pipe is looked at regularly.
    const long long block = blockMillis(until, p.capture.valid() ? 10 : -1);
    DWORD r = ::WaitForSingleObject(p.process.get(), block < 0 ? INFINITE : static_cast<DWORD>(block));
    drainCapture(p, 16);
    if (r != WAIT_OBJECT_0 && r != WAIT_FAILED) return false;
    drainCapture(p, kDrainReadsAfterExit);
    p.capture.reset();
    collect(p, r);
    return true;
  });
}

// The colon counts too, so "C:tool.exe" is taken as a path and not searched for in PATH.
bool hasSeparator(std::string_view path) { return path.find_first_of("\\/:") != std::string_view::npos; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of null-terminated strings, ended by an empty one.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(win::narrow(p));
  ::FreeEnvironmentStringsW(block);
  return out;
}

// "A=1\0B=2\0\0" as CreateProcessW wants it with CREATE_UNICODE_ENVIRONMENT.
std::wstring environmentBlock(const std::vector<std::string>& overrides) {
  std::wstring block;
  for (const auto& entry : detail::mergeEnvironment(currentEnvironment(), overrides, true)) {
    block += win::widen(entry);
    block += L'\0';
  }
  // An empty block still needs two nulls; with entries, the last one brings the first of them.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// What createChild hands over. thread is needed to resume a suspended child; captureRead stays
// empty unless output is captured.
struct Started {
  win::UniqueHandle process;
  win::UniqueHandle thread;
  DWORD pid = 0;
  win::UniqueHandle captureRead;
};

// Creates the child. suspended leaves its first thread stopped so that it
// can join a job before it runs any code.
Result<Started> createChild(const StartOptions& o, bool suspended) {
  std::string path = o.path;
  if (!hasSeparator(path)) {
    auto found = findExecutable(path);
    if (!found) return fail(found.error());
    path = std::move(*found);
  }
  std::wstring wpath = win::widen(path);
  std::wstring commandLine = win::widen(detail::windowsCommandLine(o.path, o.args));
  std::wstring env = environmentBlock(o.env);
  std::wstring workDir = win::widen(o.workDir);
  if (!o.workDir.empty()) {
    DWORD attrs = ::GetFileAttributesW(workDir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail("chdir " + o.workDir + ": " + win::lastErrorText());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail("chdir " + o.workDir + ": " + win::errorText(ERROR_DIRECTORY));
    }
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null.valid()) return fail("open NUL: " + win::lastErrorText());
  HANDLE out = null.get(), err = null.get();
  win::UniqueHandle file, pipeRead, pipeWrite;
  switch (o.output) {
    case Output::Discard:
      break;
    case Output::AppendToFile: {
      auto opened = win::openAppend(o.outputPath, true);
      if (!opened) return fail(opened.error());
      file = std::move(*opened);
      out = err = file.get();
    } break;
    case Output::Capture:
    case Output::CaptureStdout: {
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, &inheritable, 0)) return fail("pipe: " + win::lastErrorText());
      pipeRead.reset(r);
      pipeWrite.reset(w);
      // Our end stays here.
      ::SetHandleInformation(pipeRead.get(), HANDLE_FLAG_INHERIT, 0);
      out = pipeWrite.get();
      if (o.output == Output::Capture) err = pipeWrite.get();
      break;
    }
  }

  // Only these handles reach the child, whatever else is inheritable.
  std::vector<HANDLE> inherit{null.get()};
  for (HANDLE h : {out, err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStorage(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return fail("fork/exec " + o.path + ": " + win::lastErrorText());
  }
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail("fork/exec " + o.path + ": " + win::lastErrorText());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (suspended) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wpath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        o.workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi)) {
    return fail("fork/exec " + o.path + ": " + win::lastErrorText());
  }
  Started s;
  s.process.reset(pi.hProcess);
  s.thread.reset(pi.hThread);
  s.pid = pi.dwProcessId;
  s.captureRead = std::move(pipeRead);
  // The parent's copies of null, file and pipeWrite close here: the child
  // holds its own, and the capture pipe reports its end when the child ends.
  return s;
}

}  // namespace

std::string ExitStatus::text() const {
  if (!error.empty()) return error;
  // Printed unsigned, as Windows codes are usually read: 0xC0000005 is negative as an int but
  // appears as 3221225477.
  return "exit status " + std::to_string(static_cast<std::uint32_t>(code));
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The child held so far is killed and collected before the new one moves in, so assignment can
// block.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() { release(); }

// Dropping a Process ends its child: one not yet collected is killed and waited for. A moved-from
// object has no state and does nothing.
void Process::release() {
  if (!impl_) return;
  if (!exitStatus()) {
    (void)kill();
    wait();
  }
  impl_.reset();
}

ProcessId Process::pid() const { return impl_ ? static_cast<ProcessId>(impl_->pid) : -1; }

// Only requests the end, with exit code 1; the status appears once somebody waits. Without a
// child, or after collection, it succeeds at once.
Status Process::kill() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return {};
  if (::TerminateProcess(impl_->process.get(), 1)) return {};
  // Saved before the wait below can overwrite it.
  DWORD e = ::GetLastError();
  // Already ended on its own: nothing left to kill.
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  return fail("TerminateProcess: " + win::errorText(e));
}

ExitStatus Process::wait() {
  if (!impl_) return ExitStatus{-1, 0, "wait: process not started"};
  // Without a deadline waitUntil returns only with a status, so the dereference holds.
  return *waitUntil(*impl_, std::nullopt);
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds limit) {
  // An object without a child gives an error status, not nullopt, which would read as time running
  // out and keep a polling caller going.
  if (!impl_) return ExitStatus{-1, 0, "wait: process not started"};
  return waitUntil(*impl_, Clock::now() + limit);
}

std::optional<ExitStatus> Process::exitStatus() const {
  if (!impl_) return std::nullopt;
  return impl_->collected();
}

// Hands over the output gathered so far and empties the store. It does not read the pipe itself:
// new text arrives only while somebody waits.
std::string Process::takeOutput() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->outputMu);
  std::string out = std::move(impl_->output);
  impl_->output.clear();
  // appendTail lets the text reach twice the limit, so the exact cut is made here: 1500 bytes
  // under a limit of 1000 lose the first 500.
  if (impl_->captureLimit > 0 && out.size() > impl_->captureLimit) {
    out.erase(0, out.size() - impl_->captureLimit);
  }
  return out;
}

Launcher::Launcher() : impl_(std::make_unique<Impl>()) {}
Launcher::~Launcher() = default;

Result<Process> Launcher::start(const StartOptions& options) {
  auto started = createChild(options, options.job != nullptr);
  if (!started) return fail(started.error());
  auto state = std::make_shared<Process::Impl>();
  state->pid = started->pid;
  state->process = std::move(started->process);
  state->capture = std::move(started->captureRead);
  state->captureLimit = options.captureLimit;
  // Built before the job is joined, because assignJob needs a Process.
  Process child(std::move(state));
  if (options.job) {
    // Joined while still suspended, so nothing it starts escapes the job.
    assignJob(options.job, child);
    ::ResumeThread(started->thread.get());
  }
  return child;
}

Result<ProcessId> startDetached(const StartOptions& options) {
  // Nobody would drain the pipe of a detached child.
  if (options.output == Output::Capture || options.output == Output::CaptureStdout) {
    return fail("start: the output of a detached process cannot be captured");
  }
  // A job kills its members when it closes, which a detached child must outlive.
  if (options.job) return fail("start: a detached process cannot be in a job");
  auto started = createChild(options, false);
  if (!started) return fail(started.error());
  // Both handles are released at once; nobody waits for it.
  return static_cast<ProcessId>(started->pid);
}

// Finds the file to run. A name with a separator is tried where it points; a bare one in each PATH
// directory in order, and the first match wins.
Result<std::string> findExecutable(const std::string& name) {
  std::vector<std::string> exts;
  {
    wchar_t buf[1024];
    DWORD n = ::GetEnvironmentVariableW(L"PATHEXT", buf, 1024);
    // An unset, empty or overlong PATHEXT falls back to the four usual extensions.
    std::string list = (n > 0 && n < 1024) ? win::narrow(std::wstring_view(buf, n)) : ".COM;.EXE;.BAT;.CMD";
    std::size_t start = 0;
    while (start <= list.size()) {
      auto semi = list.find(';', start);
      std::string ext = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      // Empty parts are skipped and a missing dot is added: ".EXE;;CMD" gives ".EXE" and ".CMD".
      if (!ext.empty()) exts.push_back(ext.front() == '.' ? ext : "." + ext);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  auto isFile = [](const std::string& p) {
    DWORD attrs = ::GetFileAttributesW(win::widen(p).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  };
  // The name itself when it has an extension, then with each of PATHEXT.
  auto withExtensions = [&](const std::string& base) -> std::optional<std::string> {
    auto slash = base.find_last_of("\\/");
    auto dot = base.find_last_of('.');
    // The dot must follow the last separator: "C:\v1.2\tool" has no extension.
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (hasExt && isFile(base)) return base;
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  if (hasSeparator(name)) {
    if (auto found = withExtensions(name)) return *found;
    return fail("exec: \"" + name + "\": " + win::errorText(ERROR_FILE_NOT_FOUND));
  }
  if (!name.empty()) {
    std::wstring pathVar(32767, L'\0');
    DWORD n = ::GetEnvironmentVariableW(L"PATH", pathVar.data(), static_cast<DWORD>(pathVar.size()));
    // A failed or cut read leaves an empty list, so nothing is searched.
    pathVar.resize(n < pathVar.size() ? n : 0);
    std::string dirs = win::narrow(pathVar);
    std::size_t start = 0;
    while (start <= dirs.size()) {
      auto semi = dirs.find(';', start);
      std::string dir = dirs.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      // PATH entries may be quoted; the quotes are not part of the directory.
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      // An empty entry would turn into "\name", the root of the current drive, so it is skipped.
      if (!dir.empty()) {
        if (auto found = withExtensions(dir + "\\" + name)) return *found;
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

}  // namespace nodeharbor::platform
