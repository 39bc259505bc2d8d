#pragma once
// The per-user Internet proxy settings of the operating system: on Windows
// the values of the key "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings" under HKEY_CURRENT_USER and WinINet's change notification. The
// Linux edition has no such settings; its store says so (supported() false)
// and refuses to open.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nodeharbor::platform {

// Whether this build can point the system's proxy settings at a node (the
// platform descriptor's systemProxy).
#if defined(_WIN32)
inline constexpr bool kSystemProxy = true;
#else
inline constexpr bool kSystemProxy = false;
#endif

// Refusal text of a platform without system proxy settings.
inline constexpr std::string_view kNoSystemProxyText = "本平台不支持系统代理";

// The opened settings key (query and set rights); closed when destroyed.
class ProxySettingsKey {
 public:
  virtual ~ProxySettingsKey() = default;
  // A REG_DWORD or REG_QWORD value; a missing value or one of another type
  // reads as 0.
  virtual uint64_t readInteger(std::string_view name) = 0;
  // A REG_SZ or REG_EXPAND_SZ value (not expanded); a missing value or one of
  // another type reads as the empty text.
  virtual std::string readString(std::string_view name) = 0;
  // Writes a REG_SZ value (the empty text stays a present, empty value).
  // Error: the system's text.
  virtual Status writeString(std::string_view name, std::string_view value) = 0;
  // Writes a REG_DWORD value (four bytes, little-endian). Error: the system's text.
  virtual Status writeDword(std::string_view name, uint32_t value) = 0;
};

class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  // False where the operating system has no such settings.
  virtual bool supported() const = 0;
  // Opens the key with the rights to query and set values. Error: the
  // system's text.
  virtual Result<std::unique_ptr<ProxySettingsKey>> open() = 0;
  // Tells running programs that the settings changed (WinINet options
  // INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH). Failures
  // are ignored.
  virtual void notifyChanged() = 0;
};

// The operating system's store.
std::unique_ptr<ProxySettingsStore> systemProxySettings();

}  // namespace nodeharbor::platform
