// sing-box documents: what sing-box refuses (unknown top-level fields and
// types, bad ports and addresses, outbounds without TLS where it is required,
// references to missing outbounds, inbounds, rule sets or DNS servers), plus
// the features the stand-in cannot serve, refused with a message saying so.
#include <algorithm>
#include <map>
#include <set>

#include "config.h"

namespace nodeharbor::testcore::detail {

namespace {

namespace ip = boost::asio::ip;

// Levels that LogLevel has no value for fall to the nearest one it has: trace becomes Debug, fatal
// and panic become Error. Empty text, which is also what an absent level reads as, means Info.
Result<LogLevel> singLogLevel(const std::string& text) {
  if (text.empty() || text == "info") return LogLevel::Info;
  if (text == "trace" || text == "debug") return LogLevel::Debug;
  if (text == "warn" || text == "warning") return LogLevel::Warning;
  if (text == "error" || text == "fatal" || text == "panic") return LogLevel::Error;
  return fail("log.level: unknown log level: " + text);
}

Status checkLog(const Json& doc, CoreConfig& cfg) {
  auto log = optional(doc, "log", Json::value_t::object, "configuration");
  if (!log) return fail(log.error());
  // Without a log object the Info level set by loadSingBox stays in place.
  if (!*log) return {};
  auto level = optionalString(**log, "level", "log");
  if (!level) return fail(level.error());
  auto l = singLogLevel(*level);
  if (!l) return fail(l.error());
  cfg.logLevel = *l;
  auto disabled = optionalBool(**log, "disabled", "log");
  if (!disabled) return fail(disabled.error());
  // This comes after the level so that it overrides it. A misspelt level is still refused even
  // when logging is disabled.
  if (*disabled) cfg.logLevel = LogLevel::None;
  return {};
}

Status checkInbounds(const Json& doc, CoreConfig& cfg) {
  auto list = optional(doc, "inbounds", Json::value_t::array, "configuration");
  if (!list) return fail(list.error());
  if (!*list) return {};
  std::set<std::string> tags;
  // Maps each listening address and port to the index of the inbound that took it, so that a clash
  // can name the earlier one. Only identical pairs clash: the same port on two different addresses
  // passes.
  std::map<std::pair<ip::address, uint16_t>, std::size_t> used;
  static const std::set<std::string> served = {"mixed", "socks", "http"};
  // Types that are valid in sing-box but have no counterpart here. They are kept apart from
  // unknown names so that the message tells an unsupported type from a misspelt one.
  static const std::set<std::string> known = {"direct", "tun",       "redirect", "tproxy",   "shadowsocks",
                                              "vmess",  "trojan",    "naive",    "hysteria", "shadowtls",
                                              "tuic",   "hysteria2", "vless",    "anytls"};
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const Json& in = (**list)[i];
    std::string where = idx("inbounds", i);
    if (!in.is_object()) return fail(where + ": expected an object");
    auto type = optionalString(in, "type", where);
    if (!type) return fail(type.error());
    if (type->empty()) return fail(where + ": missing inbound type");
    if (known.count(*type))
      return fail(where + ": inbound type " + *type + " is not served by the stand-in core");
    if (!served.count(*type)) return fail(where + ": unknown inbound type: " + *type);
    InboundSpec spec;
    auto tag = optionalString(in, "tag", where);
    if (!tag) return fail(tag.error());
    spec.tag = *tag;
    // Untagged inbounds may occur any number of times; they are not recorded, and no rule can
    // refer to them.
    if (!spec.tag.empty() && !tags.insert(spec.tag).second)
      return fail(where + ": duplicate inbound tag: " + spec.tag);
    auto pit = in.find("listen_port");
    // The member is looked up directly because it is required. An explicit null is therefore not
    // treated as absent, but reaches portValue and fails as a non-integer.
    if (pit == in.end()) return fail(at(where, "listen_port") + ": missing listen_port");
    auto port = portValue(*pit, at(where, "listen_port"));
    if (!port) return fail(port.error());
    spec.port = *port;
    auto listen = optionalString(in, "listen", where);
    if (!listen) return fail(listen.error());
    // An absent or empty listen address means loopback, so such an inbound is reachable from the
    // local machine only. Otherwise it must be an IP literal, as host names are not resolved here.
    auto addr = ipValue(listen->empty() ? "127.0.0.1" : *listen, at(where, "listen"));
    if (!addr) return fail(addr.error());
    spec.listen = *addr;
    auto users = optional(in, "users", Json::value_t::array, where);
    if (!users) return fail(users.error());
    if (*users) {
      for (std::size_t k = 0; k < (*users)->size(); ++k) {
        const Json& u = (**users)[k];
        std::string uw = idx(at(where, "users"), k);
        if (!u.is_object()) return fail(uw + ": expected an object");
        auto name = optionalString(u, "username", uw);
        if (!name) return fail(name.error());
        auto pass = optionalString(u, "password", uw);
        if (!pass) return fail(pass.error());
        // Both texts may be empty, and the pair is stored all the same. An empty users list adds
        // no pair and so leaves the inbound without authentication, just like an absent list.
        spec.accounts.emplace_back(*name, *pass);
      }
    }
    auto key = std::make_pair(spec.listen, spec.port);
    if (auto u = used.find(key); u != used.end())
      return fail(where + ": listen port " + std::to_string(spec.port) + " is already used by " +
                  idx("inbounds", u->second));
    used.emplace(key, i);
    cfg.inbounds.push_back(std::move(spec));
  }
  return {};
}

// Outbound TLS object: sing-box demands it for hysteria2, tuic and anytls.
Result<bool> checkTLS(const Json& out, const std::string& where, bool required) {
  // The result tells whether TLS is switched on, not whether the object exists: a tls object
  // without "enabled": true counts as off. The remaining members are checked for their type and
  // then dropped, even when TLS is off.
  auto tls = optional(out, "tls", Json::value_t::object, where);
  if (!tls) return fail(tls.error());
  bool enabled = false;
  if (*tls) {
    std::string tw = at(where, "tls");
    auto e = optionalBool(**tls, "enabled", tw);
    if (!e) return fail(e.error());
    enabled = *e;
    auto name = optionalString(**tls, "server_name", tw);
    if (!name) return fail(name.error());
    auto insecure = optionalBool(**tls, "insecure", tw);
    if (!insecure) return fail(insecure.error());
    if (auto a = (*tls)->find("alpn"); a != (*tls)->end() && !a->is_null()) {
      auto alpn = stringList(*a, at(tw, "alpn"), true);
      if (!alpn) return fail(alpn.error());
    }
  }
  // Tested last, so a malformed member inside tls is reported before the missing TLS itself.
  if (required && !enabled) return fail(where + ": TLS required");
  return enabled;
}

// Requires server and server_port, and writes them to spec only once both have passed. The server
// may be a host name or an address; it is only tested for being non-empty.
Status checkServer(const Json& out, const std::string& where, OutboundSpec& spec) {
  auto server = optionalString(out, "server", where);
  if (!server) return fail(server.error());
  if (server->empty()) return fail(at(where, "server") + ": missing server address");
  auto pit = out.find("server_port");
  if (pit == out.end()) return fail(at(where, "server_port") + ": missing server_port");
  auto port = portValue(*pit, at(where, "server_port"));
  if (!port) return fail(port.error());
  spec.server = *server;
  spec.port = *port;
  return {};
}

Status checkOutbound(const Json& out, const std::string& where, OutboundSpec& spec) {
  // The caller must have stored the type in spec.protocol beforehand, since the whole function
  // branches on it.
  const std::string& t = spec.protocol;
  static const std::set<std::string> serverless = {"selector", "urltest", "dns", "tor"};
  static const std::set<std::string> withServer = {"shadowsocks", "vmess", "trojan",    "wireguard",
                                                   "hysteria",    "vless", "shadowtls", "ssh"};
  // Unsupported is the starting point, and only direct, block and chainable upstreams replace it.
  // A type that merely passes the check, such as vmess, thus keeps both the kind and the reason
  // for the log.
  spec.kind = OutboundKind::Unsupported;
  spec.unsupportedReason = "outbound type " + t + " is not implemented by the stand-in core";
  if (t == "direct") {
    spec.kind = OutboundKind::Direct;
    return {};
  }
  if (t == "block") {
    spec.kind = OutboundKind::Block;
    return {};
  }
  if (t == "socks" || t == "http") {
    if (auto st = checkServer(out, where, spec); !st) return st;
    auto user = optionalString(out, "username", where);
    if (!user) return fail(user.error());
    auto pass = optionalString(out, "password", where);
    if (!pass) return fail(pass.error());
    // The user name alone decides about authentication: a password without a name is stored, but
    // hasAuth stays false.
    spec.hasAuth = !user->empty();
    spec.user = *user;
    spec.pass = *pass;
    // A valid upstream may still be one that cannot be chained through. Such an outbound passes
    // the check and keeps the kind Unsupported, with the more precise reason set below.
    bool chainable = true;
    if (t == "socks") {
      auto version = optionalString(out, "version", where);
      if (!version) return fail(version.error());
      if (!version->empty() && *version != "4" && *version != "4a" && *version != "5")
        return fail(at(where, "version") + ": unknown socks version: " + *version);
      // Versions "4" and "4a" are accepted as valid but not chained; an absent version counts as
      // "5".
      chainable = version->empty() || *version == "5";
    } else {
      auto tls = checkTLS(out, where, false);
      if (!tls) return fail(tls.error());
      // An HTTP proxy reached over TLS is valid too, but only a plain one can be chained.
      chainable = !*tls;
    }
    if (chainable)
      spec.kind = t == "socks" ? OutboundKind::Socks : OutboundKind::Http;
    else
      spec.unsupportedReason = "the stand-in core chains to SOCKS5 and plain HTTP upstreams only";
    return {};
  }
  // These types are validated in depth although they stay Unsupported, so mistakes in them are
  // found by the check. Nothing beyond server and port is stored in spec.
  if (t == "hysteria2" || t == "tuic" || t == "anytls") {
    if (auto st = checkServer(out, where, spec); !st) return st;
    auto password = optionalString(out, "password", where);
    if (!password) return fail(password.error());
    auto tls = checkTLS(out, where, true);
    if (!tls) return fail(tls.error());
    if (t == "tuic") {
      auto uuid = optionalString(out, "uuid", where);
      if (!uuid) return fail(uuid.error());
      // The uuid is required for tuic: an absent one reads as empty text, which isUUID rejects.
      if (!isUUID(*uuid)) return fail(at(where, "uuid") + ": invalid uuid: \"" + *uuid + "\"");
      auto cc = optionalString(out, "congestion_control", where);
      if (!cc) return fail(cc.error());
      if (!cc->empty() && *cc != "cubic" && *cc != "new_reno" && *cc != "bbr")
        return fail(at(where, "congestion_control") + ": unknown congestion control algorithm: " + *cc);
      auto relay = optionalString(out, "udp_relay_mode", where);
      if (!relay) return fail(relay.error());
      if (!relay->empty() && *relay != "native" && *relay != "quic")
        return fail(at(where, "udp_relay_mode") + ": unknown udp relay mode: " + *relay);
    }
    if (t == "hysteria2") {
      auto obfs = optional(out, "obfs", Json::value_t::object, where);
      if (!obfs) return fail(obfs.error());
      if (*obfs) {
        // An obfs object without a type is accepted, and its password is checked only for being a
        // string.
        auto type = optionalString(**obfs, "type", at(where, "obfs"));
        if (!type) return fail(type.error());
        if (!type->empty() && *type != "salamander")
          return fail(at(where, "obfs.type") + ": unknown obfs type: " + *type);
        auto pw = optionalString(**obfs, "password", at(where, "obfs"));
        if (!pw) return fail(pw.error());
      }
    }
    return {};
  }
  // For these types the server and port are the only members examined; those in serverless pass on
  // their name alone.
  if (withServer.count(t)) return checkServer(out, where, spec);
  if (serverless.count(t)) return {};
  return fail(where + ": unknown outbound type: " + t);
}

Status checkOutbounds(const Json& doc, CoreConfig& cfg) {
  auto list = optional(doc, "outbounds", Json::value_t::array, "configuration");
  if (!list) return fail(list.error());
  std::set<std::string> tags;
  if (*list) {
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const Json& out = (**list)[i];
      std::string where = idx("outbounds", i);
      if (!out.is_object()) return fail(where + ": expected an object");
      OutboundSpec spec;
      auto tag = optionalString(out, "tag", where);
      if (!tag) return fail(tag.error());
      spec.tag = *tag;
      // From here on messages carry the tag as well, as in "outbounds[2] (proxy): ...", which is
      // easier to find in a long document than the bare index.
      if (!spec.tag.empty()) where += " (" + spec.tag + ")";
      if (!spec.tag.empty() && !tags.insert(spec.tag).second)
        return fail(where + ": duplicate outbound tag: " + spec.tag);
      auto type = optionalString(out, "type", where);
      if (!type) return fail(type.error());
      if (type->empty()) return fail(where + ": missing outbound type");
      // This has to precede checkOutbound, which reads the type from the spec and not from the
      // document.
      spec.protocol = *type;
      if (auto st = checkOutbound(out, where, spec); !st) return st;
      cfg.outbounds.push_back(std::move(spec));
    }
  }
  if (cfg.outbounds.empty()) {
    // sing-box adds a direct outbound when none is configured.
    OutboundSpec direct;
    // The tag matters: rules and route.final can name "direct" even though the document defines no
    // outbound. An empty list is treated like an absent one. The entry also guarantees that index
    // 0 exists, on which checkRoute relies for its default.
    direct.tag = "direct";
    direct.protocol = "direct";
    direct.kind = OutboundKind::Direct;
    cfg.outbounds.push_back(std::move(direct));
  }
  return {};
}

