// Imports by hand and subscription refreshes on the live settings: the
// short locked phases around parsing, downloading and deploying.
#include "ops/sources.h"

#include <cctype>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "nodes/bounds.h"
#include "nodes/links.h"
#include "ops/node_ops.h"
#include "platform/limits.h"
#include "platform/local_time.h"
#include "system/system.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

constexpr const char* kNothingImported = "没有导入有效节点：";
constexpr const char* kNoSubscription = "订阅不存在";
constexpr const char* kRefreshFailed = "订阅下载或解析失败，请检查地址与网络";
constexpr const char* kCoreUpdating = "核心更新中，请稍后更新订阅";

// Failures pass touchUpdated as false, which keeps the time of the last good refresh; success
// passes an empty error, which clears the old one. If the subscription was deleted meanwhile,
// nothing matches and nothing changes.
void setSubscriptionState(Settings& cfg, const std::string& id, const std::string& updated,
                          const std::string& error, bool touchUpdated, const ResponseHeaders& headers) {
  for (Subscription& s : cfg.subscriptions) {
    if (s.id != id) continue;
    if (touchUpdated) s.updated = updated;
    s.error = error;
    applyProviderHeaders(s, headers);
  }
}

// The fallback is the name copied before the download, for a subscription no longer in the list.
std::string subscriptionNameOf(const Settings& cfg, const std::string& id, const std::string& fallback) {
  for (const Subscription& s : cfg.subscriptions)
    if (s.id == id) return s.name;
  return fallback;
}

// Returns the memory of a large batch (the parsed nodes, the roll-back
// copy, the file text) to the system once the operation is over.
struct ReleaseFreeMemoryAtEnd {
  ~ReleaseFreeMemoryAtEnd() { platform::releaseFreeMemory(); }
};

// "http" or "https" with a non-empty host.
bool subscriptionURL(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return false;
  // Covers the entire URL, not just the host: one blank or control character anywhere refuses it.
  for (unsigned char ch : url)
    if (ch < 0x20 || ch == 0x7f || ch == ' ') return false;
  std::string rest = url.substr(colon + 3);
  // For "u@h:80/x" the authority is "u@h:80"; dropping the user part leaves "h:80" and dropping
  // the port leaves the host "h".
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is used, so one inside the user part does not end up in the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // A bracketed IPv6 host contains colons itself, so it is handled before the port is split off at
  // the last colon. "[]" yields an empty host and is refused at the end.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    // "h:" passes, as there is no character to check, while ":80" leaves an empty host and is
    // refused.
    std::string port = host.substr(c + 1);
    for (char d : port)
      if (!std::isdigit(static_cast<unsigned char>(d))) return false;
    host = host.substr(0, c);
  }
  return !host.empty();
}

}  // namespace

Result<std::string> addSubscription(SettingsStore& settings, const std::string& url, std::string_view name) {
  if (!subscriptionURL(url)) return fail("请填写有效的 HTTP / HTTPS 订阅地址");
  Subscription s;
  s.id = newID();
  s.name = subscriptionName(name);
  s.url = url;
  settings.cfg.subscriptions.push_back(s);
  if (auto saved = settings.save(); !saved) {
    // The caller's lock keeps the list unchanged during the save, so the last entry is still the
    // one just added.
    settings.cfg.subscriptions.pop_back();
    return fail(saved.error());
  }
  return s.id;
}

NodeSources::NodeSources(StateMutex& mu, SettingsStore& settings, CoreSupervisor& cores,
                         const CoreUpdater& updater, SystemProxy& systemProxy, NodeSourceDeps deps)
    : mu_(mu),
      settings_(settings),
      cores_(cores),
      updater_(updater),
      systemProxy_(systemProxy),
      deps_(std::move(deps)) {}

Result<ImportResult> NodeSources::importAndDeploy(const ImportCommand& command) {
  const std::string& path = command.path;
  // Declared ahead of the node list and the result so that it is destroyed after them, when their
  // memory has already been freed.
  const ReleaseFreeMemoryAtEnd release;
  std::vector<Node> nodes;
  ImportResult result;
  size_t dropped = 0;  // warnings of the read only counted
  if (!path.empty()) {
    auto read = importV2rayN(path);
    if (!read) return fail(read.error());
    nodes = std::move(read->nodes);
    result.warnings = std::move(read->warnings);
    dropped = read->droppedWarnings;
  } else {
    ParsedLinks parsed = parseLinks(command.text);
    nodes = std::move(parsed.nodes);
    result.warnings = std::move(parsed.warnings);
    dropped = parsed.droppedWarnings;
  }
  // Returns before the lock is taken, so an unreadable import leaves the settings untouched.
  if (nodes.empty()) return fail(kNothingImported + links::joinWarnings(std::move(result.warnings), dropped));

  bool deploying = false;
  {
    StateLock lock(mu_);
    // Serves both ways out below: too many nodes and a failed save each put this copy back.
    Settings snapshot = cloneSettings(settings_.cfg);
    const size_t before = settings_.cfg.nodes.size();
    result.count = static_cast<int64_t>(importNodes(settings_.cfg, std::move(nodes), kManualSource));
    if (Status cap = checkNodeCap(settings_.cfg, before, kImportOverCap); !cap) {
      settings_.cfg = std::move(snapshot);
      return fail(cap.error());
    }
    // importNodes only appends, so the new nodes are the list's tail.
    for (size_t i = before; i < settings_.cfg.nodes.size(); ++i)
      result.nodeIds.push_back(settings_.cfg.nodes[i].id);
    // The command's own choice wins; the setting is the default and is read here because it needs
    // the lock.
    deploying = command.deploy.value_or(settings_.cfg.autoDeploy);
    if (auto saved = settings_.save(); !saved) {
      settings_.cfg = std::move(snapshot);
      return fail(saved.error());
    }
    settings_.event("已导入 " + std::to_string(result.count) + " 个节点");
  }

  // The lock has been released, which deployNodes requires since it takes it itself. The import is
  // already saved, so trouble starting nodes only adds warnings.
  if (deploying && !result.nodeIds.empty()) {
    auto deployed = deps_.deployNodes(result.nodeIds);
    result.deployed = deployed.started;
    for (auto& w : deployed.warnings) result.warnings.push_back(std::move(w));
  }
  // Bounded after the deployment's warnings have joined, so one limit covers both sources.
  result.warnings = links::boundWarnings(std::move(result.warnings), dropped);
  return result;
}

