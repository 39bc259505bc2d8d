// Xray documents: what Xray itself refuses (unknown protocols, bad ports and
// addresses, broken node settings, dangling rule references), plus the few
// features the stand-in cannot serve, refused with a message saying so.
#include <algorithm>
#include <map>
#include <set>

#include "config.h"
#include "util/base64.h"

namespace nodeharbor::testcore::detail {

namespace {

namespace ip = boost::asio::ip;

LogLevel xrayLogLevel(const std::string& text) {
  std::string l = lower(text);
  if (l == "debug") return LogLevel::Debug;
  if (l == "info") return LogLevel::Info;
  if (l == "error") return LogLevel::Error;
  if (l == "none") return LogLevel::None;
  return LogLevel::Warning;  // Xray falls back to warning for anything else
}

Result<uint16_t> inboundPort(const Json& v, const std::string& where) {
  // Xray also takes the port as a decimal string.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return fail(where + ": invalid port \"" + s + "\"");
    return portValue(Json(std::stoll(s)), where);
  }
  return portValue(v, where);
}

Status checkInbounds(const Json& doc, CoreConfig& cfg) {
  auto list = optional(doc, "inbounds", Json::value_t::array, "configuration");
  if (!list) return fail(list.error());
  if (!*list) return {};
  std::set<std::string> tags;
  std::map<std::pair<ip::address, uint16_t>, std::size_t> used;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const Json& in = (**list)[i];
    std::string where = idx("inbounds", i);
    if (!in.is_object()) return fail(where + ": expected an object");
    auto protocol = optionalString(in, "protocol", where);
    if (!protocol) return fail(protocol.error());
    std::string p = lower(*protocol);
    static const std::set<std::string> served = {"mixed", "socks", "http"};
    static const std::set<std::string> known = {"dokodemo-door", "tunnel",      "vmess",    "vless",
                                                "trojan",        "shadowsocks", "wireguard"};
    if (p.empty()) return fail(where + ": missing protocol");
    if (known.count(p))
      return fail(where + ": inbound protocol " + p + " is not served by the stand-in core");
    if (!served.count(p)) return fail(where + ": unknown inbound protocol: " + *protocol);
    InboundSpec spec;
    auto tag = optionalString(in, "tag", where);
    if (!tag) return fail(tag.error());
    spec.tag = *tag;
    if (!spec.tag.empty() && !tags.insert(spec.tag).second)
      return fail(where + ": existing tag found: " + spec.tag);
    auto pit = in.find("port");
    if (pit == in.end()) return fail(at(where, "port") + ": missing port");
    auto port = inboundPort(*pit, at(where, "port"));
    if (!port) return fail(port.error());
    spec.port = *port;
    auto listen = optionalString(in, "listen", where);
    if (!listen) return fail(listen.error());
    // The stand-in listens on loopback unless told otherwise.
    auto addr = ipValue(listen->empty() ? "127.0.0.1" : *listen, at(where, "listen"));
    if (!addr) return fail(addr.error());
    spec.listen = *addr;
    auto settings = optional(in, "settings", Json::value_t::object, where);
    if (!settings) return fail(settings.error());
    if (*settings) {
      const Json& s = **settings;
      std::string sw = at(where, "settings");
      auto auth = optionalString(s, "auth", sw);
      if (!auth) return fail(auth.error());
      if (!auth->empty() && *auth != "noauth" && *auth != "password")
        return fail(at(sw, "auth") + ": unknown auth method: " + *auth);
      auto accounts = optional(s, "accounts", Json::value_t::array, sw);
      if (!accounts) return fail(accounts.error());
      // SOCKS and mixed inbounds ask for the accounts only with auth
      // "password"; an HTTP inbound whenever it has accounts.
      bool useAccounts = p == "http" || *auth == "password";
      if (*accounts && useAccounts) {
        for (std::size_t k = 0; k < (*accounts)->size(); ++k) {
          const Json& acc = (**accounts)[k];
          std::string aw = idx(at(sw, "accounts"), k);
          if (!acc.is_object()) return fail(aw + ": expected an object");
          auto user = optionalString(acc, "user", aw);
          if (!user) return fail(user.error());
          auto pass = optionalString(acc, "pass", aw);
          if (!pass) return fail(pass.error());
          spec.accounts.emplace_back(*user, *pass);
        }
      }
      if (*auth == "password" && spec.accounts.empty())
        return fail(at(sw, "accounts") + ": no accounts for password auth");
      auto udp = optionalBool(s, "udp", sw);
      if (!udp) return fail(udp.error());
    }
    auto key = std::make_pair(spec.listen, spec.port);
    if (auto u = used.find(key); u != used.end())
      return fail(where + ": port " + std::to_string(spec.port) + " is already used by " +
                  idx("inbounds", u->second));
    used.emplace(key, i);
    cfg.inbounds.push_back(std::move(spec));
  }
  return {};
}

