// What the self-update needs from Windows: the edition's file names, the
// running executable and a process handle on the old process.
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

const EditionNames& editionNames() {
  static const EditionNames names{"nodeharbor-update-windows-amd64.zip", "nodeharbor.exe", "windows-amd64",
                                  "update-helper.exe"};
  return names;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW: " + win::lastErrorText());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The final path, with links and junctions resolved.
  win::UniqueHandle file(::CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fail("open " + win::narrow(buf) + ": " + win::lastErrorText());
  std::wstring final(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final.size()) return fail("GetFinalPathNameByHandleW: " + win::lastErrorText());
  final.resize(n);
  // The \\?\ prefix is dropped so that the path compares with the root as given.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final = L"\\\\" + final.substr(8);
  } else if (final.rfind(L"\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  return win::narrow(final);
}

ProcessId currentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

struct ProcessWatch::Impl {
  win::UniqueHandle process;
};

Result<ProcessWatch> ProcessWatch::open(ProcessId pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return fail("OpenProcess: " + win::lastErrorText());
  auto impl = std::make_unique<Impl>();
  impl->process.reset(h);
  return ProcessWatch(std::move(impl));
}

ProcessWatch::ProcessWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessWatch::ProcessWatch(ProcessWatch&&) noexcept = default;
ProcessWatch& ProcessWatch::operator=(ProcessWatch&&) noexcept = default;
ProcessWatch::~ProcessWatch() = default;

bool ProcessWatch::waitExit(std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

Status ProcessWatch::kill() {
  if (::TerminateProcess(impl_->process.get(), 1)) return {};
  DWORD e = ::GetLastError();
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  return fail("TerminateProcess: " + win::errorText(e));
}

// Windows services hand over through the service control manager, not here.
Result<bool> notifyServiceManager(std::string_view) { return false; }

}  // namespace nodeharbor::platform