// Returns the tags of the servers, which checkRoute needs to verify references. Nothing else from
// the dns section is kept, and a document without it gives an empty set, so that any named server
// is then reported as not found.
Result<std::set<std::string>> checkDNS(const Json& doc) {
  std::set<std::string> tags;
  auto dns = optional(doc, "dns", Json::value_t::object, "configuration");
  if (!dns) return fail(dns.error());
  if (!*dns) return tags;
  auto servers = optional(**dns, "servers", Json::value_t::array, "dns");
  if (!servers) return fail(servers.error());
  if (!*servers) return tags;
  static const std::set<std::string> types = {"local", "hosts", "tcp",  "udp",    "tls",       "quic",
                                              "https", "h3",    "dhcp", "fakeip", "tailscale", "resolved"};
  for (std::size_t i = 0; i < (*servers)->size(); ++i) {
    const Json& s = (**servers)[i];
    std::string where = idx("dns.servers", i);
    if (!s.is_object()) return fail(where + ": expected an object");
    auto type = optionalString(s, "type", where);
    if (!type) return fail(type.error());
    auto address = optionalString(s, "address", where);  // the older server format
    if (!address) return fail(address.error());
    // One of the two formats must be recognisable: a server with only an address passes without a
    // type, and the address text itself is not parsed.
    if (type->empty() && address->empty()) return fail(where + ": missing DNS server type");
    if (!type->empty() && !types.count(*type))
      return fail(at(where, "type") + ": unknown DNS server type: " + *type);
    auto tag = optionalString(s, "tag", where);
    if (!tag) return fail(tag.error());
    if (!tag->empty() && !tags.insert(*tag).second)
      return fail(where + ": duplicate DNS server tag: " + *tag);
  }
  return tags;
}

