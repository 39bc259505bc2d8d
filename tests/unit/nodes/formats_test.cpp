// Clash YAML, SIP008 and sing-box documents read by parseLinks: every entry
// gives exactly the node of its equivalent share link, bad entries become
// warnings with their position, and detection goes by content.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nodes/links.h"
#include "share_links.h"
#include "status.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

using test::vmessLink;

const char* const kUnsupported =
    "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";
const char* const kPlugin = "第一版不支持 Shadowsocks 外部插件；请使用原生 SS 节点";

// The 1-based number of the line holding `needle`.
int lineOf(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  int line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return line;
}

// Each node equals the node of its share link (name, protocol, engine,
// server, outbound), exports as the same share link and reads back.
void expectSameAsLinks(const ParsedLinks& got, const std::vector<std::string>& links) {
  ASSERT_EQ(got.nodes.size(), links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]);
    auto want = parseLink(links[i]);
    ASSERT_OK(want);
    const Node& n = got.nodes[i];
    EXPECT_EQ(n.name, want->name);
    EXPECT_EQ(n.protocol, want->protocol);
    EXPECT_EQ(n.engine, want->engine);
    EXPECT_EQ(n.server, want->server);
    EXPECT_EQ(n.outbound, want->outbound);
    // Where the link form cannot carry the node (Trojan without TLS), both
    // are refused alike.
    auto link = shareLink(n);
    auto wantLink = shareLink(*want);
    ASSERT_EQ(link.has_value(), wantLink.has_value());
    if (!link) {
      EXPECT_EQ(link.error().message, wantLink.error().message);
      continue;
    }
    EXPECT_EQ(*link, *wantLink);
    auto again = parseLink(*link);
    ASSERT_OK(again);
    EXPECT_EQ(again->outbound, n.outbound);
    EXPECT_EQ(again->name, n.name);
  }
}

const std::string kClash = R"(# provider header comment
mixed-port: 7890
allow-lan: false
proxies:
  - name: "香港 SS"
    type: ss
    server: ss.example
    port: 8388
    cipher: aes-256-gcm
    password: "p@ss"
    udp: true
  - {name: ss-plugin, type: ss, server: p.example, port: 443, cipher: aes-128-gcm, password: x, plugin: obfs, plugin-opts: {mode: tls}}
  - name: vmess-ws
    type: vmess
    server: v.example
    port: "443"
    uuid: 11111111-2222-3333-4444-555555555555
    alterId: 0
    cipher: auto
    tls: true
    servername: sni.example
    skip-cert-verify: true
    network: ws
    ws-opts:
      path: /ws
      headers:
        Host: h.example
  - name: vless-reality
    type: vless
    server: r.example
    port: 443
    uuid: uuid-r
    flow: xtls-rprx-vision
    tls: true
    servername: www.example.com
    client-fingerprint: chrome
    reality-opts:
      public-key: PUBKEY
      short-id: ab12
  - name: vless-grpc
    type: vless
    server: g.example
    port: 443
    uuid: uuid-g
    tls: true
    network: grpc
    grpc-opts:
      grpc-service-name: svc
  - name: vless-upgrade
    type: vless
    server: u.example
    port: 80
    uuid: uuid-u
    network: ws
    ws-opts:
      path: /up
      v2ray-http-upgrade: true
      headers: {Host: u.example}
  - name: vless-xhttp
    type: vless
    server: x.example
    port: 443
    uuid: uuid-x
    tls: true
    network: xhttp
    xhttp-opts: {path: /x, host: x.example}
  - name: vmess-h2
    type: vmess
    server: h2.example
    port: 443
    uuid: uuid-h2
    alterId: 0
    cipher: auto
    tls: true
    network: h2
    h2-opts: {host: [h2.example], path: /}
  - name: trojan-1
    type: trojan
    server: t.example
    port: 443
    password: pw
    sni: s.example
    alpn: [h2, http/1.1]
  - name: hy2
    type: hysteria2
    server: h.example
    port: 8443
    password: pw
    obfs: salamander
    obfs-password: op
    sni: s.example
    skip-cert-verify: true
  - name: tuic-1
    type: tuic
    server: tu.example
    port: 443
    uuid: UUID-T
    password: pw
    congestion-controller: bbr
    udp-relay-mode: native
    sni: s.example
    alpn: [h3]
  - name: anytls-1
    type: anytls
    server: a.example
    port: 443
    password: pw
    sni: s.example
  - name: socks-1
    type: socks5
    server: so.example
    port: 1080
    username: u
    password: p
  - name: http-1
    type: http
    server: hp.example
    port: 443
    username: u
    password: p
    tls: true
  - name: old-ssr
    type: ssr
    server: r.example
    port: 443
  - name: "香港 SS"
    type: ss
    server: ss2.example
    port: 8388
    cipher: aes-256-gcm
    password: "p@ss"