// One server entry {"address", "port", ...} of settings.servers or settings.vnext.
Result<const Json*> serverEntry(const Json& settings, const char* listKey, const std::string& where) {
  auto list = optional(settings, listKey, Json::value_t::array, where);
  if (!list) return fail(list.error());
  if (!*list || (*list)->empty()) return fail(at(where, listKey) + ": 0 servers configured");
  const Json& entry = (**list)[0];
  std::string ew = idx(at(where, listKey), 0);
  if (!entry.is_object()) return fail(ew + ": expected an object");
  auto address = optionalString(entry, "address", ew);
  if (!address) return fail(address.error());
  if (address->empty()) return fail(at(ew, "address") + ": server address is not set");
  auto pit = entry.find("port");
  if (pit == entry.end()) return fail(at(ew, "port") + ": missing port");
  auto port = portValue(*pit, at(ew, "port"));
  if (!port) return fail(port.error());
  return &entry;
}

// VMess and VLESS ids: a UUID, or a short text Xray maps to one.
Status checkUserID(const Json& user, const std::string& where) {
  auto id = optionalString(user, "id", where);
  if (!id) return fail(id.error());
  if (id->empty()) return fail(at(where, "id") + ": empty user id");
  if (id->size() > 30 && !isUUID(*id)) return fail(at(where, "id") + ": invalid user id \"" + *id + "\"");
  return {};
}

Result<const Json*> firstUser(const Json& entry, const std::string& where, bool required) {
  auto users = optional(entry, "users", Json::value_t::array, where);
  if (!users) return fail(users.error());
  if (!*users || (*users)->empty()) {
    if (required) return fail(at(where, "users") + ": 0 users configured");
    return nullptr;
  }
  const Json& u = (**users)[0];
  if (!u.is_object()) return fail(idx(at(where, "users"), 0) + ": expected an object");
  return &u;
}

