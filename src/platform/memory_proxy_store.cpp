/*
 * Imitates a typed settings store with a map, where the store and the keys opened from it share
 * one mutex. A Key holds only a reference to the store, so a put() made after open() shows in the
 * key's next read. Writes through a key pass a check for planned failures before they are logged
 * and stored. Calls lock one at a time, so a sequence of them is not atomic.
 */
#include "platform/memory_proxy_store.h"

namespace nodeharbor::platform {

// The store must outlive its keys, because even the destructor locks the store's mutex and lowers
// its count of open keys.
class MemoryProxyStore::Key final : public ProxySettingsKey {
 public:
  explicit Key(MemoryProxyStore& store) : store_(store) {}
  ~Key() override {
    std::lock_guard<std::mutex> l(store_.mu_);
    --store_.openKeys_;
  }

  // A missing name, a String or a Binary all read as 0, so the result cannot be told from a stored
  // 0.
  uint64_t readInteger(std::string_view name) override {
    std::lock_guard<std::mutex> l(store_.mu_);
    auto it = store_.values_.find(std::string(name));
    if (it == store_.values_.end()) return 0;
    const Value& v = it->second;
    // put() can place a 64-bit number under Dword; only the low 32 bits are read, so 0x100000001
    // gives 1.
    if (v.type == Value::Type::Dword) return v.number & 0xffffffffu;
    if (v.type == Value::Type::Qword) return v.number;
    return 0;
  }

  std::string readString(std::string_view name) override {
    std::lock_guard<std::mutex> l(store_.mu_);
    auto it = store_.values_.find(std::string(name));
    if (it == store_.values_.end() || it->second.type != Value::Type::String) return {};
    return it->second.text;
  }

  Status writeString(std::string_view name, std::string_view value) override {
    return write(name, {Value::Type::String, 0, std::string(value)});
  }

  Status writeDword(std::string_view name, uint32_t value) override {
    return write(name, {Value::Type::Dword, value, {}});
  }

 private:
  Status write(std::string_view name, Value value) {
    std::lock_guard<std::mutex> l(store_.mu_);
    std::string key(name);
    // Checked first, so a failed write leaves both the log and the old value untouched.
    if (auto f = store_.writeFailures_.find(key); f != store_.writeFailures_.end()) return fail(f->second);
    // Logged even when the new value equals the old one, so repeated writes show up as repeated
    // names.
    store_.writes_.push_back(key);
    store_.values_[key] = std::move(value);
    return {};
  }

  MemoryProxyStore& store_;
};

Result<std::unique_ptr<ProxySettingsKey>> MemoryProxyStore::open() {
  std::lock_guard<std::mutex> l(mu_);
  // Lack of support wins over a planned open failure, and neither raises the count of open keys.
  if (!supported_) return fail(std::string(kNoSystemProxyText));
  if (!openFailure_.empty()) return fail(openFailure_);
  ++openKeys_;
  return std::unique_ptr<ProxySettingsKey>(new Key(*this));
}

void MemoryProxyStore::notifyChanged() {
  std::lock_guard<std::mutex> l(mu_);
  ++notifications_;
}

// Goes straight to the map, so failures set with failWrite do not apply here.
void MemoryProxyStore::put(const std::string& name, Value value) {
  std::lock_guard<std::mutex> l(mu_);
  values_[name] = std::move(value);
}

void MemoryProxyStore::erase(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  values_.erase(name);
}

std::optional<MemoryProxyStore::Value> MemoryProxyStore::get(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy made under the lock, so later changes to the store do not reach the caller's map.
std::map<std::string, MemoryProxyStore::Value> MemoryProxyStore::values() const {
  std::lock_guard<std::mutex> l(mu_);
  return values_;
}

std::vector<std::string> MemoryProxyStore::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

void MemoryProxyStore::clearWrites() {
  std::lock_guard<std::mutex> l(mu_);
  writes_.clear();
}

int MemoryProxyStore::notifications() const {
  std::lock_guard<std::mutex> l(mu_);
  return notifications_;
}

int MemoryProxyStore::openKeys() const {
  std::lock_guard<std::mutex> l(mu_);
  return openKeys_;
}

// Affects later open() calls only; keys already open keep working.
void MemoryProxyStore::failOpen(std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  openFailure_ = std::move(error);
}

void MemoryProxyStore::failWrite(const std::string& name, std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  // The entry must be erased rather than set to empty text, because write() fails on any entry it
  // finds, whatever its text.
  if (error.empty()) {
    writeFailures_.erase(name);
  } else {
    writeFailures_[name] = std::move(error);
  }
}

}  // namespace nodeharbor::platform