proxy-groups:
  - name: auto
    type: url-test
    proxies: [vmess-ws, trojan-1]
rules:
  - MATCH,auto
)";

const std::vector<std::string>& clashLinks() {
  static const std::vector<std::string> links = {
      "ss://aes-256-gcm:p%40ss@ss.example:8388#%E9%A6%99%E6%B8%AF%20SS",
      vmessLink(
          R"({"ps":"vmess-ws","add":"v.example","port":443,"id":"11111111-2222-3333-4444-555555555555",)"
          R"("aid":0,"scy":"auto","net":"ws","tls":"tls","sni":"sni.example","path":"/ws",)"
          R"("host":"h.example","allowInsecure":true})"),
      "vless://uuid-r@r.example:443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
      "&pbk=PUBKEY&sid=ab12#vless-reality",
      "vless://uuid-g@g.example:443?security=tls&type=grpc&serviceName=svc#vless-grpc",
      "vless://uuid-u@u.example:80?type=httpupgrade&path=%2Fup&host=u.example#vless-upgrade",
      "vless://uuid-x@x.example:443?security=tls&type=xhttp&path=%2Fx&host=x.example#vless-xhttp",
      "trojan://pw@t.example:443?sni=s.example&alpn=h2,http/1.1#trojan-1",
      "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=op&sni=s.example&insecure=1#hy2",
      "tuic://UUID-T:pw@tu.example:443?congestion_control=bbr&udp_relay_mode=native&sni=s.example&alpn=h3"
      "#tuic-1",
      "anytls://pw@a.example:443?sni=s.example#anytls-1",
      "socks://u:p@so.example:1080#socks-1",
      "https://u:p@hp.example:443#http-1",
      "ss://aes-256-gcm:p%40ss@ss2.example:8388#%E9%A6%99%E6%B8%AF%20SS",
  };
  return links;
}

TEST(ClashDocument, EntriesMatchTheirShareLinks) {
  const ParsedLinks got = parseLinks(kClash);
  expectSameAsLinks(got, clashLinks());
  const std::vector<std::string> warnings = {
      "第 " + std::to_string(lineOf(kClash, "{name: ss-plugin")) + " 行：" + kPlugin,
      "第 " + std::to_string(lineOf(kClash, "name: vmess-h2")) + " 行：第一版尚未支持传输方式 h2",
      "第 " + std::to_string(lineOf(kClash, "name: old-ssr")) + " 行：" + kUnsupported,
  };
  EXPECT_EQ(got.warnings, warnings);
}

TEST(ClashDocument, SameNameTwiceStaysTwoNodes) {
  const ParsedLinks got = parseLinks(kClash);
  ASSERT_FALSE(got.nodes.empty());
  EXPECT_EQ(got.nodes.front().name, "香港 SS");
  EXPECT_EQ(got.nodes.back().name, "香港 SS");
  EXPECT_NE(got.nodes.front().outbound, got.nodes.back().outbound);
}

const std::string kSIP008 = R"({
  "version": 1,
  "servers": [
    {"id": "27b8a625-4f4b-4428-9f0f-8a2317db7c79", "remarks": "日本 01", "server": "jp.example",
     "server_port": 8388, "password": "pw", "method": "chacha20-ietf-poly1305"},
    {"remarks": "plugin", "server": "p.example", "server_port": 443, "password": "x",
     "method": "aes-128-gcm", "plugin": "v2ray-plugin", "plugin_opts": "tls"},
    {"remarks": "no port", "server": "b.example", "password": "x", "method": "aes-128-gcm"},
    {"remarks": "", "server": "2001:db8::5", "server_port": "443", "password": "p:w", "method": "aes-256-gcm"}
  ],
  "bytes_used": 1, "bytes_remaining": 2
})";

