#include <gtest/gtest.h>

#include <functional>

#include "cores/cores.h"
#include "cores/dialect.h"
#include "status.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

const std::string kRoot = "/opt/nh";

Json parsed(const std::string& text) {
  auto j = parseJSON(text);
  EXPECT_OK(j);
  return j ? *j : Json();
}

// Outbounds as the link parser makes them; copied verbatim into documents.
const char* kSocksOut =
    R"({"protocol":"socks","settings":{"servers":[{"address":"198.51.100.1","port":1080}]},"streamSettings":{"network":"raw"}})";
const char* kHy2Out =
    R"({"type":"hysteria2","server":"203.0.113.9","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"203.0.113.9","insecure":false}})";

Node node(std::string id, std::string engine, int64_t port, std::string route, bool enabled = true) {
  Node n;
  n.id = std::move(id);
  n.name = "node " + n.id;
  n.engine = std::move(engine);
  n.protocol = n.engine == "xray" ? "socks" : "hysteria2";
  n.server = "198.51.100.1";
  n.port = port;
  n.route = std::move(route);
  n.enabled = enabled;
  n.outbound = parsed(n.engine == "xray" ? kSocksOut : kHy2Out);
  return n;
}

Settings settings(std::vector<Node> nodes, std::string routingMode = "bypass-cn",
                  std::string logLevel = "warning") {
  Settings s;
  s.nodes = std::move(nodes);
  s.routingMode = std::move(routingMode);
  s.logLevel = std::move(logLevel);
  return s;
}

// The pieces of an expected document, spelled out once.
std::string xrayIn(const std::string& id, int port) {
  return R"({"tag":"in-)" + id + R"(","listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"mixed","settings":{"auth":"noauth","udp":true}})";
}
std::string xrayOut(const std::string& id) {
  return R"({"protocol":"socks","settings":{"servers":[{"address":"198.51.100.1","port":1080}]},"streamSettings":{"network":"raw"},"tag":"node-)" +
         id + R"("})";
}
const std::string kXrayFixedOuts =
    R"({"tag":"block","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"})";
std::string xrayRule(const std::string& id, const std::string& to, const std::string& cond = "") {
  return R"({"type":"field","inboundTag":["in-)" + id + R"("],"outboundTag":")" + to + "\"" +
         (cond.empty() ? "" : "," + cond) + "}";
}
std::string xrayBypass(const std::string& id) {
  return xrayRule(id, "direct", R"("domain":["geosite:private","geosite:cn"])") + "," +
         xrayRule(id, "direct", R"("ip":["geoip:private","geoip:cn"])") + "," + xrayRule(id, "node-" + id);
}
std::string xrayBlacklist(const std::string& id) {
  const std::string node = "node-" + id;
  return xrayRule(id, "direct", R"("domain":["geosite:private"])") + "," +
         xrayRule(
             id, node,
             R"("domain":["geosite:google","geosite:gfw","geosite:greatfire","domain:cloudflare-dns.com","domain:one.one.one.one","domain:dns.google","domain:dns.quad9.net"])") +
         "," + xrayRule(id, "direct", R"("ip":["geoip:private"])") + "," +
         xrayRule(
             id, node,
             R"("ip":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9","149.112.112.112","2606:4700:4700::1111","2606:4700:4700::1001","2001:4860:4860::8888","2001:4860:4860::8844","geoip:facebook","geoip:fastly","geoip:google","geoip:netflix","geoip:telegram","geoip:twitter"])") +
         "," + xrayRule(id, "direct");
}
const std::string kXrayStats =
    R"("metrics":{"listen":"127.0.0.1:7000"},"stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}})";

