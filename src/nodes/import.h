#pragma once
// Nodes into the settings: imports by hand (share-link text or a v2rayN
// profile database), subscription refreshes that keep each node's identity
// (ID, local port, on/off state, route, custom name) when the provider
// re-issues it, and node names. Works on the settings record it is given;
// nothing here saves or runs anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/fetch.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

// The source label of every node imported by hand.
inline constexpr std::string_view kManualSource = "手动导入";

// ---------------------------------------------------------------------------
// v2rayN profile database. Touches no shared state; no lock needed.

struct V2rayNNodes {
  std::vector<Node> nodes;
  std::vector<std::string> warnings;  // "<Remarks>：<why>" per skipped row, the first ones
  size_t droppedWarnings = 0;         // counted past those
};

// The database file a typed path designates: an executable (".exe", any
// case) stands for its folder; anything but a ".db" file (any case) is a
// folder that holds guiConfigs/guiNDB.db. windowsPaths: "\" separates
// elements too, and the joined elements use it.
std::string v2rayNDatabasePath(std::string_view path, bool windowsPaths);

// The SQLite URI filename that opens an absolute path read-only:
// "file://" + the path ("\" turned into "/" for windowsPaths, "/" put in
// front when missing) percent-encoded + "?mode=ro". "%", "?" and "#" in the
// path are encoded, so they name the file and never reach the query.
std::string sqliteReadOnlyURI(std::string_view absolutePath, bool windowsPaths);

// Reads every row of the ProfileItem table into nodes, in the database's
// order; an unsupported ConfigType or a row makeNode rejects becomes a
// warning. The file is opened read-only through one connection and never
// written. Errors: "找不到 guiConfigs/guiNDB.db，请填写 v2rayN 的安装目录",
// "读取 v2rayN 节点失败: <SQLite's text>" when it cannot be opened or queried,
// SQLite's own text when a row cannot be read.
Result<V2rayNNodes> importV2rayN(const std::string& path);

// ---------------------------------------------------------------------------
// Results handed to the panel API.

struct ImportResult {
  int64_t count = 0;     // nodes added
  int64_t deployed = 0;  // nodes started
  std::vector<std::string> nodeIds;
  std::vector<std::string> warnings;
  // {"count", "deployed", "nodeIds" (a list, empty when none), "warnings"
  // (null when none)}.
  OrderedJson toJson() const;
};

struct RefreshResult {
  int64_t count = 0;  // nodes of the subscription after the merge
  int64_t deployed = 0;
  std::vector<std::string> warnings;  // from the deployment
  // {"count", "deployed", "warnings" (a list, empty when none)}.
  OrderedJson toJson() const;
};

// ---------------------------------------------------------------------------
// Settings changes. `cfg` is App::cfg (caller holds App::mu) or a copy.

// Appends the nodes whose fingerprint is not yet in cfg (nor earlier in the
// batch) with a new ID, Enabled false, Port 0, Source = source and Route =
// cfg.defaultRoute ("inherit" when empty). Returns how many were appended.
size_t importNodes(Settings& cfg, std::vector<Node> nodes, std::string_view source);

// The refusals of an import and of a refresh that would pass the node cap;
// "%d" stands for the cap.
inline constexpr std::string_view kImportOverCap =
    "节点数量将超过上限（%d 个），未导入任何节点，可在全局设置中调整上限";
inline constexpr std::string_view kRefreshOverCap =
    "订阅更新后节点数量将超过上限（%d 个），节点未做更改，可在全局设置中调整上限";

// Fails with refusal (its "%d" replaced by cfg.maxNodes) when cfg holds more
// nodes than cfg.maxNodes and more than `before`, the count before the
// change: a list over a lowered cap may keep its size, never grow.
Status checkNodeCap(const Settings& cfg, size_t before, std::string_view refusal);

// Merges a fresh download of subscription `subscriptionID` into cfg.nodes.
// Each existing node of that source, in list order, claims the first
// unclaimed fresh node with its fingerprint, else the one unclaimed fresh
// node with its source name, protocol and server (none or several: no
// match). A match replaces it in place and keeps its ID, Port, Enabled,
// Route and custom name; an existing node without a match is switched off
// and stays. Unclaimed fresh nodes are appended as importNodes does, without
// any duplicate test. Returns matched plus appended.
size_t mergeSubscription(Settings& cfg, const std::string& subscriptionID, std::vector<Node> fresh);

// The trimmed name when it is valid UTF-8 of 1 to 128 code points without
// control characters. Errors: "节点名称需为 1–128 个字符",
// "节点名称不能包含换行或控制字符".
Result<std::string> checkNodeName(std::string_view name);

// The name a subscription gets when the user gives none.
inline constexpr std::string_view kDefaultSubscriptionName = "我的订阅";

// The name of a new subscription: trimmed of white space as node names are
// (Unicode white space included), "我的订阅" when nothing is left.
std::string subscriptionName(std::string_view name);

// ---------------------------------------------------------------------------
// What a provider says about a subscription beside its body. Pure functions.

// Subscription-Userinfo: "upload=<bytes>; download=<bytes>; total=<bytes>;
// expire=<Unix seconds>", members in any order and letter case, separated by
// ";" or ",". A member that is not a non-negative number (a fraction is cut
// off) counts as absent and reads 0; so does a missing one. nullopt when no
// member could be read (the header is then garbage and changes nothing).
struct SubscriptionUsage {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;  // 0: no expiry
};
std::optional<SubscriptionUsage> parseSubscriptionUserinfo(std::string_view value);

// profile-update-interval: whole hours, 1 or more; nullopt otherwise.
std::optional<int64_t> parseUpdateInterval(std::string_view value);

// The file name of a Content-Disposition value (filename*=UTF-8''... before
// filename=...), without directories; empty when there is none or it is no
// valid node-style name (checkNodeName).
std::string attachmentName(std::string_view value);

// Applies the headers of a subscription download to its record: usage and
// update interval when readable (left as they were otherwise), and the file
// name as the name while the record has the default one.
void applyProviderHeaders(Subscription& s, const ResponseHeaders& headers);

}  // namespace nodeharbor