TEST(SIP008Document, EntriesMatchTheirShareLinks) {
  const ParsedLinks got = parseLinks(kSIP008);
  expectSameAsLinks(got, {"ss://chacha20-ietf-poly1305:pw@jp.example:8388#%E6%97%A5%E6%9C%AC%2001",
                          "ss://aes-256-gcm:p:w@[2001:db8::5]:443"});
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{std::string("第 2 项：") + kPlugin, "第 3 项：服务器地址或端口无效"}));
}

const std::string kSingBox = R"({
  "log": {"level": "info"},
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["vmess-ws", "trojan-grpc"]},
    {"type": "vmess", "tag": "vmess-ws", "server": "v.example", "server_port": 443,
     "uuid": "uuid-v", "security": "auto", "alter_id": 0,
     "tls": {"enabled": true, "server_name": "sni.example", "insecure": true, "alpn": ["h2", "http/1.1"]},
     "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "h.example"}}},
    {"type": "vless", "tag": "vless-reality", "server": "r.example", "server_port": 443,
     "uuid": "uuid-r", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "www.example.com",
             "utls": {"enabled": true, "fingerprint": "firefox"},
             "reality": {"enabled": true, "public_key": "PUBKEY", "short_id": "ab12"}}},
    {"type": "trojan", "tag": "trojan-grpc", "server": "t.example", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "server_name": "s.example"},
     "transport": {"type": "grpc", "service_name": "svc"}},
    {"type": "trojan", "tag": "trojan-plain", "server": "tp.example", "server_port": 80, "password": "pw"},
    {"type": "vless", "tag": "vless-upgrade", "server": "u.example", "server_port": 80, "uuid": "uuid-u",
     "transport": {"type": "httpupgrade", "path": "/up", "host": "u.example"}},
    {"type": "hysteria2", "tag": "hy2", "server": "h.example", "server_port": 8443, "password": "pw",
     "obfs": {"type": "salamander", "password": "op"},
     "tls": {"enabled": true, "server_name": "s.example", "insecure": true}},
    {"type": "tuic", "tag": "tuic-1", "server": "tu.example", "server_port": 443, "uuid": "UUID-T",
     "password": "pw", "congestion_control": "bbr", "udp_relay_mode": "native",
     "tls": {"enabled": true, "server_name": "s.example", "alpn": ["h3"]}},
    {"type": "anytls", "tag": "anytls-1", "server": "a.example", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "server_name": "s.example"}},
    {"type": "shadowsocks", "tag": "ss-1", "server": "ss.example", "server_port": 8388,
     "method": "aes-256-gcm", "password": "p@ss"},
    {"type": "socks", "tag": "socks-1", "server": "so.example", "server_port": 1080, "version": "5",
     "username": "u", "password": "p"},
    {"type": "http", "tag": "http-1", "server": "hp.example", "server_port": 443, "username": "u",
     "password": "p", "tls": {"enabled": true}},
    {"type": "vmess", "tag": "vmess-h2", "server": "h2.example", "server_port": 443, "uuid": "uuid-h2",
     "tls": {"enabled": true}, "transport": {"type": "http", "path": "/"}},
    {"type": "wireguard", "tag": "wg", "server": "w.example", "server_port": 51820},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {"final": "proxy"}
})";

TEST(SingBoxDocument, EntriesMatchTheirShareLinks) {
  const ParsedLinks got = parseLinks(kSingBox);
  expectSameAsLinks(
      got,
      {
          vmessLink(R"({"ps":"vmess-ws","add":"v.example","port":443,"id":"uuid-v","aid":0,"scy":"auto",)"
                    R"("net":"ws","tls":"tls","sni":"sni.example","path":"/ws","host":"h.example",)"
                    R"("alpn":"h2,http/1.1","allowInsecure":true})"),
          "vless://uuid-r@r.example:443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=firefox"
          "&pbk=PUBKEY&sid=ab12#vless-reality",
          "trojan://pw@t.example:443?security=tls&sni=s.example&type=grpc&serviceName=svc#trojan-grpc",
          "trojan://pw@tp.example:80?security=none#trojan-plain",
          "vless://uuid-u@u.example:80?type=httpupgrade&path=%2Fup&host=u.example#vless-upgrade",
          "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=op&sni=s.example&insecure=1#hy2",
          "tuic://UUID-T:pw@tu.example:443?congestion_control=bbr&udp_relay_mode=native&sni=s.example&alpn=h3"
          "#tuic-1",
          "anytls://pw@a.example:443?sni=s.example#anytls-1",
          "ss://aes-256-gcm:p%40ss@ss.example:8388#ss-1",
          "socks://u:p@so.example:1080#socks-1",
          "https://u:p@hp.example:443#http-1",
      });
  EXPECT_EQ(got.warnings, (std::vector<std::string>{"第 13 项：第一版尚未支持传输方式 h2",
                                                    std::string("第 14 项：") + kUnsupported}));
}

