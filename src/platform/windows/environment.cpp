// The wide-character environment, so values outside the ANSI code page
// arrive intact.
#include "platform/environment.h"

#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wide = win::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

}  // namespace nodeharbor::platform