Result<int64_t> NodeSources::refreshSubscriptionStored(const std::string& id) {
  Subscription sub;
  {
    StateLock lock(mu_);
    const Subscription* found = nullptr;
    for (const Subscription& s : settings_.cfg.subscriptions) {
      if (s.id == id) {
        found = &s;
        break;
      }
    }
    if (!found) return fail(kNoSubscription);
    // A full copy, since the entry may move or vanish once the lock is released for the download.
    sub = *found;
  }

  std::vector<Node> fresh;
  // The quota and expiry come with every answer, also one without nodes (a
  // used-up plan), so they are kept whenever the download itself succeeded.
  ResponseHeaders headers;
  if (auto body = deps_.fetch(sub.url, kSubscriptionSizeLimit, kSubscriptionTimeLimit, &headers)) {
    fresh = parseLinks(*body).nodes;
  } else {
    // Header fields left by a failed download must not be stored as the provider's answer.
    headers.clear();
  }
  // A failed download and a body without a usable node both end here with the same error.
  if (fresh.empty()) {
    StateLock lock(mu_);
    setSubscriptionState(settings_.cfg, id, {}, kRefreshFailed, false, headers);
    // The error is shown from memory; a file that cannot be written now
    // changes nothing about the refresh having failed.
    (void)settings_.save();
    return fail(kRefreshFailed);
  }

  StateLock lock(mu_);
  // Checked after the download because an update may have begun during it; the fetched nodes are
  // then dropped and nothing is stored.
  if (updater_.busy()) return fail(kCoreUpdating);
  Settings snapshot = cloneSettings(settings_.cfg);
  const size_t before = settings_.cfg.nodes.size();
  const size_t count = mergeSubscription(settings_.cfg, id, std::move(fresh));
  if (Status cap = checkNodeCap(settings_.cfg, before, kRefreshOverCap); !cap) {
    // The nodes stay as they were; the refusal shows on the subscription,
    // since an automatic refresh has nobody else to tell.
    settings_.cfg = std::move(snapshot);
    // Must follow the restore, which would otherwise wipe the error just set.
    setSubscriptionState(settings_.cfg, id, {}, cap.error().message, false, headers);
    (void)settings_.save();
    return fail(cap.error());
  }
  // Set before applying, so one save writes the nodes and the new time together, and a rollback
  // takes back both.
  setSubscriptionState(settings_.cfg, id, localTimeText(Clock::now(), "%Y-%m-%d %H:%M"), {}, true, headers);
  const std::string name = subscriptionNameOf(settings_.cfg, id, sub.name);

  if (Status done = applyOrRollBack(settings_, cores_, std::move(snapshot)); !done) return fail(done.error());
  systemProxy_.syncProxy();
  settings_.event("订阅已更新：" + name + "，" + std::to_string(count) + " 个节点");
  return static_cast<int64_t>(count);
}

Result<RefreshResult> NodeSources::refreshSubscriptionAndDeploy(const std::string& id) {
  const ReleaseFreeMemoryAtEnd release;
  // The ids before the refresh tell new nodes from kept ones. If a and b existed and the
  // subscription then holds a and c, only c is started; a node the user stopped stays stopped.
  std::unordered_set<std::string> before;
  {
    StateLock lock(mu_);
    before.reserve(settings_.cfg.nodes.size());
    for (const Node& n : settings_.cfg.nodes) before.insert(n.id);
  }
  auto count = refreshSubscriptionStored(id);
  if (!count) return fail(count.error());

  RefreshResult result;
  result.count = *count;
  std::vector<std::string> appended;
  {
    StateLock lock(mu_);
    // Read after the refresh, so a switch flipped during the download counts.
    if (settings_.cfg.autoDeploy) {
      for (const Node& n : settings_.cfg.nodes) {
        // Matching the source leaves out nodes that another operation added in the meantime.
        if (n.source == id && !before.count(n.id)) appended.push_back(n.id);
      }
    }
  }
  if (!appended.empty()) {
    // Called after the block above has released the lock, as deployNodes takes it itself.
    auto deployed = deps_.deployNodes(appended);
    result.deployed = deployed.started;
    result.warnings = links::boundWarnings(std::move(deployed.warnings));
  }
  return result;
}

}  // namespace nodeharbor
