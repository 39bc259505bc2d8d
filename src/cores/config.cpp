// The configuration documents of the cores, built from the settings alone.
#include <array>

#include "cores/dialect.h"
#include "cores/internal.h"
#include "platform/fs.h"

namespace nodeharbor {
namespace {

// The public resolvers that the blacklist route sends through the node, so
// that name lookups for blocked sites are not answered by a poisoned local
// resolver. The domains are the DNS-over-HTTPS names of the same services:
// Cloudflare (two names), Google and Quad9.
constexpr std::array<const char*, 10> kResolverAddresses = {"1.1.1.1",
                                                            "1.0.0.1",
                                                            "8.8.8.8",
                                                            "8.8.4.4",
                                                            "9.9.9.9",
                                                            "149.112.112.112",
                                                            "2606:4700:4700::1111",
                                                            "2606:4700:4700::1001",
                                                            "2001:4860:4860::8888",
                                                            "2001:4860:4860::8844"};
constexpr std::array<const char*, 4> kResolverDomains = {"cloudflare-dns.com", "one.one.one.one",
                                                         "dns.google", "dns.quad9.net"};
constexpr std::array<const char*, 3> kSiteCategories = {"geosite-google", "geosite-gfw", "geosite-greatfire"};
constexpr std::array<const char*, 6> kAddressCategories = {
    "geoip-facebook", "geoip-fastly", "geoip-google", "geoip-netflix", "geoip-telegram", "geoip-twitter"};

constexpr std::string_view kSingBoxPrefix = "sing-box-";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Json xrayRule(const std::string& inboundTag, const std::string& outboundTag) {
  return Json{{"type", "field"}, {"inboundTag", Json::array({inboundTag})}, {"outboundTag", outboundTag}};
}

Json singRule(const std::string& inboundTag, const std::string& outboundTag) {
  return Json{{"inbound", Json::array({inboundTag})}, {"action", "route"}, {"outbound", outboundTag}};
}

Json singResolve(const std::string& inboundTag) {
  return Json{{"inbound", Json::array({inboundTag})}, {"action", "resolve"}, {"server", "local"}};
}

Json singRuleSetRule(const std::string& inboundTag, const std::string& outboundTag, Json names,
                     std::set<std::string>& ruleSets) {
  for (const auto& n : names) ruleSets.insert(n.get<std::string>());
  Json r = singRule(inboundTag, outboundTag);
  r["rule_set"] = std::move(names);
  return r;
}

Json singPrivate(const std::string& inboundTag) {
  Json r = singRule(inboundTag, "direct");
  r["ip_is_private"] = true;
  return r;
}

template <size_t N>
Json list(const std::array<const char*, N>& items) {
  Json out = Json::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

// The node's outbound with its tag. A node whose outbound is not an object
// gets one holding only the tag, which the core's check then rejects with its
// own explanation instead of the program failing here.
Json taggedOutbound(const Node& n) {
  Json out = n.outbound.isObject() ? n.outbound.json() : Json::object();
  out["tag"] = "node-" + n.id;
  return out;
}

// The outbound's protocol: Xray's "protocol", sing-box's "type".
std::string_view outboundProtocol(const Json& outbound, const char* key) {
  auto it = outbound.find(key);
  if (it == outbound.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void addStats(Json& doc, std::string_view engine, const StatsEndpoint& stats) {
  if (stats.port <= 0) return;
  const std::string listen = "127.0.0.1:" + std::to_string(stats.port);
  if (engine == "sing-box") {
    doc["experimental"] = {{"clash_api", {{"external_controller", listen}, {"secret", stats.secret}}}};
    return;
  }
  doc["metrics"] = {{"listen", listen}};
  doc["stats"] = Json::object();
  doc["policy"] = {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}};
}

CoreConfig buildXray(const Settings& cfg, const std::vector<const Node*>& nodes, const StatsEndpoint& stats,
                     std::string_view version) {
  CoreConfig out;
  Json inbounds = Json::array();
  Json outbounds = Json::array(
      {Json{{"tag", "block"}, {"protocol", "blackhole"}}, Json{{"tag", "direct"}, {"protocol", "freedom"}}});
  // Catch-all rules of "proxy" nodes come first, so that no other node's
  // rules can shadow them.
  Json proxyRules = Json::array();
  Json otherRules = Json::array();
  bool resolves = false;
  const XrayDialect dialect(version);
  out.ports.reserve(nodes.size());
  for (const Node* n : nodes) {
    const std::string in = "in-" + n->id;
    out.ports.push_back(static_cast<int>(n->port));
    Json outbound = taggedOutbound(*n);
    dialect.rewrite(outbound);
    // UDP is offered only where the outbound can take it on; an HTTP proxy
    // node would accept UDP associations and drop every datagram.
    const bool udp = carriesUdp(outboundProtocol(outbound, "protocol"));
    outbounds.push_back(std::move(outbound));
    inbounds.push_back(Json{{"tag", in},
                            {"listen", "127.0.0.1"},
                            {"port", n->port},
                            {"protocol", "mixed"},
                            {"settings", {{"auth", "noauth"}, {"udp", udp}}}});
    const std::string_view route = effectiveRoute(*n, cfg);
    Json rules = xrayNodeRules(in, "node-" + n->id, route);
    Json& target = route == "proxy" ? proxyRules : otherRules;
    if (route != "proxy") resolves = true;
    for (auto& r : rules) target.push_back(std::move(r));
  }
  for (auto& r : otherRules) proxyRules.push_back(std::move(r));
  Json& doc = out.document;
  doc["log"] = {{"loglevel", cfg.logLevel.empty() ? "warning" : cfg.logLevel}, {"access", "none"}};
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["routing"] = {{"domainStrategy", resolves ? "IPOnDemand" : "AsIs"}, {"rules", std::move(proxyRules)}};
  addStats(doc, "xray", stats);
  return out;
}

CoreConfig buildSingBox(const Settings& cfg, const std::string& root, const std::vector<const Node*>& nodes,
                        const StatsEndpoint& stats) {
  CoreConfig out;
  Json inbounds = Json::array();
  Json outbounds = Json::array({Json{{"tag", "direct"}, {"type", "direct"}}});
  Json rules = Json::array();
  std::set<std::string> ruleSets;
  out.ports.reserve(nodes.size());
  for (const Node* n : nodes) {
    const std::string in = "in-" + n->id;
    out.ports.push_back(static_cast<int>(n->port));
    outbounds.push_back(taggedOutbound(*n));
    inbounds.push_back(
        Json{{"type", "mixed"}, {"tag", in}, {"listen", "127.0.0.1"}, {"listen_port", n->port}});
    for (auto& r : singNodeRules(in, "node-" + n->id, effectiveRoute(*n, cfg), ruleSets)) {
      rules.push_back(std::move(r));
    }
  }
  rules.push_back(Json{{"action", "reject"}});
  std::string level = cfg.logLevel.empty() ? "warning" : cfg.logLevel;
  if (level == "warning") level = "warn";
  Json& doc = out.document;
  doc["log"] = {{"level", level}};
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["dns"] = {{"servers", Json::array({Json{{"type", "local"}, {"tag", "local"}}})}};
  Json route = {{"rules", std::move(rules)}, {"default_domain_resolver", "local"}};
  if (!ruleSets.empty()) route["rule_set"] = singRuleSets(root, ruleSets);
  doc["route"] = std::move(route);
  addStats(doc, "sing-box", stats);
  return out;
}

}  // namespace

std::string_view engineOf(std::string_view key) { return startsWith(key, "sing-box") ? "sing-box" : key; }

std::string coreKey(const Node& node) {
  if (node.engine == "sing-box") return std::string(kSingBoxPrefix) + node.id;
  return "xray";
}

std::string_view effectiveRoute(const Node& node, const Settings& cfg) {
  if (node.route == "bypass-cn" || node.route == "blacklist" || node.route == "proxy") return node.route;
  if (!cfg.routingMode.empty()) return cfg.routingMode;
  return "bypass-cn";
}

Json xrayNodeRules(const std::string& inboundTag, const std::string& outboundTag, std::string_view route) {
  Json rules = Json::array();
  auto rule = [&](const char* field, Json values, const std::string& to) {
    Json r = xrayRule(inboundTag, to);
    r[field] = std::move(values);
    rules.push_back(std::move(r));
  };
  if (route == "bypass-cn") {
    rule("domain", {"geosite:private", "geosite:cn"}, "direct");
    rule("ip", {"geoip:private", "geoip:cn"}, "direct");
    rules.push_back(xrayRule(inboundTag, outboundTag));
  } else if (route == "blacklist") {
    rule("domain", {"geosite:private"}, "direct");
    Json domains = Json::array();
    for (const char* c : kSiteCategories) domains.push_back("geosite:" + std::string(c).substr(8));
    for (const char* d : kResolverDomains) domains.push_back(std::string("domain:") + d);
    rule("domain", std::move(domains), outboundTag);
    rule("ip", {"geoip:private"}, "direct");
    Json ips = list(kResolverAddresses);
    for (const char* c : kAddressCategories) ips.push_back("geoip:" + std::string(c).substr(6));
    rule("ip", std::move(ips), outboundTag);
    rules.push_back(xrayRule(inboundTag, "direct"));
  } else {
    rules.push_back(xrayRule(inboundTag, outboundTag));
  }
  return rules;
}

Json singNodeRules(const std::string& inboundTag, const std::string& outboundTag, std::string_view route,
                   std::set<std::string>& ruleSets) {
  Json rules = Json::array();
  if (route == "proxy") {
    rules.push_back(singRule(inboundTag, outboundTag));
  } else if (route == "bypass-cn") {
    rules.push_back(singRuleSetRule(inboundTag, "direct", {"geosite-private"}, ruleSets));
    rules.push_back(singRuleSetRule(inboundTag, "direct", {"geosite-cn"}, ruleSets));
    rules.push_back(singResolve(inboundTag));
    rules.push_back(singPrivate(inboundTag));
    rules.push_back(singRuleSetRule(inboundTag, "direct", {"geoip-cn"}, ruleSets));
    rules.push_back(singRule(inboundTag, outboundTag));
  } else if (route == "blacklist") {
    rules.push_back(singRuleSetRule(inboundTag, "direct", {"geosite-private"}, ruleSets));
    rules.push_back(singRuleSetRule(inboundTag, outboundTag, list(kSiteCategories), ruleSets));
    Json suffix = singRule(inboundTag, outboundTag);
    suffix["domain_suffix"] = list(kResolverDomains);
    rules.push_back(std::move(suffix));
    rules.push_back(singResolve(inboundTag));
    rules.push_back(singPrivate(inboundTag));
    rules.push_back(singRuleSetRule(inboundTag, outboundTag, list(kAddressCategories), ruleSets));
    Json cidr = singRule(inboundTag, outboundTag);
    cidr["ip_cidr"] = list(kResolverAddresses);
    rules.push_back(std::move(cidr));
    rules.push_back(singRule(inboundTag, "direct"));
  } else {
    rules.push_back(singRuleSetRule(inboundTag, "direct", {"geosite-private"}, ruleSets));
    rules.push_back(singResolve(inboundTag));
    rules.push_back(singPrivate(inboundTag));
    rules.push_back(singRule(inboundTag, outboundTag));
  }
  return rules;
}

Json singRuleSets(const std::string& root, const std::set<std::string>& ruleSets) {
  Json out = Json::array();
  const std::string dir = joinPath(joinPath(root, "bin"), "srss");
  for (const auto& name : ruleSets) {  // std::set iterates in byte order
    out.push_back(
        Json{{"type", "local"}, {"tag", name}, {"format", "binary"}, {"path", joinPath(dir, name + ".srs")}});
  }
  return out;
}

namespace cores_detail {

std::vector<const Node*> selectNodes(const Settings& cfg, std::string_view key) {
  const std::string_view engine = engineOf(key);
  const bool oneNode = engine == "sing-box" && key != "sing-box";
  std::vector<const Node*> out;
  if (oneNode && !startsWith(key, kSingBoxPrefix)) return out;  // "sing-boxX": no node has that key
  const std::string_view id = oneNode ? key.substr(kSingBoxPrefix.size()) : std::string_view();
  for (const Node& n : cfg.nodes) {
    if (!n.enabled || n.engine != engine) continue;
    if (oneNode && n.id != id) continue;
    out.push_back(&n);
  }
  return out;
}

std::unordered_map<std::string, std::vector<const Node*>> groupNodes(const Settings& cfg) {
  std::unordered_map<std::string, std::vector<const Node*>> out;
  for (const Node& n : cfg.nodes) {
    if (!n.enabled) continue;
    if (n.engine == "xray") {
      out["xray"].push_back(&n);
    } else if (n.engine == "sing-box") {
      out[coreKey(n)].push_back(&n);
    }
  }
  return out;
}

CoreConfig buildCoreConfig(const Settings& cfg, const std::string& root, std::string_view key,
                           const std::vector<const Node*>& nodes, const StatsEndpoint& stats,
                           std::string_view xrayVersion) {
  if (engineOf(key) == "sing-box") return buildSingBox(cfg, root, nodes, stats);
  return buildXray(cfg, nodes, stats, xrayVersion);
}

std::string_view recordedVersion(const Settings& cfg, std::string_view engine) {
  auto it = cfg.updated.find(std::string(engine));
  return it == cfg.updated.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace cores_detail

CoreConfig coreConfig(const Settings& cfg, const std::string& root, std::string_view key,
                      const StatsEndpoint& stats) {
  return cores_detail::buildCoreConfig(cfg, root, key, cores_detail::selectNodes(cfg, key), stats,
                                       cores_detail::recordedVersion(cfg, "xray"));
}

}  // namespace nodeharbor