// Which reading a text gets: told by content alone.
TEST(DocumentDetection, ByContent) {
  const std::string clashOne =
      "proxies:\n  - {name: A, type: trojan, server: t.example, port: 443, password: pw}\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"plain_links_stay_links",
       "trojan://pw@t.example:443#A\nbogus",
       {"A"},
       {std::string("第 2 行：") + kUnsupported}},
      {"clash_after_comments_and_marker", "# c\n\n---\n" + clashOne, {"A"}, {}},
      {"clash_behind_byte_order_mark", "\xEF\xBB\xBF" + clashOne, {"A"}, {}},
      {"base64_clash", base64Encode(clashOne, B64Alphabet::Std, true), {"A"}, {}},
      {"base64_sip008",
       base64Encode(R"({"servers":[{"server":"s.example","server_port":1,"password":"p","method":"m"}]})",
                    B64Alphabet::Url, false),
       {"shadowsocks · s.example"},
       {}},
      {"yaml_without_proxies_read_as_links",
       "port: 7890\nmode: rule",
       {},
       {std::string("第 1 行：") + kUnsupported, std::string("第 2 行：") + kUnsupported}},
      {"empty_proxies_list", "proxies: []\n", {}, {}},
      {"json_without_known_list_read_as_links", "{\"a\": 1}", {}, {"第 1 行：分享链接无法解析"}},
      {"broken_yaml_with_proxies",
       "proxies:\n  - {name: A, type: trojan\n  - x\n",
       {},
       {"第 2 行：YAML 格式不正确：did not find expected ',' or '}'"}},
      {"entry_not_a_map",
       "proxies:\n  - just text\n  - [1, 2]\n",
       {},
       {"第 2 行：节点条目格式不正确", "第 3 行：节点条目格式不正确"}},
      {"sip008_entry_not_an_object", R"({"servers": [1]})", {}, {"第 1 项：分享链接无法解析"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    std::vector<std::string> names;
    for (const Node& n : got.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

// JSON documents are read entry by entry, never as one tree; what they give
// is what the decoded object gives: the last member of a name counts, every
// entry is numbered, a list of the other form is the fallback.
TEST(JsonDocument, ReadAsTheDecodedObjectReads) {
  const std::string ss = R"({"server":"s.example","server_port":1,"password":"p","method":"m"})";
  const std::string sb =
      R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"pw"})";
  std::string wideJunk = "[";
  for (int i = 0; i < 20000; ++i) wideJunk += "[],";
  wideJunk += "[]]";
  std::string bigEntry = R"({"server":"s.example","server_port":1,"password":"p","method":"m","x":[)";
  for (int i = 0; i < 20000; ++i) bigEntry += "1,";
  bigEntry += "1]}";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"entries numbered past others",
       R"({"servers":[[1,2],)" + ss + R"(,"x",null]})",
       {"shadowsocks · s.example"},
       {"第 1 项：分享链接无法解析", "第 3 项：分享链接无法解析", "第 4 项：分享链接无法解析"}},
      {"servers before outbounds",
       R"({"outbounds":[)" + sb + R"(],"servers":[)" + ss + "]}",
       {"shadowsocks · s.example"},
       {}},
      {"servers not a list, outbounds read",
       R"({"servers":{"a":[)" + ss + R"(]},"outbounds":[)" + sb + "]}",
       {"T"},
       {}},
      {"last servers counts",
       R"({"servers":[)" + ss + R"(,)" + ss + R"(],"servers":[)" + ss + "]}",
       {"shadowsocks · s.example"},
       {}},
      {"servers replaced by a text",
       R"({"servers":[)" + ss + R"(],"servers":"no","outbounds":[)" + sb + "]}",
       {"T"},
       {}},
      {"other members dropped unread",
       R"({"junk":)" + wideJunk + R"(,"servers":[)" + ss + "]}",
       {"shadowsocks · s.example"},
       {}},
      {"entry past the value limit",
       R"({"servers":[)" + bigEntry + "," + ss + "]}",
       {"shadowsocks · s.example"},
       {"第 1 项：分享链接无法解析"}},
      {"nested past the depth limit",
       R"({"servers":[)" + ss + ",[" + std::string(70, '[') + std::string(70, ']') + "]]}",
       {},
       {"第 1 行：分享链接无法解析"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    std::vector<std::string> names;
    for (const Node& n : got.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

const char* const kTooLarge = "YAML 内容过大或别名展开过多，已拒绝整个文档";

// Anchors a..last, each a list of ten aliases of the one before.
std::string laughs(char last) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= last; ++c) {
    const std::string alias = std::string("*") + static_cast<char>(c - 1);
    text += std::string(1, c) + ": &" + c + " [" + alias;
    for (int i = 1; i < 10; ++i) text += ", " + alias;
    text += "]\n";
  }
  return text;
}

std::string entry(const std::string& name, const std::string& more = "") {
  return "  - {name: " + name + ", type: trojan, server: t.example, port: 443, password: pw" + more + "}\n";
}

// One budget for the whole document, aliases counted at every expansion:
// past it the document is refused as a whole; an entry past its own limits
// (size, depth) is refused alone.
TEST(ClashDocument, ExpansionAndDepthAreBounded) {
  std::string shared = "big: &big [";
  for (int i = 0; i < 9000; ++i) shared += "v,";
  shared += "v]\nproxies:\n";
  for (int i = 0; i < 200; ++i) shared += entry("n" + std::to_string(i), ", x: *big");

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"laughs_refuse_the_document",
       laughs('h') + "proxies:\n" + entry("big", ", x: *h") + entry("ok"),
       {},
       {std::string("第 6 行：") + kTooLarge}},  // where "f" passes the budget
      {"many_entries_share_one_budget",
       shared,
       {},
       {"第 " + std::to_string(lineOf(shared, "name: n110,")) + " 行：" + kTooLarge}},
      {"entry_past_its_size_alone",
       laughs('d') + "proxies:\n" + entry("big", ", x: *d") + entry("ok", ", x: *c"),
       {"ok"},
       {"第 6 行：节点条目格式不正确"}},
      {"entry_too_deep_alone",
       "proxies:\n" + entry("d", ", x: " + std::string(40, '[') + std::string(40, ']')) + entry("ok"),
       {"ok"},
       {"第 2 行：节点条目格式不正确"}},
      {"alias_of_itself",
       "a: &a [*a]\nproxies:\n" + entry("ok"),
       {},
       {"第 1 行：YAML 格式不正确：found undefined alias"}},
      {"aliases_expand_to_their_values",
       "common: &ws {path: /ws, headers: {Host: h.example}}\nproxies:\n" +
           entry("w", ", network: ws, ws-opts: *ws") + entry("w2", ", network: ws, ws-opts: *ws"),
       {"w", "w2"},
       {}},
      {"nesting_past_any_document",
       "proxies:\n" + entry("d", ", x: " + std::string(70, '[') + std::string(70, ']')),
       {},
       {"第 2 行：YAML 嵌套层数过多，已拒绝整个文档"}},
      {"bytes_not_utf8_read_as_replacement",
       "proxies:\n" + entry("\"a\xFF\"") + entry("ok"),
       {"a\xEF\xBF\xBD", "ok"},
       {}},
      {"text_after_the_list_is_not_read", "proxies:\n" + entry("ok") + "rules: [unclosed\n", {"ok"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    std::vector<std::string> names;
    for (const Node& n : got.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got.warnings, c.warnings);
  }
  // The aliased options are the entry's own.
  const auto aliased = std::find_if(std::begin(cases), std::end(cases), [](const Case& c) {
    return std::string_view(c.name) == "aliases_expand_to_their_values";
  });
  ASSERT_NE(aliased, std::end(cases));
  const ParsedLinks ws = parseLinks(aliased->text);
  ASSERT_EQ(ws.nodes.size(), 2u);
  auto want = parseLink("trojan://pw@t.example:443?type=ws&path=%2Fws&host=h.example#w");
  ASSERT_OK(want);
  EXPECT_EQ(ws.nodes[0].outbound, want->outbound);
  EXPECT_EQ(ws.nodes[1].outbound, want->outbound);
}

}  // namespace
}  // namespace nodeharbor
