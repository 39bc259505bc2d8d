// System proxy takeover and restore. The user's own values are captured once,
// before the first takeover, and written back only while the settings still
// show exactly what the program wrote, so a hand edit is never overwritten.
#include <filesystem>

#include "platform/fs.h"
#include "settings/settings.h"
#include "system/system.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

constexpr const char* kProxyEnable = "ProxyEnable";
constexpr const char* kProxyServer = "ProxyServer";
constexpr const char* kProxyOverride = "ProxyOverride";
constexpr const char* kAutoConfigURL = "AutoConfigURL";
// Used by the static takeover only; setPAC leaves ProxyOverride as it stands. The loopback
// patterns and `<local>` keep this machine and dotless host names off the proxy.
constexpr const char* kLocalOverride = "localhost;127.*;[::1];<local>";
constexpr const char* kStartNodeFirst = "请先启动该节点";

Error backupTypeError(const char* key, const char* want) {
  return Error(std::string("json: cannot unmarshal into field ProxyBackup.") + key + " of type " + want);
}

// A missing key or null leaves the field empty, as a decoder would.
Status readBackupText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(backupTypeError(key, "string"));
  out = it->get<std::string>();
  return {};
}

// Accepts a whole number of zero or more, whether the parser holds it as unsigned or signed. A
// value such as -1, 1.0 or "1" is a type error, while a missing key or null leaves out at its
// default.
Status readBackupEnable(const Json& j, uint64_t& out) {
  auto it = j.find("enable");
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return {};
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return {};
  }
  return fail(backupTypeError("enable", "uint64"));
}

OrderedJson toJson(const ProxyBackup& b) {
  OrderedJson j = OrderedJson::object();
  j["enable"] = b.enable;
  j["server"] = b.server;
  j["override"] = b.override;
  j["autoConfig"] = b.autoConfig;
  j["managed"] = b.managed;
  j["nodeID"] = b.nodeID;
  // The key is left out in static mode, and reading it back then yields an empty field, which
  // restoreProxy takes to mean a static takeover.
  if (!b.managedPAC.empty()) j["managedPAC"] = b.managedPAC;
  return j;
}

// The saved values, or (before the first takeover) the user's values now.
ProxyBackup backupOrCurrent(Result<ProxyBackup> saved, platform::ProxySettingsKey& key) {
  if (saved) return std::move(*saved);
  ProxyBackup b;
  b.enable = key.readInteger(kProxyEnable);
  b.server = key.readString(kProxyServer);
  b.override = key.readString(kProxyOverride);
  b.autoConfig = key.readString(kAutoConfigURL);
  return b;
}

}  // namespace

SystemProxy::SystemProxy(SettingsStore& settings, int panelPort,
                         std::shared_ptr<platform::ProxySettingsStore> store, RunningCheck running)
    : settings_(settings), panelPort_(panelPort), store_(std::move(store)), running_(std::move(running)) {}

std::string SystemProxy::backupPath() const { return joinPath(settings_.dataDir(), "proxy-backup.json"); }

CurrentProxy SystemProxy::currentProxy() const {
  auto key = store_->open();
  if (!key) return {};
  return {(*key)->readInteger(kProxyEnable), (*key)->readString(kProxyServer)};
}

std::string SystemProxy::currentPAC() const {
  auto key = store_->open();
  if (!key) return {};
  return (*key)->readString(kAutoConfigURL);
}

void SystemProxy::notifyProxy() const { store_->notifyChanged(); }

Result<ProxyBackup> SystemProxy::readProxyBackup() const {
  auto text = readFile(backupPath());
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: cannot unmarshal into ProxyBackup");
  ProxyBackup b;
  if (auto r = readBackupEnable(*j, b.enable); !r) return fail(r.error());
  // Each key is paired with a pointer to its field in b, so one loop fills all the texts and stops
  // at the first one of the wrong type.
  for (auto [key, field] : {std::pair{"server", &b.server}, std::pair{"override", &b.override},
                            std::pair{"autoConfig", &b.autoConfig}, std::pair{"managed", &b.managed},
                            std::pair{"nodeID", &b.nodeID}, std::pair{"managedPAC", &b.managedPAC}}) {
    if (auto r = readBackupText(*j, key, *field); !r) return fail(r.error());
  }
  return b;
}

Status SystemProxy::writeBackup(const ProxyBackup& backup) const {
  return writeJSON(backupPath(), toJson(backup));
}

void SystemProxy::removeBackup() const {
  // The error_code overload reports failure through ec instead of throwing, and a file that is
  // already gone is no error.
  std::error_code ec;
  std::filesystem::remove(backupPath(), ec);
}

// The result points into cfg.nodes, so it holds only while the state lock is kept and the list is
// not changed. An unknown, disabled or stopped node gives nullptr.
const Node* SystemProxy::runningNode(const std::string& id) const {
  for (const auto& n : settings_.cfg.nodes) {
    if (n.id == id) return n.enabled && running_(n) ? &n : nullptr;
  }
  return nullptr;
}

// Steps shared by both takeovers: the node must run, the key must open.
Result<std::unique_ptr<platform::ProxySettingsKey>> SystemProxy::openForTakeover(const std::string& id,
                                                                                 const Node*& node) {
  // Checked before the node, so an unsupported platform is reported as such even when the node is
  // not running either.
  if (!store_->supported()) return fail(std::string(platform::kNoSystemProxyText));
  node = runningNode(id);
  if (!node) return fail(kStartNodeFirst);
  return store_->open();
}

