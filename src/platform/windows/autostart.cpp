#include "platform/autostart.h"

#include <windows.h>

#include <string>

namespace nodeharbor::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string systemError(LONG code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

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
  if (rc != ERROR_SUCCESS) return fail(systemError(rc));
  if (on) {
    std::wstring value = widen(autostartCommand(root));
    rc = RegSetValueExW(key.h, L"nodeharbor", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(systemError(rc));
    return {};
  }
  rc = RegDeleteValueW(key.h, L"nodeharbor");
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(systemError(rc));
  return {};
}

}  // namespace nodeharbor::platform
