// The per-user Internet settings in the registry and WinINet's notification
// that they changed.
#include "platform/proxy_store.h"

#include <vector>

#include "platform/windows/win_util.h"

// After windows.h (through win_util.h), which it needs.
#include <wininet.h>

namespace nodeharbor::platform {
namespace {

static_assert(INTERNET_OPTION_SETTINGS_CHANGED == 39 && INTERNET_OPTION_REFRESH == 37);

constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class UniqueKey {
 public:
  explicit UniqueKey(HKEY key) : key_(key) {}
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() { ::RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

class UniqueModule {
 public:
  explicit UniqueModule(HMODULE module) : module_(module) {}
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  ~UniqueModule() {
    if (module_) ::FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

class RegistryKey final : public ProxySettingsKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}

  uint64_t readInteger(std::string_view name) override {
    const std::wstring wname = win::widen(name);
    DWORD type = 0;
    uint64_t value = 0;
    DWORD size = sizeof(value);
    LSTATUS rc =
        ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS) return 0;
    if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<uint32_t>(value);
    if (type == REG_QWORD && size == sizeof(uint64_t)) return value;
    return 0;
  }

  std::string readString(std::string_view name) override {
    const std::wstring wname = win::widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // The value may grow between the two calls; ask again until it fits.
    std::vector<wchar_t> buffer;
    for (;;) {
      buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
      DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      rc = ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(buffer.data()), &bytes);
      if (rc == ERROR_MORE_DATA) {
        size = bytes;
        continue;
      }
      if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
      size = bytes;
      break;
    }
    std::wstring_view text(buffer.data(), size / sizeof(wchar_t));
    // Stored texts usually end in a NUL, but nothing forces them to.
    if (auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    return win::narrow(text);
  }

  Status writeString(std::string_view name, std::string_view value) override {
    const std::wstring wname = win::widen(name);
    const std::wstring wvalue = win::widen(value);
    const DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));  // with the final NUL
    LSTATUS rc = ::RegSetValueExW(key_.get(), wname.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return fail(win::errorText(static_cast<DWORD>(rc)));
    return {};
  }

  Status writeDword(std::string_view name, uint32_t value) override {
    const std::wstring wname = win::widen(name);
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    LSTATUS rc = ::RegSetValueExW(key_.get(), wname.c_str(), 0, REG_DWORD, bytes, sizeof(bytes));
    if (rc != ERROR_SUCCESS) return fail(win::errorText(static_cast<DWORD>(rc)));
    return {};
  }

 private:
  UniqueKey key_;
};

class RegistryProxySettings final : public ProxySettingsStore {
 public:
  bool supported() const override { return true; }

  Result<std::unique_ptr<ProxySettingsKey>> open() override {
    HKEY key = nullptr;
    LSTATUS rc =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return fail(win::errorText(static_cast<DWORD>(rc)));
    return std::unique_ptr<ProxySettingsKey>(new RegistryKey(key));
  }

  void notifyChanged() override {
    // From the system directory only, so no planted wininet.dll is loaded.
    UniqueModule wininet(::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!wininet.get()) return;
    using SetOption = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
    auto setOption = reinterpret_cast<SetOption>(
        reinterpret_cast<void*>(::GetProcAddress(wininet.get(), "InternetSetOptionW")));
    if (!setOption) return;
    setOption(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    setOption(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }
};

}  // namespace

std::unique_ptr<ProxySettingsStore> systemProxySettings() {
  return std::make_unique<RegistryProxySettings>();
}

}  // namespace nodeharbor::platform
