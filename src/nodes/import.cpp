// Adding nodes to the settings, merging subscription downloads, node names.
#include "nodes/import.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nodes/text.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

constexpr const char* kNameLength = "节点名称需为 1–128 个字符";
constexpr const char* kNameControl = "节点名称不能包含换行或控制字符";

std::string defaultRoute(const Settings& cfg) {
  return cfg.defaultRoute.empty() ? "inherit" : cfg.defaultRoute;
}

// A node as it joins the list: a new identity, stopped, without a port.
void admit(Node& node, std::string id, std::string_view source, const std::string& route) {
  node.id = std::move(id);
  node.enabled = false;
  node.port = 0;
  node.source = std::string(source);
  node.route = route;
}

// The name the node's source gave it.
const std::string& sourceName(const Node& node) {
  return node.originalName.empty() ? node.name : node.originalName;
}

// Name, protocol and server, each behind its length, so that no choice of
// texts makes two different triples give the same key.
std::string nameKey(std::string_view name, std::string_view protocol, std::string_view server) {
  std::string key;
  key.reserve(name.size() + protocol.size() + server.size() + 24);
  for (std::string_view part : {name, protocol, server}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

// What a node's fingerprint digests (engine and canonical outbound text),
// used as the key itself: equal exactly when the fingerprints are, without a
// digest per node. The text is shared by the node's copies and outlives
// the moves of the node, so the view stays valid while the node lives.
struct Identity {
  std::string engine;
  std::string_view outbound;
  explicit Identity(const Node& n) : engine(n.engine), outbound(n.outbound.text()) {}
  bool operator==(const Identity& o) const { return outbound == o.outbound && engine == o.engine; }
};

struct IdentityHash {
  size_t operator()(const Identity& k) const {
    return std::hash<std::string_view>{}(k.outbound) * 31 + std::hash<std::string>{}(k.engine);
  }
};

}  // namespace

OrderedJson ImportResult::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["count"] = count;
  j["deployed"] = deployed;
  j["nodeIds"] = nodeIds;
  j["warnings"] = warnings.empty() ? OrderedJson() : OrderedJson(warnings);
  return j;
}

OrderedJson RefreshResult::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["count"] = count;
  j["deployed"] = deployed;
  j["warnings"] = warnings;
  return j;
}

size_t importNodes(Settings& cfg, std::vector<Node> nodes, std::string_view source) {
  std::unordered_set<Identity, IdentityHash> known;
  known.reserve(cfg.nodes.size() + nodes.size());
  for (const Node& n : cfg.nodes) known.emplace(n);
  const std::string route = defaultRoute(cfg);
  std::vector<std::string> ids = newIDs(nodes.size());  // a few go unused when nodes repeat
  cfg.nodes.reserve(cfg.nodes.size() + nodes.size());
  size_t added = 0;
  for (Node& node : nodes) {
    if (!known.emplace(node).second) continue;
    admit(node, std::move(ids[added]), source, route);
    cfg.nodes.push_back(std::move(node));
    ++added;
  }
  return added;
}

Status checkNodeCap(const Settings& cfg, size_t before, std::string_view refusal) {
  const size_t now = cfg.nodes.size();
  if (now <= before || static_cast<int64_t>(now) <= cfg.maxNodes) return {};
  std::string message(refusal);
  if (const size_t at = message.find("%d"); at != std::string::npos)
    message.replace(at, 2, std::to_string(cfg.maxNodes));
  return fail(std::move(message));
}

size_t mergeSubscription(Settings& cfg, const std::string& subscriptionID, std::vector<Node> fresh) {
  const size_t n = fresh.size();
  std::vector<bool> claimed(n, false);
  // Candidates in download order; claimed entries are skipped when looked at.
  std::unordered_map<Identity, std::vector<size_t>, IdentityHash> byFingerprint;
  std::unordered_map<std::string, std::vector<size_t>> byName;
  byFingerprint.reserve(n);
  byName.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    byFingerprint[Identity(fresh[i])].push_back(i);
    byName[nameKey(fresh[i].name, fresh[i].protocol, fresh[i].server)].push_back(i);
  }
  auto exactMatch = [&](const Node& old) -> std::optional<size_t> {
    auto it = byFingerprint.find(Identity(old));
    if (it == byFingerprint.end()) return std::nullopt;
    for (size_t i : it->second) {
      if (!claimed[i]) return i;
    }
    return std::nullopt;
  };
  auto nameMatch = [&](const Node& old) -> std::optional<size_t> {
    auto it = byName.find(nameKey(sourceName(old), old.protocol, old.server));
    if (it == byName.end()) return std::nullopt;
    std::optional<size_t> only;
    for (size_t i : it->second) {
      if (claimed[i]) continue;
      if (only) return std::nullopt;  // several candidates: none is taken
      only = i;
    }
    return only;
  };

  size_t count = 0;
  for (Node& old : cfg.nodes) {
    if (old.source != subscriptionID) continue;
    std::optional<size_t> match = exactMatch(old);
    if (!match) match = nameMatch(old);
    if (!match) {
      old.enabled = false;
      continue;
    }
    claimed[*match] = true;
    Node& now = fresh[*match];
    now.id = std::move(old.id);
    now.port = old.port;
    now.enabled = old.enabled;
    now.route = std::move(old.route);
    now.source = subscriptionID;
    if (!old.originalName.empty()) {
      // The user's own name stays; the provider's current name is kept
      // beside it as the source name.
      now.originalName = std::move(now.name);
      now.name = std::move(old.name);
    }
    old = std::move(now);
    ++count;
  }

  const std::string route = defaultRoute(cfg);
  const auto unclaimed = static_cast<size_t>(std::count(claimed.begin(), claimed.end(), false));
  std::vector<std::string> ids = newIDs(unclaimed);
  cfg.nodes.reserve(cfg.nodes.size() + unclaimed);
  size_t admitted = 0;
  for (size_t i = 0; i < n; ++i) {
    if (claimed[i]) continue;
    admit(fresh[i], std::move(ids[admitted++]), subscriptionID, route);
    cfg.nodes.push_back(std::move(fresh[i]));
    ++count;
  }
  return count;
}

std::string subscriptionName(std::string_view name) {
  const std::string_view trimmed = links::trimSpace(name);
  return trimmed.empty() ? std::string(kDefaultSubscriptionName) : std::string(trimmed);
}

Result<std::string> checkNodeName(std::string_view name) {
  const std::string_view trimmed = links::trimSpace(name);
  if (trimmed.empty() || !links::isValidUTF8(trimmed)) return fail(kNameLength);
  size_t codePoints = 0;
  for (unsigned char c : trimmed) {
    if ((c & 0xC0) != 0x80) ++codePoints;
  }
  if (codePoints > static_cast<size_t>(kNodeNameMaxLength)) return fail(kNameLength);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7F) return fail(kNameControl);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) {
      return fail(kNameControl);
    }
  }
  return std::string(trimmed);
}

}  // namespace nodeharbor
