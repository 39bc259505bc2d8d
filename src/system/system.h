#pragma once
// Windows integration: pointing the system's per-user proxy settings at a
// node (statically or through the node's PAC script) and giving the user's
// own settings back afterwards, and the PAC scripts served under /pac/.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.h"
#include "platform/proxy_store.h"
#include "settings/store.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

struct Node;

// The user's proxy settings from before the first takeover, and what the
// program wrote; kept in data/proxy-backup.json exactly while a takeover may
// be in force.
struct ProxyBackup {
  uint64_t enable = 0;     // ProxyEnable
  std::string server;      // ProxyServer
  std::string override;    // ProxyOverride
  std::string autoConfig;  // AutoConfigURL
  std::string managed;     // the ProxyServer written ("127.0.0.1:<port>"); empty in PAC mode
  std::string nodeID;      // the node the takeover points at
  std::string managedPAC;  // the AutoConfigURL written; empty in static mode
};

// The current static proxy: ProxyEnable and ProxyServer.
struct CurrentProxy {
  uint64_t enable = 0;
  std::string server;
};

// The takeover logic. Every operation except currentProxy, currentPAC and
// notifyProxy expects the caller to hold the state lock.
class SystemProxy {
 public:
  // Whether a node is running: enabled and a live core under its core key.
  // Called with the state lock held.
  using RunningCheck = std::function<bool(const Node&)>;

  // panelPort is where the PAC scripts are served.
  SystemProxy(SettingsStore& settings, int panelPort, std::shared_ptr<platform::ProxySettingsStore> store,
              RunningCheck running);

  // 0 and empty when the key cannot be opened (always so where the system
  // has no proxy settings). No lock needed.
  CurrentProxy currentProxy() const;
  // AutoConfigURL; empty when absent or the key cannot be opened. No lock needed.
  std::string currentPAC() const;
  // Tells running programs that the settings changed. No lock needed.
  void notifyProxy() const;

  // Error when the file is missing or is not JSON of a ProxyBackup.
  Result<ProxyBackup> readProxyBackup() const;

  // Static takeover: the node's port becomes the system's HTTP proxy.
  // Errors: "请先启动该节点", the system's error, the backup file's write error.
  Status setProxy(const std::string& id) REQUIRES(stateLock);
  // PAC takeover: the system loads the node's PAC script from the panel.
  Status setPAC(const std::string& id) REQUIRES(stateLock);
  // Ends any takeover, writing the user's values back only while the
  // settings still show exactly what the program wrote; the backup file is
  // then deleted either way. An unreadable backup, or a key that cannot be
  // opened, leaves everything as it is.
  void restoreProxy() REQUIRES(stateLock);
  // Ends the takeover when its node no longer runs.
  void syncProxy() REQUIRES(stateLock);
  // Applies "auto", "pac", "clear" or "unchanged" and records mode and node in
  // the settings. Errors: "无效系统代理模式", "本平台不支持系统代理" (no system
  // proxy on this platform, for all but "unchanged"), those of setProxy /
  // setPAC / the registry, or the settings' save error (the settings and any
  // takeover just made are then undone).
  Status applySystemProxy(std::string mode, std::string id) REQUIRES(stateLock);
  // applySystemProxy with the mode and node the settings hold (start-up).
  Status applySavedMode() REQUIRES(stateLock);

  std::string backupPath() const;

 private:
  const Node* runningNode(const std::string& id) const REQUIRES(stateLock);
  Result<std::unique_ptr<platform::ProxySettingsKey>> openForTakeover(const std::string& id,
                                                                      const Node*& node) REQUIRES(stateLock);
  Status writeBackup(const ProxyBackup& backup) const;
  void removeBackup() const;
  Status clearProxy() REQUIRES(stateLock);

  SettingsStore& settings_;
  const int panelPort_;
  std::shared_ptr<platform::ProxySettingsStore> store_;
  RunningCheck running_;
};

// The rule list of the PACBypass text: one lower-case domain or shell pattern
// per line, comments and empty lines left out. Errors: "PAC 直连规则最多 16000
// 个字符" for a text over 16000 bytes, "PAC 规则每行一个域名或
// *.example.com，不要填写 URL 或端口" for a line with a forbidden character or
// over 253 bytes.
Result<std::vector<std::string>> pacBypassRules(std::string_view text);

// The PAC script sending every host but local, private and bypassed ones
// through 127.0.0.1:<port>, without a direct fallback.
std::string pacScript(int64_t port, const std::vector<std::string>& rules);

// The handler of every path under /pac/: GET or HEAD /pac/<node id>[.pac].
// Takes mu, the state lock guarding the settings. A stored PACBypass text that fails
// pacBypassRules (possible only after a hand edit) serves a script without
// bypass rules.
void pac(StateMutex& mu, const SettingsStore& settings, const HttpRequest& req, HttpResponse& res)
    EXCLUDES(stateLock);

}  // namespace nodeharbor