Result<std::set<std::string>> checkRuleSets(const Json& route) {
  std::set<std::string> tags;
  auto list = optional(route, "rule_set", Json::value_t::array, "route");
  if (!list) return fail(list.error());
  if (!*list) return tags;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const Json& rs = (**list)[i];
    std::string where = idx("route.rule_set", i);
    if (!rs.is_object()) return fail(where + ": expected an object");
    auto tag = optionalString(rs, "tag", where);
    if (!tag) return fail(tag.error());
    if (tag->empty()) return fail(where + ": missing tag");
    // Unlike inbounds and outbounds, a rule set must have a tag, because rules can reach it only
    // by that name.
    if (!tags.insert(*tag).second) return fail(where + ": duplicate rule-set tag: " + *tag);
    auto type = optionalString(rs, "type", where);
    if (!type) return fail(type.error());
    // No default applies: an absent type reads as empty text and is refused here as unknown.
    if (*type != "local" && *type != "remote" && *type != "inline")
      return fail(at(where, "type") + ": unknown rule-set type: " + *type);
    auto format = optionalString(rs, "format", where);
    if (!format) return fail(format.error());
    if (!format->empty() && *format != "binary" && *format != "source")
      return fail(at(where, "format") + ": unknown rule-set format: " + *format);
    // Only the presence of the path or url is tested; the file is not opened and nothing is
    // downloaded. An inline set needs neither.
    if (*type == "local") {
      auto path = optionalString(rs, "path", where);
      if (!path) return fail(path.error());
      if (path->empty()) return fail(at(where, "path") + ": missing path");
    }
    if (*type == "remote") {
      auto url = optionalString(rs, "url", where);
      if (!url) return fail(url.error());
      if (url->empty()) return fail(at(where, "url") + ": missing url");
    }
  }
  return tags;
}