std::string singIn(const std::string& id, int port) {
  return R"({"type":"mixed","tag":"in-)" + id + R"(","listen":"127.0.0.1","listen_port":)" +
         std::to_string(port) + "}";
}
std::string singOut(const std::string& id) {
  return R"({"type":"hysteria2","server":"203.0.113.9","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"203.0.113.9","insecure":false},"tag":"node-)" +
         id + R"("})";
}
std::string singRule(const std::string& id, const std::string& to, const std::string& cond = "") {
  return R"({"inbound":["in-)" + id + R"("],"action":"route","outbound":")" + to + "\"" +
         (cond.empty() ? "" : "," + cond) + "}";
}
std::string singResolve(const std::string& id) {
  return R"({"inbound":["in-)" + id + R"("],"action":"resolve","server":"local"})";
}
std::string singBypass(const std::string& id) {
  return singRule(id, "direct", R"("rule_set":["geosite-private"])") + "," +
         singRule(id, "direct", R"("rule_set":["geosite-cn"])") + "," + singResolve(id) + "," +
         singRule(id, "direct", R"("ip_is_private":true)") + "," +
         singRule(id, "direct", R"("rule_set":["geoip-cn"])") + "," + singRule(id, "node-" + id);
}
std::string singBlacklist(const std::string& id) {
  const std::string node = "node-" + id;
  return singRule(id, "direct", R"("rule_set":["geosite-private"])") + "," +
         singRule(id, node, R"("rule_set":["geosite-google","geosite-gfw","geosite-greatfire"])") + "," +
         singRule(
             id, node,
             R"("domain_suffix":["cloudflare-dns.com","one.one.one.one","dns.google","dns.quad9.net"])") +
         "," + singResolve(id) + "," + singRule(id, "direct", R"("ip_is_private":true)") + "," +
         singRule(
             id, node,
             R"("rule_set":["geoip-facebook","geoip-fastly","geoip-google","geoip-netflix","geoip-telegram","geoip-twitter"])") +
         "," +
         singRule(
             id, node,
             R"("ip_cidr":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9","149.112.112.112","2606:4700:4700::1111","2606:4700:4700::1001","2001:4860:4860::8888","2001:4860:4860::8844"])") +
         "," + singRule(id, "direct");
}
std::string ruleSet(const std::string& name) {
  return R"({"type":"local","tag":")" + name + R"(","format":"binary","path":"/opt/nh/bin/srss/)" + name +
         R"(.srs"})";
}
std::string singDoc(const std::string& level, const std::string& inbounds, const std::string& outs,
                    const std::string& rules, const std::string& ruleSets, const std::string& extra) {
  return R"({"log":{"level":")" + level + R"("},"inbounds":[)" + inbounds +
         R"(],"outbounds":[{"tag":"direct","type":"direct"})" + (outs.empty() ? "" : "," + outs) +
         R"(],"dns":{"servers":[{"type":"local","tag":"local"}]},"route":{"rules":[)" +
         (rules.empty() ? "" : rules + ",") + R"({"action":"reject"}],"default_domain_resolver":"local")" +
         (ruleSets.empty() ? "" : R"(,"rule_set":[)" + ruleSets + "]") + "}" +
         (extra.empty() ? "" : "," + extra) + "}";
}
std::string xrayDoc(const std::string& level, const std::string& inbounds, const std::string& outs,
                    const std::string& strategy, const std::string& rules, const std::string& extra) {
  return R"({"log":{"loglevel":")" + level + R"(","access":"none"},"inbounds":[)" + inbounds +
         R"(],"outbounds":[)" + kXrayFixedOuts + (outs.empty() ? "" : "," + outs) +
         R"(],"routing":{"domainStrategy":")" + strategy + R"(","rules":[)" + rules + "]}" +
         (extra.empty() ? "" : "," + extra) + "}";
}

struct DocCase {
  std::string name;
  Settings cfg;
  std::string key;
  StatsEndpoint stats;
  std::string expected;
  std::vector<int> ports;
};

void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

class CoreConfigDocuments : public ::testing::TestWithParam<DocCase> {};

TEST_P(CoreConfigDocuments, Build) {
  const DocCase& c = GetParam();
  CoreConfig got = coreConfig(c.cfg, kRoot, c.key, c.stats);
  EXPECT_EQ(got.document, parsed(c.expected)) << dumpJSON(got.document, 2);
  EXPECT_EQ(got.ports, c.ports);
}

const StatsEndpoint kNoStats{};
const StatsEndpoint kStats{7000, "s3cret"};