Status checkStream(const Json& out, const std::string& where, const CheckRules& rules, bool& plain) {
  plain = true;
  auto stream = optional(out, "streamSettings", Json::value_t::object, where);
  if (!stream) return fail(stream.error());
  if (!*stream) return {};
  const Json& s = **stream;
  std::string sw = at(where, "streamSettings");
  auto network = optionalString(s, "network", sw);
  if (!network) return fail(network.error());
  std::string n = lower(*network);
  static const std::map<std::string, const char*> networks = {{"", nullptr},
                                                              {"raw", nullptr},
                                                              {"tcp", nullptr},
                                                              {"ws", "wsSettings"},
                                                              {"websocket", "wsSettings"},
                                                              {"grpc", "grpcSettings"},
                                                              {"gun", "grpcSettings"},
                                                              {"xhttp", "xhttpSettings"},
                                                              {"splithttp", "xhttpSettings"},
                                                              {"httpupgrade", "httpupgradeSettings"},
                                                              {"kcp", "kcpSettings"},
                                                              {"mkcp", "kcpSettings"}};
  auto nit = networks.find(n);
  if (nit == networks.end() || (n == "raw" && !rules.knowsRaw))
    return fail(at(sw, "network") + ": unknown transport protocol: " + *network);
  if (nit->second) {
    plain = false;
    auto ns = optional(s, nit->second, Json::value_t::object, sw);
    if (!ns) return fail(ns.error());
    if (*ns) {
      std::string nw = at(sw, nit->second);
      for (const char* key : {"path", "host", "serviceName", "mode"}) {
        auto v = optionalString(**ns, key, nw);
        if (!v) return fail(v.error());
      }
      if (auto mode = stringMember(**ns, "mode"); mode && std::string(nit->second) == "xhttpSettings") {
        static const std::set<std::string> modes = {"", "auto", "packet-up", "stream-up", "stream-one"};
        if (!modes.count(*mode)) return fail(at(nw, "mode") + ": unsupported mode: " + *mode);
      }
      auto headers = optional(**ns, "headers", Json::value_t::object, nw);
      if (!headers) return fail(headers.error());
      if (*headers)
        for (const auto& [k, v] : (*headers)->items())
          if (!v.is_string()) return fail(at(at(nw, "headers"), k) + ": expected a string");
    }
  }
  auto security = optionalString(s, "security", sw);
  if (!security) return fail(security.error());
  std::string sec = lower(*security);
  if (sec == "" || sec == "none") return {};
  plain = false;
  if (sec == "tls") {
    auto tls = optional(s, "tlsSettings", Json::value_t::object, sw);
    if (!tls) return fail(tls.error());
    if (*tls) {
      std::string tw = at(sw, "tlsSettings");
      for (const char* key : {"serverName", "fingerprint"}) {
        auto v = optionalString(**tls, key, tw);
        if (!v) return fail(v.error());
      }
      auto insecure = optionalBool(**tls, "allowInsecure", tw);
      if (!insecure) return fail(insecure.error());
      if (*insecure && rules.refuseAllowInsecure)
        return fail(
            "infra/conf: The feature \"allowInsecure\" has been removed and migrated to "
            "\"pinnedPeerCertSha256\"");
      for (const char* key : {"pinnedPeerCertSha256", "verifyPeerCertByName"}) {
        auto v = optionalString(**tls, key, tw);
        if (!v) return fail(v.error());
      }
      if (auto a = (*tls)->find("alpn"); a != (*tls)->end()) {
        auto alpn = stringList(*a, at(tw, "alpn"), false);
        if (!alpn) return fail(alpn.error());
      }
    }
    return {};
  }
  if (sec == "reality") {
    auto rs = optional(s, "realitySettings", Json::value_t::object, sw);
    if (!rs) return fail(rs.error());
    std::string rw = at(sw, "realitySettings");
    if (!*rs) return fail(rw + ": missing REALITY settings");
    auto pk = optionalString(**rs, "publicKey", rw);
    if (!pk) return fail(pk.error());
    auto key = base64Decode(*pk, B64Alphabet::Url, false, false);
    if (!key || key->size() != 32) return fail(at(rw, "publicKey") + ": invalid \"publicKey\": " + *pk);
    auto sid = optionalString(**rs, "shortId", rw);
    if (!sid) return fail(sid.error());
    if (sid->size() > 16 || sid->size() % 2 != 0 ||
        !std::all_of(sid->begin(), sid->end(), [](unsigned char c) { return std::isxdigit(c); }))
      return fail(at(rw, "shortId") + ": invalid \"shortId\": " + *sid);
    for (const char* key2 : {"serverName", "fingerprint"}) {
      auto v = optionalString(**rs, key2, rw);
      if (!v) return fail(v.error());
    }
    return {};
  }
  return fail(at(sw, "security") + ": unknown security \"" + *security + "\"");
}