Status SystemProxy::setProxy(const std::string& id) {
  const Node* node = nullptr;
  auto key = openForTakeover(id, node);
  if (!key) return fail(key.error());
  ProxyBackup b = backupOrCurrent(readProxyBackup(), **key);
  b.managed = "127.0.0.1:" + std::to_string(node->port);
  // A backup from an earlier PAC takeover may still hold a URL here. Left in place, it would make
  // restoreProxy check the PAC address instead of the server.
  b.managedPAC.clear();
  b.nodeID = id;
  // The backup goes to disk before the first registry write: if this fails the system is
  // untouched, and if a later write fails the user's values are already on file.
  if (auto r = writeBackup(b); !r) return r;
  {
    auto& k = **key;
    if (auto r = k.writeString(kProxyServer, b.managed); !r) return r;
    if (auto r = k.writeString(kProxyOverride, kLocalOverride); !r) return r;
    // With a static takeover, restoreProxy recognises the settings as the program's own only while
    // this value is empty.
    if (auto r = k.writeString(kAutoConfigURL, ""); !r) return r;
    // Enabled last, once the server and the override are in place.
    if (auto r = k.writeDword(kProxyEnable, 1); !r) return r;
  }
  // Closes the key before other programs are told to read the settings again.
  key->reset();
  notifyProxy();
  settings_.event("系统代理已切换到 " + node->name);
  return {};
}

Status SystemProxy::setPAC(const std::string& id) {
  const Node* node = nullptr;
  auto key = openForTakeover(id, node);
  if (!key) return fail(key.error());
  ProxyBackup b = backupOrCurrent(readProxyBackup(), **key);
  b.managedPAC = "http://127.0.0.1:" + std::to_string(panelPort_) + "/pac/" + id + ".pac";
  b.managed.clear();
  b.nodeID = id;
  if (auto r = writeBackup(b); !r) return r;
  {
    auto& k = **key;
    if (auto r = k.writeString(kAutoConfigURL, b.managedPAC); !r) return r;
    // Only the switch is turned off. ProxyServer keeps its text, which is why restoreProxy
    // compares just the URL in PAC mode.
    if (auto r = k.writeDword(kProxyEnable, 0); !r) return r;
  }
  key->reset();
  notifyProxy();
  settings_.event("系统代理已切换到 PAC：" + node->name);
  return {};
}

void SystemProxy::restoreProxy() {
  // Where the system has no proxy settings no takeover can be in force.
  if (!store_->supported()) return;
  auto b = readProxyBackup();
  if (!b) return;
  std::string server, pacURL;
  {
    // A key that cannot be read proves nothing about a hand edit: keep the
    // file for a later restore rather than drop the user's values.
    auto key = store_->open();
    if (!key) return;
    server = (*key)->readString(kProxyServer);
    pacURL = (*key)->readString(kAutoConfigURL);
  }
  const bool stillOurs =
      !b->managedPAC.empty() ? pacURL == b->managedPAC : server == b->managed && pacURL.empty();
  if (stillOurs) {
    auto key = store_->open();
    if (!key) return;  // keep the file: the next restore may succeed
    auto& k = **key;
    (void)k.writeString(kProxyServer, b->server);
    (void)k.writeString(kProxyOverride, b->override);
    (void)k.writeString(kAutoConfigURL, b->autoConfig);
    (void)k.writeDword(kProxyEnable, static_cast<uint32_t>(b->enable));
    key->reset();
    notifyProxy();
  }
  // Also reached after a hand edit, so that the next takeover captures the values then in force.
  removeBackup();
}

void SystemProxy::syncProxy() {
  if (!store_->supported()) return;
  auto b = readProxyBackup();
  if (!b) return;
  // The node is looked up afresh by id, so one that was deleted, disabled or stopped ends the
  // takeover.
  if (runningNode(b->nodeID)) return;
  restoreProxy();
}

// Switches proxying off instead of restoring: the user's saved values are dropped with the backup,
// and ProxyServer keeps its text. It needs no takeover in force.
Status SystemProxy::clearProxy() {
  if (!store_->supported()) return fail(std::string(platform::kNoSystemProxyText));
  {
    auto key = store_->open();
    if (!key) return fail(key.error());
    if (auto r = (*key)->writeDword(kProxyEnable, 0); !r) return r;
    if (auto r = (*key)->writeString(kAutoConfigURL, ""); !r) return r;
  }
  // Reached only after both writes succeeded; an earlier failure leaves the backup for a later
  // restore.
  removeBackup();
  notifyProxy();
  return {};
}

Status SystemProxy::applySavedMode() {
  return applySystemProxy(settings_.cfg.systemProxyMode, settings_.cfg.systemProxyNode);
}

Status SystemProxy::applySystemProxy(std::string mode, std::string id) {
  // Only the two fields below change here, so keeping their old values is
  // the whole roll-back copy.
  std::string oldMode = settings_.cfg.systemProxyMode;
  std::string oldNode = settings_.cfg.systemProxyNode;
  Status applied;
  if (mode == "pac") {
    applied = setPAC(id);
  } else if (mode == "auto") {
    applied = setProxy(id);
  } else if (mode == "clear") {
    applied = clearProxy();
  } else if (mode != "unchanged") {
    applied = fail("无效系统代理模式");
  }
  // A failed step returns before the settings change, so the stored mode and node stay as they
  // were. "unchanged" touches no system setting but still gets recorded and saved below.
  if (!applied) return applied;
  settings_.cfg.systemProxyMode = mode;
  settings_.cfg.systemProxyNode = id;
  if (auto r = settings_.save(); !r) {
    settings_.cfg.systemProxyMode = std::move(oldMode);
    settings_.cfg.systemProxyNode = std::move(oldNode);
    // This returns to the user's own values from the backup, even when another takeover was in
    // force before this call. "clear" is left out because it has already deleted the backup that
    // restoreProxy needs.
    if (mode == "auto" || mode == "pac") restoreProxy();
    return r;
  }
  return {};
}

}  // namespace nodeharbor