INSTANTIATE_TEST_SUITE_P(
    Table, CoreConfigDocuments,
    ::testing::Values(
        DocCase{
            "XrayTwoEnabledOneDisabledInNodeOrder",
            settings({node("a", "xray", 5060, "proxy"), node("c", "xray", 5062, "proxy", false),
                      node("b", "xray", 5061, "proxy"), node("s", "sing-box", 5063, "proxy")}),
            "xray",
            kNoStats,
            xrayDoc("warning", xrayIn("a", 5060) + "," + xrayIn("b", 5061), xrayOut("a") + "," + xrayOut("b"),
                    "AsIs", xrayRule("a", "node-a") + "," + xrayRule("b", "node-b"), ""),
            {5060, 5061}},
        DocCase{
            "XrayProxyRulesFirstAndStatistics",
            settings({node("a", "xray", 5060, "bypass-cn"), node("b", "xray", 5061, "proxy")}),
            "xray",
            kStats,
            xrayDoc("warning", xrayIn("a", 5060) + "," + xrayIn("b", 5061), xrayOut("a") + "," + xrayOut("b"),
                    "IPOnDemand", xrayRule("b", "node-b") + "," + xrayBypass("a"), kXrayStats),
            {5060, 5061}},
        DocCase{"XrayInheritFollowsBlacklistMode",
                settings({node("a", "xray", 5060, "inherit")}, "blacklist", "debug"),
                "xray",
                kNoStats,
                xrayDoc("debug", xrayIn("a", 5060), xrayOut("a"), "IPOnDemand", xrayBlacklist("a"), ""),
                {5060}},
        DocCase{"XrayInheritWithoutModeIsBypass",
                settings({node("a", "xray", 5060, "inherit")}, "", ""),
                "xray",
                kNoStats,
                xrayDoc("warning", xrayIn("a", 5060), xrayOut("a"), "IPOnDemand", xrayBypass("a"), ""),
                {5060}},
        DocCase{"XrayWithoutNodes",
                settings({node("s", "sing-box", 5063, "proxy")}),
                "xray",
                kStats,
                xrayDoc("warning", "", "", "AsIs", "", kXrayStats),
                {}},
        DocCase{
            "SingBoxKeyServesOnlyItsNode",
            settings({node("s1", "sing-box", 5063, "bypass-cn"), node("s2", "sing-box", 5064, "proxy"),
                      node("a", "xray", 5060, "proxy")}),
            "sing-box-s1",
            kStats,
            singDoc(
                "warn",
                singIn("s1", 5063), singOut("s1"), singBypass("s1"),
                ruleSet("geoip-cn") + "," + ruleSet("geosite-cn") + "," + ruleSet("geosite-private"),
                R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:7000","secret":"s3cret"}})"),
            {5063}},
        DocCase{"SingBoxAllProxyHasNoRuleSets",
                settings({node("s2", "sing-box", 5064, "proxy")}, "bypass-cn", "info"),
                "sing-box-s2",
                kNoStats,
                singDoc("info", singIn("s2", 5064), singOut("s2"), singRule("s2", "node-s2"), "", ""),
                {5064}},
        DocCase{"SingBoxValidationKeyGathersAllEnabled",
                settings({node("s1", "sing-box", 5063, "blacklist"),
                          node("x", "sing-box", 5065, "proxy", false), node("s2", "sing-box", 5064, "proxy")},
                         "bypass-cn", ""),
                "sing-box",
                kNoStats,
                singDoc("warn", singIn("s1", 5063) + "," + singIn("s2", 5064),
                        singOut("s1") + "," + singOut("s2"),
                        singBlacklist("s1") + "," + singRule("s2", "node-s2"),
                        ruleSet("geoip-facebook") + "," + ruleSet("geoip-fastly") + "," +
                            ruleSet("geoip-google") + "," + ruleSet("geoip-netflix") + "," +
                            ruleSet("geoip-telegram") + "," + ruleSet("geoip-twitter") + "," +
                            ruleSet("geosite-gfw") + "," + ruleSet("geosite-google") + "," +
                            ruleSet("geosite-greatfire") + "," + ruleSet("geosite-private"),
                        ""),
                {5063, 5064}},
        DocCase{"SingBoxDisabledNodeHasNothingToRun",
                settings({node("s1", "sing-box", 5063, "proxy", false)}),
                "sing-box-s1",
                kNoStats,
                singDoc("warn", "", "", "", "", ""),
                {}},
        DocCase{"SingBoxUnknownModeGetsFallbackRules",
                settings({node("s1", "sing-box", 5063, "inherit")}, "odd"),
                "sing-box-s1",
                kNoStats,
                singDoc("warn", singIn("s1", 5063), singOut("s1"),
                        singRule("s1", "direct", R"("rule_set":["geosite-private"])") + "," +
                            singResolve("s1") + "," + singRule("s1", "direct", R"("ip_is_private":true)") +
                            "," + singRule("s1", "node-s1"),
                        ruleSet("geosite-private"), ""),
                {5063}}),
    [](const ::testing::TestParamInfo<DocCase>& info) { return info.param.name; });