Status checkOutbound(const Json& out, const std::string& where, const CheckRules& rules, OutboundSpec& spec) {
  std::string p = lower(spec.protocol);
  static const std::set<std::string> known = {"freedom", "blackhole",   "dns",      "loopback",
                                              "http",    "socks",       "vmess",    "vless",
                                              "trojan",  "shadowsocks", "wireguard"};
  if (!known.count(p)) return fail(where + ": unknown outbound protocol: " + spec.protocol);
  auto settings = optional(out, "settings", Json::value_t::object, where);
  if (!settings) return fail(settings.error());
  static const Json empty = Json::object();
  const Json& s = *settings ? **settings : empty;
  std::string sw = at(where, "settings");
  if (p == "freedom") {
    spec.kind = OutboundKind::Direct;
    return {};
  }
  if (p == "blackhole") {
    spec.kind = OutboundKind::Block;
    return {};
  }
  bool plain = true;
  if (auto st = checkStream(out, where, rules, plain); !st) return st;
  spec.kind = OutboundKind::Unsupported;
  spec.unsupportedReason = "protocol " + p + " is not implemented by the stand-in core";
  if (p == "http" || p == "socks") {
    auto entry = serverEntry(s, "servers", sw);
    if (!entry) return fail(entry.error());
    std::string ew = idx(at(sw, "servers"), 0);
    auto user = firstUser(**entry, ew, false);
    if (!user) return fail(user.error());
    spec.server = (**entry).at("address").get<std::string>();
    spec.port = *portValue((**entry).at("port"), ew);
    if (*user) {
      std::string uw = idx(at(ew, "users"), 0);
      auto name = optionalString(**user, "user", uw);
      if (!name) return fail(name.error());
      auto pass = optionalString(**user, "pass", uw);
      if (!pass) return fail(pass.error());
      spec.hasAuth = true;
      spec.user = *name;
      spec.pass = *pass;
    }
    if (plain) {
      spec.kind = p == "socks" ? OutboundKind::Socks : OutboundKind::Http;
    } else {
      spec.unsupportedReason = "the stand-in core chains to " + p + " upstreams over plain TCP only";
    }
    return {};
  }
  if (p == "vless" || p == "vmess") {
    auto entry = serverEntry(s, "vnext", sw);
    if (!entry) return fail(entry.error());
    std::string ew = idx(at(sw, "vnext"), 0);
    auto user = firstUser(**entry, ew, true);
    if (!user) return fail(user.error());
    std::string uw = idx(at(ew, "users"), 0);
    if (auto st = checkUserID(**user, uw); !st) return st;
    if (p == "vless") {
      auto enc = optionalString(**user, "encryption", uw);
      if (!enc) return fail(enc.error());
      if (*enc != "none" && enc->rfind("mlkem768x25519plus.", 0) != 0)
        return fail(uw + ": VLESS users: please add/set \"encryption\":\"none\" for every user");
      auto flow = optionalString(**user, "flow", uw);
      if (!flow) return fail(flow.error());
      if (!flow->empty() && *flow != "xtls-rprx-vision" && *flow != "xtls-rprx-vision-udp443")
        return fail(uw + ": VLESS users: \"flow\" doesn't support \"" + *flow + "\" in this version");
    } else {
      auto sec = optionalString(**user, "security", uw);
      if (!sec) return fail(sec.error());
      auto alter = optional(**user, "alterId", Json::value_t::number_integer, uw);
      if (!alter) return fail(alter.error());
    }
    return {};
  }
  if (p == "trojan" || p == "shadowsocks") {
    auto entry = serverEntry(s, "servers", sw);
    if (!entry) return fail(entry.error());
    std::string ew = idx(at(sw, "servers"), 0);
    auto password = optionalString(**entry, "password", ew);
    if (!password) return fail(password.error());
    if (p == "trojan") {
      if (password->empty()) return fail(at(ew, "password") + ": Trojan password is not specified");
      return {};
    }
    auto method = optionalString(**entry, "method", ew);
    if (!method) return fail(method.error());
    static const std::set<std::string> ciphers = {"aes-128-gcm",
                                                  "aes-256-gcm",
                                                  "chacha20-poly1305",
                                                  "chacha20-ietf-poly1305",
                                                  "xchacha20-poly1305",
                                                  "xchacha20-ietf-poly1305",
                                                  "none",
                                                  "plain",
                                                  "2022-blake3-aes-128-gcm",
                                                  "2022-blake3-aes-256-gcm",
                                                  "2022-blake3-chacha20-poly1305"};
    if (!ciphers.count(lower(*method))) return fail(at(ew, "method") + ": unknown cipher method: " + *method);
    return {};
  }
  return {};  // dns, loopback, wireguard: accepted, fail at connect time
}

Status checkOutbounds(const Json& doc, const CheckRules& rules, CoreConfig& cfg) {
  auto list = optional(doc, "outbounds", Json::value_t::array, "configuration");
  if (!list) return fail(list.error());
  if (!*list) return {};
  std::set<std::string> tags;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const Json& out = (**list)[i];
    std::string where = idx("outbounds", i);
    if (!out.is_object()) return fail(where + ": expected an object");
    OutboundSpec spec;
    auto tag = optionalString(out, "tag", where);
    if (!tag) return fail(tag.error());
    spec.tag = *tag;
    if (!spec.tag.empty()) where += " (" + spec.tag + ")";
    if (!spec.tag.empty() && !tags.insert(spec.tag).second)
      return fail(where + ": existing tag found: " + spec.tag);
    auto protocol = optionalString(out, "protocol", where);
    if (!protocol) return fail(protocol.error());
    if (protocol->empty()) return fail(where + ": missing protocol");
    spec.protocol = *protocol;
    if (auto st = checkOutbound(out, where, rules, spec); !st) {
      // Xray names the outbound by its tag before the cause.
      if (spec.tag.empty()) return st;
      return fail("infra/conf: failed to build outbound config with tag " + spec.tag + " > " +
                  st.error().text());
    }
    cfg.outbounds.push_back(std::move(spec));
  }
  if (!cfg.outbounds.empty()) cfg.finalOutbound = 0;  // Xray's default: the first outbound
  return {};
}

