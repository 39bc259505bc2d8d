// The running program's own path and command line.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace nodeharbor::platform {

Result<std::string> executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and n equals the buffer size, so only n below the size
    // proves it complete. The buffer then doubles: 260, 520, 1040.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW failed with error " + std::to_string(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // "C:\app\x.exe" yields "C:\app", without a trailing separator.
  auto slash = buf.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return fail("executable path has no directory");
  return win::narrow(std::wstring_view(buf).substr(0, slash));
}

void useParentConsole() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;  // redirected: keep it
  // Fails when the parent has no console; stdout and stderr then stay as they were.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* ignored = nullptr;
  (void)::freopen_s(&ignored, "CONOUT$", "w", stdout);
  (void)::freopen_s(&ignored, "CONOUT$", "w", stderr);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  // Splits the wide command line again because argv has passed through the ANSI code page, which
  // loses characters outside it. argv serves only when the split fails.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace nodeharbor::platform