TEST(CoreConfig, OutboundThatIsNotAnObjectBecomesATagForTheCoreToRefuse) {
  for (const char* bad : {"null", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(bad);
    Settings cfg = settings({node("a", "xray", 5060, "proxy")});
    cfg.nodes[0].outbound = parsed(bad);
    CoreConfig got = coreConfig(cfg, kRoot, "xray", kNoStats);
    EXPECT_EQ(got.document["outbounds"][2], parsed(R"({"tag":"node-a"})"));
    EXPECT_EQ(got.ports, std::vector<int>{5060});
  }
}

TEST(CoreConfig, DocumentChangesWithPortRouteAndOutboundButNotName) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void(Node&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"xray name", "xray", [](Node& n) { n.name = "renamed"; }, false},
      {"xray original name and source", "xray", [](Node& n) { n.originalName = "o", n.source = "sub"; },
       false},
      {"xray port", "xray", [](Node& n) { n.port = 6000; }, true},
      {"xray route", "xray", [](Node& n) { n.route = "blacklist"; }, true},
      {"xray outbound", "xray",
       [](Node& n) { n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = 1081; }); }, true},
      {"sing-box name", "sing-box-s", [](Node& n) { n.name = "renamed"; }, false},
      {"sing-box port", "sing-box-s", [](Node& n) { n.port = 6001; }, true},
      {"sing-box outbound", "sing-box-s",
       [](Node& n) { n.outbound.edit([](Json& o) { o["password"] = "other"; }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings cfg = settings({node("a", "xray", 5060, "proxy"), node("s", "sing-box", 5063, "proxy")});
    const std::string before = canonicalJSON(coreConfig(cfg, kRoot, c.key, kStats).document);
    c.change(cfg.nodes[c.key == "xray" ? 0 : 1]);
    const std::string after = canonicalJSON(coreConfig(cfg, kRoot, c.key, kStats).document);
    EXPECT_EQ(before != after, c.changes);
  }
}

TEST(CoreConfig, EffectiveRouteAndKey) {
  struct Case {
    const char* name;
    std::string route, mode, expected;
  };
  const Case cases[] = {
      {"own proxy", "proxy", "blacklist", "proxy"},
      {"own bypass", "bypass-cn", "proxy", "bypass-cn"},
      {"own blacklist", "blacklist", "", "blacklist"},
      {"inherit takes mode", "inherit", "proxy", "proxy"},
      {"inherit without mode", "inherit", "", "bypass-cn"},
      {"empty route", "", "blacklist", "blacklist"},
      {"unknown route", "Proxy", "", "bypass-cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings cfg = settings({node("a", "xray", 5060, c.route)}, c.mode);
    EXPECT_EQ(effectiveRoute(cfg.nodes[0], cfg), c.expected);
  }
  EXPECT_EQ(coreKey(node("n1", "xray", 1, "proxy")), "xray");
  EXPECT_EQ(coreKey(node("n2", "sing-box", 1, "proxy")), "sing-box-n2");
  EXPECT_EQ(engineOf("sing-box-n2"), "sing-box");
  EXPECT_EQ(engineOf("sing-box"), "sing-box");
  EXPECT_EQ(engineOf("xray"), "xray");
}

TEST(CoreConfig, XrayRulesForAnUnknownRouteAreTheProxyRule) {
  EXPECT_EQ(xrayNodeRules("in-a", "node-a", "whatever"), parsed("[" + xrayRule("a", "node-a") + "]"));
}

TEST(CoreConfig, RuleSetsAreSortedAbsoluteLocalFiles) {
  std::set<std::string> names{"geosite-cn", "geoip-cn", "geosite-private"};
  EXPECT_EQ(singRuleSets(kRoot, names), parsed("[" + ruleSet("geoip-cn") + "," + ruleSet("geosite-cn") + "," +
                                               ruleSet("geosite-private") + "]"));
  std::set<std::string> used;
  singNodeRules("in-a", "node-a", "proxy", used);
  EXPECT_TRUE(used.empty());
}

// ---- The installed Xray's words ----

// An Xray node with this outbound, the shared document built as for an Xray
// reporting version (nothing recorded when empty).
CoreConfig xrayDocFor(const std::string& outbound, const std::string& version) {
  Settings cfg = settings({node("a", "xray", 5060, "proxy")});
  cfg.nodes[0].outbound = parsed(outbound);
  if (!version.empty()) cfg.updated["xray"] = version;
  return coreConfig(cfg, kRoot, "xray", kNoStats);
}

TEST(CoreDialect, PlainTransportIsNamedAsTheInstalledXrayNamesIt) {
  struct Case {
    const char* name;
    const char* version;
    const char* network;  // what the document says
  };
  const Case cases[] = {
      {"nothing_recorded", "", "raw"},
      {"core_missing", "未检测到", "raw"},
      {"version_unreadable", "未知", "raw"},
      {"first_with_raw", "24.9.30", "raw"},
      {"tag_form_first_with_raw", "v24.9.30", "raw"},
      {"current", "26.2.6", "raw"},
      {"last_before_raw", "24.9.29", "tcp"},
      {"older_major", "1.8.24", "tcp"},
      {"prerelease_of_the_last_before", "24.9.19-beta", "tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreConfig got = xrayDocFor(kSocksOut, c.version);
    EXPECT_EQ(got.document["outbounds"][2]["streamSettings"],
              parsed(std::string(R"({"network":")") + c.network + R"("})"));
    // The stored outbound is never rewritten, only the document's copy.
    EXPECT_EQ(got.document["outbounds"][2]["settings"], parsed(kSocksOut)["settings"]);
  }
  // Raw settings follow the transport's old name; other transports stay.
  const CoreConfig old = xrayDocFor(
      R"({"protocol":"vless","settings":{},"streamSettings":{"network":"raw","rawSettings":{"header":{"type":"none"}}}})",
      "24.8.0");
  EXPECT_EQ(old.document["outbounds"][2]["streamSettings"],
            parsed(R"({"network":"tcp","tcpSettings":{"header":{"type":"none"}}})"));
  const CoreConfig ws = xrayDocFor(
      R"({"protocol":"vless","settings":{},"streamSettings":{"network":"ws","wsSettings":{"path":"/"}}})",
      "24.8.0");
  EXPECT_EQ(ws.document["outbounds"][2]["streamSettings"],
            parsed(R"({"network":"ws","wsSettings":{"path":"/"}})"));
}

TEST(CoreDialect, NodeNeedingATlsSettingTheCoreLacksOrRefusesCannotBeServed) {
  const std::string pinned =
      R"({"protocol":"trojan","settings":{},"streamSettings":{"security":"tls","tlsSettings":{"pinnedPeerCertSha256":"abcd","serverName":"t.example"}}})";
  const std::string named =
      R"({"protocol":"trojan","settings":{},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"t.example","verifyPeerCertByName":"c.example"}}})";
  const std::string insecure =
      R"({"protocol":"trojan","settings":{},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"t.example"}}})";
  const std::string checked =
      R"({"protocol":"trojan","settings":{},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":false,"serverName":"t.example"}}})";
  const std::string emptyPin =
      R"({"protocol":"trojan","settings":{},"streamSettings":{"security":"tls","tlsSettings":{"pinnedPeerCertSha256":"","serverName":"t.example"}}})";
  // The member's name elsewhere than in the TLS settings needs nothing.
  const std::string nameOnly =
      R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"pinnedPeerCertSha256"}]}})";
  const std::string insecureRemoved =
      "当前 Xray 核心（26.1.31 "
      "起）已不再允许跳过证书验证（allowInsecure）；请向节点提供方索取证书指纹（pcs）后重新导入";
  struct Case {
    const char* name;
    std::string outbound;
    const char* version;
    std::string why;
  };
  const Case cases[] = {
      {"pin_on_the_last_core_without_it", pinned, "26.1.17",
       "当前 Xray 核心（26.1.17）不支持 pinnedPeerCertSha256，需要 Xray 26.1.18 "
       "或更新版本；请在面板更新核心"},
      {"pin_on_an_old_core", pinned, "25.8.3",
       "当前 Xray 核心（25.8.3）不支持 pinnedPeerCertSha256，需要 Xray 26.1.18 或更新版本；请在面板更新核心"},
      {"pin_on_the_first_core_with_it", pinned, "26.1.18", ""},
      {"pin_on_the_current_core", pinned, "26.2.6", ""},
      {"pin_with_the_version_unknown", pinned, "未检测到", ""},
      {"pin_with_nothing_recorded", pinned, "", ""},
      {"empty_pin_needs_nothing", emptyPin, "25.8.3", ""},
      {"member_name_as_a_password", nameOnly, "25.8.3", ""},
      {"name_check_on_a_core_without_it", named, "26.1.31",
       "当前 Xray 核心（26.1.31）不支持 verifyPeerCertByName，需要 Xray 26.2.6 或更新版本；请在面板更新核心"},
      {"name_check_on_the_first_core_with_it", named, "26.2.6", ""},
      {"insecure_on_a_core_that_skips_the_check", insecure, "26.1.30", ""},
      {"insecure_on_the_first_core_refusing_it", insecure, "26.1.31", insecureRemoved},
      {"insecure_with_the_version_unknown", insecure, "未知", ""},
      {"checked_tls_on_the_current_core", checked, "26.2.6", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = node("a", "xray", 5060, "proxy");
    n.outbound = parsed(c.outbound);
    EXPECT_EQ(XrayDialect(c.version).cannotServe(n), c.why);
  }
}