Result<DomainMatcher> xrayDomain(const std::string& entry, const std::string& where) {
  DomainMatcher m;
  auto rest = [&](std::size_t n) { return lower(entry.substr(n)); };
  if (entry.empty()) return fail(where + ": empty domain rule");
  if (entry.rfind("geosite:", 0) == 0 || entry.rfind("ext:", 0) == 0 || entry.rfind("ext-domain:", 0) == 0) {
    m.kind = DomainMatcher::Kind::NoData;  // no site lists here: never matches
    m.value = entry;
  } else if (entry.rfind("domain:", 0) == 0) {
    m.kind = DomainMatcher::Kind::Suffix;
    m.value = rest(7);
  } else if (entry.rfind("full:", 0) == 0) {
    m.kind = DomainMatcher::Kind::Full;
    m.value = rest(5);
  } else if (entry.rfind("keyword:", 0) == 0) {
    m.kind = DomainMatcher::Kind::Keyword;
    m.value = rest(8);
  } else if (entry.rfind("regexp:", 0) == 0) {
    return regexMatcher(entry.substr(7), where);
  } else if (entry.rfind("dotless:", 0) == 0) {
    return fail(where + ": domain rule \"" + entry + "\" is not supported by the stand-in core");
  } else {
    m.kind = DomainMatcher::Kind::Keyword;  // a plain entry is a substring match
    m.value = lower(entry);
  }
  if (m.kind != DomainMatcher::Kind::NoData && m.value.empty()) return fail(where + ": empty domain rule");
  return m;
}

Result<IpMatcher> xrayIp(const std::string& entry, const std::string& where) {
  IpMatcher m;
  if (entry.rfind("geoip:", 0) == 0) {
    std::string code = lower(entry.substr(6));
    if (!code.empty() && code[0] == '!')
      return fail(where + ": inverted rule \"" + entry + "\" is not supported by the stand-in core");
    m.kind = code == "private" ? IpMatcher::Kind::Private : IpMatcher::Kind::NoData;
    return m;
  }
  if (entry.rfind("ext:", 0) == 0 || entry.rfind("ext-ip:", 0) == 0) {
    m.kind = IpMatcher::Kind::NoData;
    return m;
  }
  return cidrMatcher(entry, where);
}

Status checkRouting(const Json& doc, CoreConfig& cfg) {
  auto routing = optional(doc, "routing", Json::value_t::object, "configuration");
  if (!routing) return fail(routing.error());
  if (!*routing) return {};
  const Json& r = **routing;
  auto strategy = optionalString(r, "domainStrategy", "routing");
  if (!strategy) return fail(strategy.error());
  std::string ds = lower(*strategy);
  cfg.resolveForAddressRules = ds == "ipifnonmatch" || ds == "ipondemand";
  auto rules = optional(r, "rules", Json::value_t::array, "routing");
  if (!rules) return fail(rules.error());
  if (!*rules) return {};
  std::map<std::string, std::size_t> outTags;
  for (std::size_t i = 0; i < cfg.outbounds.size(); ++i)
    if (!cfg.outbounds[i].tag.empty()) outTags.emplace(cfg.outbounds[i].tag, i);
  std::set<std::string> inTags;
  for (const auto& in : cfg.inbounds)
    if (!in.tag.empty()) inTags.insert(in.tag);
  static const std::set<std::string> allowed = {"type", "inboundTag", "outboundTag",  "domain",
                                                "ip",   "ruleTag",    "domainMatcher"};
  for (std::size_t i = 0; i < (*rules)->size(); ++i) {
    const Json& rule = (**rules)[i];
    std::string where = idx("routing.rules", i);
    if (!rule.is_object()) return fail(where + ": expected an object");
    for (const auto& [key, value] : rule.items())
      if (!allowed.count(key))
        return fail(at(where, key) + ": rule condition \"" + key +
                    "\" is not supported by the stand-in core");
    auto type = optionalString(rule, "type", where);
    if (!type) return fail(type.error());
    if (!type->empty() && *type != "field") return fail(at(where, "type") + ": unknown rule type: " + *type);
    RuleSpec spec;
    auto outTag = optionalString(rule, "outboundTag", where);
    if (!outTag) return fail(outTag.error());
    if (outTag->empty()) return fail(where + ": neither outboundTag nor balancerTag is specified");
    auto oit = outTags.find(*outTag);
    if (oit == outTags.end()) return fail(at(where, "outboundTag") + ": outbound tag not found: " + *outTag);
    spec.outbound = oit->second;
    if (auto it = rule.find("inboundTag"); it != rule.end() && !it->is_null()) {
      auto tags = stringList(*it, at(where, "inboundTag"), true);
      if (!tags) return fail(tags.error());
      for (const auto& t : *tags)
        if (!inTags.count(t)) return fail(at(where, "inboundTag") + ": inbound tag not found: " + t);
      spec.inbound = std::move(*tags);
    }
    if (auto it = rule.find("domain"); it != rule.end() && !it->is_null()) {
      auto list = stringList(*it, at(where, "domain"), false);
      if (!list) return fail(list.error());
      spec.hasDomain = !list->empty();
      for (const auto& d : *list) {
        auto m = xrayDomain(d, at(where, "domain"));
        if (!m) return fail(m.error());
        spec.domains.push_back(std::move(*m));
      }
    }
    if (auto it = rule.find("ip"); it != rule.end() && !it->is_null()) {
      auto list = stringList(*it, at(where, "ip"), false);
      if (!list) return fail(list.error());
      spec.hasIp = !list->empty();
      for (const auto& a : *list) {
        auto m = xrayIp(a, at(where, "ip"));
        if (!m) return fail(m.error());
        spec.ips.push_back(std::move(*m));
      }
    }
    if (spec.inbound.empty() && !spec.hasDomain && !spec.hasIp)
      return fail(where + ": this rule has no effective fields");
    spec.text = "rules[" + std::to_string(i) + "] -> " + *outTag;
    cfg.rules.push_back(std::move(spec));
  }
  return {};
}