// The names a rule may refer to, gathered before any rule is read. Outbounds map to their index in
// CoreConfig::outbounds, so that list must not be reordered once rules hold such indexes. Untagged
// inbounds and outbounds do not appear.
struct RefSets {
  std::map<std::string, std::size_t> outbounds;
  std::set<std::string> inbounds;
  std::set<std::string> ruleSets;
  std::set<std::string> dnsServers;
};

Result<RuleSpec> singRule(const Json& rule, const std::string& where, const RefSets& refs) {
  static const std::set<std::string> allowed = {"inbound", "outbound",      "action",         "rule_set",
                                                "domain",  "domain_suffix", "domain_keyword", "domain_regex",
                                                "ip_cidr", "ip_is_private", "server",         "strategy",
                                                "method",  "no_drop",       "invert"};
  if (!rule.is_object()) return fail(where + ": expected an object");
  // A condition that was silently skipped would make the rule match more connections than its text
  // says, so an unlisted key is refused outright, even when its value is null.
  for (const auto& [key, value] : rule.items())
    if (!allowed.count(key))
      return fail(at(where, key) + ": rule condition \"" + key + "\" is not supported by the stand-in core");
  auto invert = optionalBool(rule, "invert", where);
  if (!invert) return fail(invert.error());
  // Only true is refused; "invert": false means the same as leaving it out.
  if (*invert) return fail(at(where, "invert") + ": inverted rules are not supported by the stand-in core");
  RuleSpec spec;
  auto action = optionalString(rule, "action", where);
  if (!action) return fail(action.error());
  // A rule without an action is a route rule, so {"domain": "example.com", "outbound": "proxy"} is
  // complete.
  std::string a = action->empty() ? "route" : *action;
  auto outbound = optionalString(rule, "outbound", where);
  if (!outbound) return fail(outbound.error());
  if (a == "route") {
    spec.action = RuleSpec::Action::Route;
    if (outbound->empty()) return fail(where + ": missing outbound for route action");
    auto it = refs.outbounds.find(*outbound);
    if (it == refs.outbounds.end()) return fail(at(where, "outbound") + ": outbound not found: " + *outbound);
    // The rule keeps the index, not the tag. With outbounds tagged "direct" and "proxy", a rule
    // naming "proxy" stores 1.
    spec.outbound = it->second;
    spec.text = "route(" + *outbound + ")";
  } else if (a == "reject") {
    spec.action = RuleSpec::Action::Reject;
    auto method = optionalString(rule, "method", where);
    if (!method) return fail(method.error());
    if (!method->empty() && *method != "default" && *method != "drop")
      return fail(at(where, "method") + ": unknown reject method: " + *method);
    spec.text = "reject";
  } else if (a == "resolve") {
    spec.action = RuleSpec::Action::Resolve;
    auto server = optionalString(rule, "server", where);
    if (!server) return fail(server.error());
    // A resolve rule without a server is accepted; a named one must be among the tags that
    // checkDNS returned.
    if (!server->empty() && !refs.dnsServers.count(*server))
      return fail(at(where, "server") + ": DNS server not found: " + *server);
    spec.text = "resolve";
  } else if (a == "hijack-dns" || a == "sniff" || a == "route-options") {
    return fail(at(where, "action") + ": action " + a + " is not supported by the stand-in core");
  } else {
    return fail(at(where, "action") + ": unknown rule action: " + a);
  }
  // One tag may stand in place of a list. An empty list leaves spec.inbound empty, which means any
  // inbound.
  if (auto it = rule.find("inbound"); it != rule.end() && !it->is_null()) {
    auto tags = stringList(*it, at(where, "inbound"), true);
    if (!tags) return fail(tags.error());
    for (const auto& t : *tags)
      if (!refs.inbounds.count(t)) return fail(at(where, "inbound") + ": inbound not found: " + t);
    spec.inbound = std::move(*tags);
  }
  struct DomainKey {
    const char* key;
    DomainMatcher::Kind kind;
  };
  // The keys differ only in the kind of matcher they produce, so one loop fills the single domains
  // list from all of them. Rule sets belong here too, as NoData entries that carry just the tag.
  const DomainKey domainKeys[] = {{"domain", DomainMatcher::Kind::Full},
                                  {"domain_suffix", DomainMatcher::Kind::Suffix},
                                  {"domain_keyword", DomainMatcher::Kind::Keyword},
                                  {"domain_regex", DomainMatcher::Kind::Regex},
                                  {"rule_set", DomainMatcher::Kind::NoData}};
  for (const auto& dk : domainKeys) {
    auto it = rule.find(dk.key);
    if (it == rule.end() || it->is_null()) continue;
    auto list = stringList(*it, at(where, dk.key), true);
    if (!list) return fail(list.error());
    for (const auto& v : *list) {
      // A pattern is not lower-cased, since that would change its meaning: \D, a non-digit, would
      // become \d, a digit.
      if (dk.kind == DomainMatcher::Kind::Regex) {
        auto m = regexMatcher(v, at(where, dk.key));
        if (!m) return fail(m.error());
        spec.domains.push_back(std::move(*m));
        continue;
      }
      if (dk.kind == DomainMatcher::Kind::NoData && !refs.ruleSets.count(v))
        return fail(at(where, "rule_set") + ": rule-set not found: " + v);
      DomainMatcher m;
      m.kind = dk.kind;
      // Domain texts are lower-cased, as domain names ignore case. A rule-set tag stays as
      // written, because it was compared exactly with the known tags.
      m.value = dk.kind == DomainMatcher::Kind::NoData ? v : lower(v);
      spec.domains.push_back(std::move(m));
    }
    // Once set, the flag must survive later keys: with "domain": ["a.com"] and "domain_suffix": []
    // it stays true. If all lists are empty it stays false, and the rule has no domain condition.
    spec.hasDomain = spec.hasDomain || !list->empty();
  }
  if (auto it = rule.find("ip_cidr"); it != rule.end() && !it->is_null()) {
    auto list = stringList(*it, at(where, "ip_cidr"), true);
    if (!list) return fail(list.error());
    for (const auto& v : *list) {
      auto m = cidrMatcher(v, at(where, "ip_cidr"));
      if (!m) return fail(m.error());
      spec.ips.push_back(std::move(*m));
    }
    spec.hasIp = !list->empty();
  }
  auto priv = optionalBool(rule, "ip_is_private", where);
  if (!priv) return fail(priv.error());
  // The private-address test is added to the same list as the networks from ip_cidr, so hasIp is
  // switched on even if that list was empty. A value of false adds no condition.
  if (*priv) {
    IpMatcher m;
    m.kind = IpMatcher::Kind::Private;
    spec.ips.push_back(m);
    spec.hasIp = true;
  }
  return spec;
}