TEST(CoreDialect, InboundOffersUdpOnlyWhereTheOutboundCarriesIt) {
  struct Case {
    const char* name;
    const char* protocol;
    bool udp;
  };
  const Case cases[] = {
      {"http_proxy", "http", false},
      {"socks", "socks", true},
      {"shadowsocks", "shadowsocks", true},
      {"vmess", "vmess", true},
      {"vless", "vless", true},
      {"trojan", "trojan", true},
      {"hysteria", "hysteria", true},
      {"wireguard", "wireguard", true},
      {"freedom", "freedom", true},
      {"blackhole", "blackhole", false},
      {"unknown", "carrier-pigeon", false},
      {"no_protocol", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreConfig got = xrayDocFor(std::string(R"({"protocol":")") + c.protocol +
                                          R"(","settings":{"servers":[{"address":"h","port":1}]}})",
                                      "26.2.6");
    EXPECT_EQ(got.document["inbounds"][0]["settings"],
              parsed(R"({"auth":"noauth","udp":)" + std::string(c.udp ? "true" : "false") + "}"));
  }
  // Nodes sharing one document each keep their own flag.
  Settings cfg = settings({node("h", "xray", 5060, "proxy"), node("s", "xray", 5061, "proxy")});
  cfg.nodes[0].outbound = parsed(R"({"protocol":"http","settings":{"servers":[{"address":"h","port":1}]}})");
  const CoreConfig both = coreConfig(cfg, kRoot, "xray", kNoStats);
  EXPECT_EQ(both.document["inbounds"][0]["tag"], "in-h");
  EXPECT_EQ(both.document["inbounds"][0]["settings"]["udp"], false);
  EXPECT_EQ(both.document["inbounds"][1]["tag"], "in-s");
  EXPECT_EQ(both.document["inbounds"][1]["settings"]["udp"], true);
}

TEST(CoreDialect, SingBoxProtocolsTheProgramWritesCarryUdp) {
  // sing-box's mixed inbound has no UDP switch; what matters is that every
  // outbound type a sing-box node gets can take UDP on.
  struct Case {
    const char* name;
    const char* type;
    bool udp;
  };
  const Case cases[] = {
      {"hysteria2", "hysteria2", true}, {"tuic", "tuic", true},  {"anytls_over_tcp", "anytls", true},
      {"direct", "direct", true},       {"http", "http", false}, {"ssh", "ssh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carriesUdp(c.type), c.udp);
  }
}

}  // namespace
}  // namespace nodeharbor
