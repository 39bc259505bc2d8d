/*
 * Adds or removes a value in the current user's Run key, whose commands Windows starts at logon.
 * setAutostart opens the key for writing, then either stores the command line from
 * autostartCommand or deletes the value, and Key closes the handle on every return.
 */
#include "platform/autostart.h"

#include <string>

#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

namespace {

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

std::string joinWindows(const std::string& dir, const char* name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

}  // namespace

std::string autostartCommand(const std::string& root) {
  return "\"" + joinWindows(root, "nodeharbor.exe") + "\" -no-open -dir \"" + root + "\"";
}

Status setAutostart(bool on, const std::string& root) {
  Key key;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::errorText(static_cast<DWORD>(rc)));
  if (on) {
    std::wstring value = win::widen(autostartCommand(root));
    // The byte count includes the terminating null, as REG_SZ data requires: 10 characters are
    // stored as 22 bytes.
    rc = RegSetValueExW(key.h, L"nodeharbor", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(win::errorText(static_cast<DWORD>(rc)));
    return {};
  }
  rc = RegDeleteValueW(key.h, L"nodeharbor");
  // A value that is already absent counts as success, so switching off twice works.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(win::errorText(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace nodeharbor::platform