Status checkRoute(const Json& doc, CoreConfig& cfg, const std::set<std::string>& dnsTags) {
  RefSets refs;
  refs.dnsServers = dnsTags;
  // The tags are unique by now, as checkOutbounds refuses duplicates, so each one leads to exactly
  // one index.
  for (std::size_t i = 0; i < cfg.outbounds.size(); ++i)
    if (!cfg.outbounds[i].tag.empty()) refs.outbounds.emplace(cfg.outbounds[i].tag, i);
  for (const auto& in : cfg.inbounds)
    if (!in.tag.empty()) refs.inbounds.insert(in.tag);
  // Set before the route object is looked at, so that documents without one also get a final
  // outbound. The index is valid because checkOutbounds never leaves the list empty.
  cfg.finalOutbound = 0;  // sing-box's default: the first outbound
  auto route = optional(doc, "route", Json::value_t::object, "configuration");
  if (!route) return fail(route.error());
  if (!*route) return {};
  const Json& r = **route;
  auto sets = checkRuleSets(r);
  if (!sets) return fail(sets.error());
  // The rule sets must be known before the rules below are read, since singRule looks up every
  // rule_set tag among them.
  refs.ruleSets = std::move(*sets);
  auto final = optionalString(r, "final", "route");
  if (!final) return fail(final.error());
  if (!final->empty()) {
    auto it = refs.outbounds.find(*final);
    if (it == refs.outbounds.end()) return fail("route.final: outbound not found: " + *final);
    cfg.finalOutbound = it->second;
  }
  // The resolver is only verified, not stored in cfg. It may be a tag or an object with a server
  // member; an empty or absent name passes without a lookup.
  if (auto it = r.find("default_domain_resolver"); it != r.end() && !it->is_null()) {
    std::string server;
    if (it->is_string()) {
      server = it->get<std::string>();
    } else if (it->is_object()) {
      auto s = optionalString(*it, "server", "route.default_domain_resolver");
      if (!s) return fail(s.error());
      server = *s;
    } else {
      return fail("route.default_domain_resolver: expected a string or an object");
    }
    if (!server.empty() && !refs.dnsServers.count(server))
      return fail("route.default_domain_resolver: DNS server not found: " + server);
  }
  auto rules = optional(r, "rules", Json::value_t::array, "route");
  if (!rules) return fail(rules.error());
  if (!*rules) return {};
  for (std::size_t i = 0; i < (*rules)->size(); ++i) {
    auto spec = singRule((**rules)[i], idx("route.rules", i), refs);
    if (!spec) return fail(spec.error());
    // Rules keep the order of the document.
    cfg.rules.push_back(std::move(*spec));
  }
  return {};
}

