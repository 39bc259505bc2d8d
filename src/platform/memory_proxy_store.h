#pragma once
// A proxy settings store held in memory, for tests of the takeover logic: it
// keeps typed values, records every write and notification, and can be told
// to fail the open or a particular write.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy_store.h"

namespace nodeharbor::platform {

class MemoryProxyStore final : public ProxySettingsStore {
 public:
  struct Value {
    enum class Type { Dword, Qword, String, Binary } type = Type::String;
    uint64_t number = 0;
    std::string text;
    bool operator==(const Value&) const = default;
  };

  explicit MemoryProxyStore(bool supported = true) : supported_(supported) {}

  bool supported() const override { return supported_; }
  Result<std::unique_ptr<ProxySettingsKey>> open() override;
  void notifyChanged() override;

  // Sets a value as the user (or another program) would; not recorded as a
  // write of the program.
  void put(const std::string& name, Value value);
  void putString(const std::string& name, std::string text) {
    put(name, {Value::Type::String, 0, std::move(text)});
  }
  void putDword(const std::string& name, uint32_t v) { put(name, {Value::Type::Dword, v, {}}); }
  void erase(const std::string& name);
  std::optional<Value> get(const std::string& name) const;
  std::map<std::string, Value> values() const;

  // Names written through an opened key, in order.
  std::vector<std::string> writes() const;
  void clearWrites();
  // How often notifyChanged ran.
  int notifications() const;
  // How many keys are open now (every open must be closed again).
  int openKeys() const;

  // Makes open() fail with this text (empty: succeed again).
  void failOpen(std::string error);
  // Makes every write of this value fail with this text (empty: succeed again).
  void failWrite(const std::string& name, std::string error);

 private:
  class Key;
  mutable std::mutex mu_;
  const bool supported_;
  std::map<std::string, Value> values_;
  std::vector<std::string> writes_;
  std::map<std::string, std::string> writeFailures_;
  std::string openFailure_;
  int notifications_ = 0;
  int openKeys_ = 0;
};

}  // namespace nodeharbor::platform