Status checkStats(const Json& doc, CoreConfig& cfg) {
  auto stats = optional(doc, "stats", Json::value_t::object, "configuration");
  if (!stats) return fail(stats.error());
  cfg.stats.statsObject = *stats != nullptr;
  auto policy = optional(doc, "policy", Json::value_t::object, "configuration");
  if (!policy) return fail(policy.error());
  if (*policy) {
    auto system = optional(**policy, "system", Json::value_t::object, "policy");
    if (!system) return fail(system.error());
    if (*system) {
      struct Flag {
        const char* key;
        bool* target;
      };
      const Flag flags[] = {{"statsInboundUplink", &cfg.stats.inboundUplink},
                            {"statsInboundDownlink", &cfg.stats.inboundDownlink},
                            {"statsOutboundUplink", &cfg.stats.outboundUplink},
                            {"statsOutboundDownlink", &cfg.stats.outboundDownlink}};
      for (const auto& f : flags) {
        auto v = optionalBool(**system, f.key, "policy.system");
        if (!v) return fail(v.error());
        *f.target = *v;
      }
    }
  }
  auto metrics = optional(doc, "metrics", Json::value_t::object, "configuration");
  if (!metrics) return fail(metrics.error());
  if (*metrics) {
    auto listen = optionalString(**metrics, "listen", "metrics");
    if (!listen) return fail(listen.error());
    if (listen->empty()) return fail("metrics: only a \"listen\" address is supported by the stand-in core");
    auto hp = hostPort(*listen, "metrics.listen");
    if (!hp) return fail(hp.error());
    cfg.stats.enabled = true;
    cfg.stats.address = hp->first;
    cfg.stats.port = hp->second;
  }
  return {};
}

}  // namespace

Result<CoreConfig> loadXray(const Json& doc, const CheckRules& rules) {
  CoreConfig cfg;
  cfg.dialect = Dialect::Xray;
  cfg.destinationAny = false;
  auto log = optional(doc, "log", Json::value_t::object, "configuration");
  if (!log) return fail(log.error());
  if (*log) {
    auto level = optionalString(**log, "loglevel", "log");
    if (!level) return fail(level.error());
    cfg.logLevel = xrayLogLevel(*level);
  }
  if (auto st = checkInbounds(doc, cfg); !st) return fail(st.error());
  if (auto st = checkOutbounds(doc, rules, cfg); !st) return fail(st.error());
  if (auto st = checkRouting(doc, cfg); !st) return fail(st.error());
  if (auto st = checkStats(doc, cfg); !st) return fail(st.error());
  return cfg;
}

}  // namespace nodeharbor::testcore::detail