Status checkExperimental(const Json& doc, CoreConfig& cfg) {
  auto exp = optional(doc, "experimental", Json::value_t::object, "configuration");
  if (!exp) return fail(exp.error());
  if (!*exp) return {};
  auto clash = optional(**exp, "clash_api", Json::value_t::object, "experimental");
  if (!clash) return fail(clash.error());
  if (!*clash) return {};
  const std::string where = "experimental.clash_api";
  auto controller = optionalString(**clash, "external_controller", where);
  if (!controller) return fail(controller.error());
  auto secret = optionalString(**clash, "secret", where);
  if (!secret) return fail(secret.error());
  // The secret has been read by now, so a wrong type is refused even when the API is off. Without
  // a controller address, stats.enabled stays false and the secret is dropped.
  if (controller->empty()) return {};
  auto hp = hostPort(*controller, at(where, "external_controller"));
  if (!hp) return fail(hp.error());
  cfg.stats.enabled = true;
  cfg.stats.address = hp->first;
  cfg.stats.port = hp->second;
  cfg.stats.secret = *secret;
  return {};
}

}  // namespace

// The document must already be known to be an object, which loadConfig ensures. The steps share
// cfg, and an error in any of them discards it.
Result<CoreConfig> loadSingBox(const Json& doc) {
  CoreConfig cfg;
  cfg.dialect = Dialect::SingBox;
  cfg.logLevel = LogLevel::Info;
  // A rule with both a domain and an ip_cidr condition therefore applies when either one matches.
  cfg.destinationAny = true;
  static const std::set<std::string> topLevel = {"$schema",     "log",       "dns",         "ntp",
                                                 "certificate", "endpoints", "inbounds",    "outbounds",
                                                 "route",       "services",  "experimental"};
  // Names are tested first, so a misspelt section is reported instead of being taken for an absent
  // one. Some permitted sections, such as ntp and endpoints, are accepted by name and not looked
  // into.
  for (const auto& [key, value] : doc.items())
    if (!topLevel.count(key)) return fail("json: unknown field \"" + key + "\"");
  if (auto st = checkLog(doc, cfg); !st) return fail(st.error());
  // The order from here on matters: checkRoute resolves names against these DNS tags and against
  // the inbounds and outbounds already stored in cfg, so it has to run after all three.
  auto dnsTags = checkDNS(doc);
  if (!dnsTags) return fail(dnsTags.error());
  if (auto st = checkInbounds(doc, cfg); !st) return fail(st.error());
  if (auto st = checkOutbounds(doc, cfg); !st) return fail(st.error());
  if (auto st = checkRoute(doc, cfg, *dnsTags); !st) return fail(st.error());
  if (auto st = checkExperimental(doc, cfg); !st) return fail(st.error());
  return cfg;
}

}  // namespace nodeharbor::testcore::detail
