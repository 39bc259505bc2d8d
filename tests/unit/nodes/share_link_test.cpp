// shareLink: exact link forms, the round trip of every protocol and transport,
// and the refusals.
#include <gtest/gtest.h>

#include "nodes/links.h"
#include "share_links.h"
#include "status.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

using test::vmessLink;

const char* const kRefusal = "此节点含有无法完整导出的配置，暂不能生成分享链接";

Node imported(const std::string& link) {
  auto node = parseLink(link);
  EXPECT_OK(node) << link;
  return node ? *node : Node{};
}

TEST(ShareLink, ExactLinks) {
  struct Case {
    const char* name;
    std::string link;
    std::string exported;
  };
  const Case cases[] = {
      {"vless_reality_gets_chrome_and_tcp",
       "vless://"
       "uuid-1@r.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
       "&pbk=PUBKEY&sid=ab12&type=tcp#Reality 节点",
       "vless://uuid-1@r.example:443?encryption=none&flow=xtls-rprx-vision&fp=chrome&pbk=PUBKEY"
       "&security=reality&sid=ab12&sni=www.example.com&type=tcp#Reality%20%E8%8A%82%E7%82%B9"},
      {"trojan_without_tls_says_none", "trojan://pw@t.example:443?security=none#n",
       "trojan://pw@t.example:443?security=none&type=tcp#n"},
      {"vmess_reality_names_key_and_short_id",
       vmessLink(R"({"add":"r.example","port":443,"id":"u","tls":"reality","sni":"s","pbk":"K","sid":"01"})"),
       vmessLink(
           R"({"add":"r.example","aid":"0","alpn":"","fp":"chrome","host":"","id":"u","net":"tcp","path":"",)"
           R"("pbk":"K","port":"443","ps":"vmess · r.example","scy":"auto","sid":"01","sni":"s","tls":"reality",)"
           R"("type":"none","v":"2"})")},
      {"trojan_sni_filled_from_server", "trojan://pa%40ss@t.example:443#T",
       "trojan://pa%40ss@t.example:443?security=tls&sni=t.example&type=tcp#T"},
      {"http_with_tls_is_https", "https://u:p@proxy.example?security=none",
       "https://u:p@proxy.example:443?security=tls&sni=proxy.example&type=tcp#http%20%C2%B7%20proxy.example"},
      {"socks_without_user", "socks://10.0.0.1:1080#S", "socks://10.0.0.1:1080?type=tcp#S"},
      {"socks_user_with_empty_password", "socks5://bob@127.0.0.1:1080",
       "socks://bob:@127.0.0.1:1080?type=tcp#socks%20%C2%B7%20127.0.0.1"},
      {"socks_base64_user_info_exports_plain", "socks://YWxpY2U6czNjcmV0@h.example:1080#S",
       "socks://alice:s3cret@h.example:1080?type=tcp#S"},
      {"user_info_escapes", "socks://a%40b%2Fc:p%3Aw%20!@h.example:1#N",
       "socks://a%40b%2Fc:p%3Aw%20%21@h.example:1?type=tcp#N"},
      {"shadowsocks_name_space_and_slash", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#a%20b%2Fc",
       "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#a%20b%2Fc"},
      {"shadowsocks_legacy_and_plain_export_alike", "ss://aes-256-gcm:pass@ss.example:8388#a+b:c@d",
       "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#a+b:c@d"},
      {"shadowsocks_ipv6", "ss://aes-256-gcm:pass@[2001:db8::1]:8388#6",
       "ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::1]:8388#6"},
      {"tuic_user_password_and_options",
       "tuic://UUID-T:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=s.example#TU",
       "tuic://"
       "UUID-T:pw@t.example:443?alpn=h3&congestion_control=bbr&sni=s.example&udp_relay_mode=native#TU"},
      {"vless_ipv6_in_brackets", "vless://id@[2001:db8::2]:443?security=tls",
       "vless://id@[2001:db8::2]:443?encryption=none&security=tls&sni=2001%3Adb8%3A%3A2&type=tcp"
       "#vless%20%C2%B7%202001:db8::2"},
      {"hysteria2_obfs_insecure_pair",
       "hysteria2://"
       "pw@h.example:8443?obfs=salamander&obfs-password=op%2Bx+y&sni=s.example&insecure=1&alpn=h3#H",
       "hysteria2://"
       "pw@h.example:8443?allowInsecure=1&alpn=h3&insecure=1&obfs=salamander&obfs-password=op%2Bx+y"
       "&sni=s.example#H"},
      {"vless_pin_and_name_replace_insecure",
       "vless://id@v.example:443?security=tls&allowInsecure=1&pcs=6A:0B&vcn=c.example#P",
       "vless://"
       "id@v.example:443?encryption=none&pcs=6a0b&security=tls&sni=v.example&type=tcp&vcn=c.example#P"},
      {"vmess_pin_members",
       vmessLink(R"({"add":"m.example","port":443,"id":"u","tls":"tls","pcs":"AB:CD","vcn":"c.example"})"),
       vmessLink(
           R"({"add":"m.example","aid":"0","alpn":"","fp":"","host":"","id":"u","net":"tcp","path":"",)"
           R"("pcs":"abcd","port":"443","ps":"vmess · m.example","scy":"auto","sni":"m.example","tls":"tls",)"
           R"("type":"none","v":"2","vcn":"c.example"})")},
      {"fragment_escapes_apostrophe_keeps_sub_delims", "trojan://pw@h.example:443#it's%20(a)!*,;=?/:@%23",
       "trojan://pw@h.example:443?security=tls&sni=h.example&type=tcp#it%27s%20(a)!*,;=?/:@%23"},
      {"vmess_json_members",
       vmessLink(R"({"v":"2","ps":"东京 01","add":"v.example","port":443,"id":"uuid-v","aid":"0","scy":"",)"
                 R"("net":"ws","type":"none","host":"cdn.example","path":"/ray","tls":"tls","sni":"",)"
                 R"("fp":"chrome","alpn":"h2","allowInsecure":true})"),
       vmessLink(R"({"add":"v.example","aid":"0","allowInsecure":true,"alpn":"h2","fp":"chrome",)"
                 R"("host":"cdn.example","id":"uuid-v","net":"ws","path":"/ray","port":"443","ps":"东京 01",)"
                 R"("scy":"auto","sni":"v.example","tls":"tls","type":"none","v":"2"})")},
      {"vmess_grpc_writes_service_name_as_path_raw_as_tcp",
       vmessLink(R"({"add":"g.example","port":8443,"id":"u","net":"grpc","path":"svc","scy":"none"})"),
       vmessLink(
           R"({"add":"g.example","aid":"0","alpn":"","fp":"","host":"","id":"u","net":"grpc","path":"svc",)"
           R"("port":"8443","ps":"vmess · g.example","scy":"none","sni":"","tls":"","type":"none","v":"2"})")},
      {"vmess_raw_written_tcp", vmessLink(R"({"add":"g.example","port":1,"id":"u","ps":"<&>"})"),
       vmessLink(
           R"({"add":"g.example","aid":"0","alpn":"","fp":"","host":"","id":"u","net":"tcp","path":"",)"
           R"("port":"1","ps":"\u003c\u0026\u003e","scy":"auto","sni":"","tls":"","type":"none","v":"2"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = shareLink(imported(c.link));
    ASSERT_OK(link);
    EXPECT_EQ(*link, c.exported);
  }
}

// Links covering every protocol, form and transport; each must survive
// export and re-import unchanged.
const char* const kRoundTripCorpus[] = {
    R"({"add":"v.example","port":443,"id":"u1"})",
    R"({"ps":"ws","add":"v.example","port":"8443","id":"u2","aid":"1","net":"ws","host":"h","path":"/p","tls":"tls","sni":"s","fp":"firefox","alpn":"h2,http/1.1","allowInsecure":"1"})",
    R"({"ps":"grpc","add":"v.example","port":443,"id":"u3","net":"grpc","path":"svc","tls":"tls"})",
    R"({"ps":"xhttp","add":"v.example","port":443,"id":"u4","net":"xhttp","path":"/x","host":"h.example","scy":"aes-128-gcm"})",
    R"({"ps":"upgrade","add":"2001:db8::9","port":443,"id":"u5","net":"httpupgrade","host":"h"})",
    "vless://uuid-1@r.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
    "&pbk=PUBKEY&sid=ab12&type=tcp#Reality 节点",
    "vless://"
    "uuid-2@w.example:8443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example&security=tls&peer=p.example"
    "&fp=safari&allowInsecure=1&alpn=h2%2Chttp%2F1.1#WS",
    "vless://id@g.example:443?type=grpc&serviceName=svc%20name&security=reality&pbk=K&fp=ios#gRPC+reality",
    "vless://id@x.example:443?type=xhttp&path=/x&host=h&security=tls&alpn=h2,,x#xhttp",
    "vless://id@u.example:443?type=httpupgrade&path=/u#upgrade",
    "vless://id@[2001:db8::2]:443?security=tls&encryption=mlkem768#v6",
    "trojan://p@ss@t.example:443#trojan default tls",
    "trojan://pw@t.example:443?type=grpc&serviceName=svc&sni=s.example",
    "trojan://pw@t.example:443?type=ws&path=/t&insecure=1#%E2%9C%93 it's",
    "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#My%20Node",
    "ss://chacha20-ietf-poly1305:p%40ss%2Fw@[2001:db8::1]:443#%E5%90%8D%20%231%2F%3F%26",
    "ss://YWVzLTEyOC1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#legacy",
    "socks://10.0.0.1:1080",
    "socks5://bob@127.0.0.1:1080#bob",
    "socks://u%40x:p%3Aw%20@h.example:1080#pw",
    "http://proxy.example#plain",
    "http://u:p@proxy.example:8080",
    "https://u:p@proxy.example?sni=other.example&fp=chrome#tls",
    "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=op%2Bx+y&sni=s.example&insecure=1&alpn=h3#H",
    "hy2://pw@h.example:443",
    "tuic://UUID-T:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=s.example#TU",
    "tuic://UUID-T:pw@t.example:443",
    "anytls://pw@a.example:443?security=none&sni=s.example&alpn=h2&allowInsecure=1#any",
    "trojan://pw@t.example:443?pcs=aa:bb,CC&vcn=n.example&insecure=1#pinned",
    "socks://u:p@s.example:1080?security=tls&vcn=n.example&allowInsecure=1",
    R"({"ps":"pin","add":"v.example","port":443,"id":"u6","tls":"tls","pcs":"0a","vcn":"n.example"})",
};

TEST(ShareLink, RoundTripEveryProtocolAndTransport) {
  for (const char* entry : kRoundTripCorpus) {
    const std::string link = entry[0] == '{' ? vmessLink(entry) : std::string(entry);
    SCOPED_TRACE(link);
    const Node node = imported(link);
    auto exported = shareLink(node);
    ASSERT_OK(exported);
    auto again = parseLink(*exported);
    ASSERT_OK(again) << *exported;
    EXPECT_EQ(again->outbound.text(), node.outbound.text());
    EXPECT_EQ(again->name, node.name);
    EXPECT_EQ(again->engine, node.engine);
    EXPECT_EQ(again->protocol, node.protocol);
    // Exporting the re-imported node gives the same text.
    EXPECT_EQ(shareLink(*again).value_or("refused"), *exported);
  }
}

std::string clash(const std::string& entry) { return "proxies:\n  - " + entry + "\n"; }

std::string singBox(const std::string& outbound) { return R"({"outbounds":[)" + outbound + "]}"; }

std::string legacySS(const std::string& decoded, const std::string& name) {
  return "ss://" + base64Encode(decoded, B64Alphabet::Std, true) + "#" + name;
}

// The node exported and read back: the same outbound, name, engine,
// protocol and server.
void expectRoundTrip(const Node& node) {
  auto exported = shareLink(node);
  ASSERT_OK(exported) << node.outbound.text();
  auto again = parseLink(*exported);
  ASSERT_OK(again) << *exported;
  EXPECT_EQ(again->outbound.text(), node.outbound.text()) << *exported;
  EXPECT_EQ(again->name, node.name);
  EXPECT_EQ(again->engine, node.engine);
  EXPECT_EQ(again->protocol, node.protocol);
  EXPECT_EQ(again->server, node.server);
}

// Every form the importer reads (each scheme and its variants, the Clash,
// sing-box and SIP008 documents, a base64 body): each node it gives is
// exported and read back to the same outbound, name, engine and protocol.
TEST(ShareLink, EveryImportedFormRoundTrips) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"vmess_minimal", vmessLink(R"({"add":"v.example","port":443,"id":"u1"})")},
      {"vmess_ws_tls_everything",
       vmessLink(
           R"({"ps":"ws","add":"v.example","port":"8443","id":"u2","aid":"1","net":"ws","host":"h",)"
           R"("path":"/p","tls":"tls","sni":"s","fp":"firefox","alpn":"h2,http/1.1","allowInsecure":"1"})")},
      {"vmess_grpc",
       vmessLink(R"({"add":"v.example","port":443,"id":"u","net":"grpc","path":"svc","tls":"tls"})")},
      {"vmess_xhttp",
       vmessLink(R"({"add":"v.example","port":443,"id":"u","net":"xhttp","path":"/x","scy":"none"})")},
      {"vmess_httpupgrade_ipv6",
       vmessLink(R"({"add":"2001:db8::9","port":443,"id":"u","net":"httpupgrade"})")},
      {"vmess_security_word_none", vmessLink(R"({"add":"v.example","port":443,"id":"u","tls":"none"})")},
      {"vmess_pins",
       vmessLink(R"({"add":"v.example","port":443,"id":"u","tls":"tls","pcs":"0a","vcn":"n"})")},
      {"vless_reality",
       "vless://id@r.example:443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&pbk=K&sid=ab#R"},
      {"vless_reality_without_name_or_short_id", "vless://id@r.example:443?security=reality&pbk=K&fp=ios"},
      {"vless_ws_tls_peer",
       "vless://id@w.example:8443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn&security=tls&peer=p&alpn=h2#WS"},
      {"vless_grpc_reality", "vless://id@g.example:443?type=grpc&serviceName=s%20n&security=reality&pbk=K#g"},
      {"vless_xhttp_empty_alpn_pieces", "vless://id@x.example:443?type=xhttp&security=tls&alpn=h2,,x#x"},
      {"vless_httpupgrade", "vless://id@u.example:443?type=httpupgrade&path=/u"},
      {"vless_security_none", "vless://id@u.example:80?security=none&encryption=mlkem768"},
      {"trojan_default_tls", "trojan://p@ss@t.example:443#default tls"},
      {"trojan_security_none", "trojan://pw@t.example:443?security=none#n"},
      {"trojan_none_over_ws", "trojan://pw@t.example:80?security=none&type=ws&path=/t&host=h#ws"},
      {"trojan_reality", "trojan://pw@t.example:443?security=reality&pbk=K&sid=01&sni=s.example"},
      {"trojan_grpc_insecure", "trojan://pw@t.example:443?type=grpc&serviceName=svc&allowInsecure=1"},
      {"trojan_pins", "trojan://pw@t.example:443?pcs=aa:bb,CC&vcn=n.example#pinned"},
      {"shadowsocks_base64_user_info", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#My%20Node"},
      {"shadowsocks_plain_user_info_ipv6", "ss://chacha20-ietf-poly1305:p%40ss%2Fw@[2001:db8::1]:443#%231"},
      {"shadowsocks_legacy", "ss://YWVzLTEyOC1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#legacy"},
      {"shadowsocks_legacy_raw_password", legacySS("aes-256-gcm:a b/c#d?e=f pct%41@ss.example:8388", "raw")},
      {"socks_without_user", "socks://10.0.0.1:1080"},
      {"socks5_bare_user", "socks5://bob@127.0.0.1:1080#bob"},
      {"socks_escaped_user_info", "socks://u%40x:p%3Aw%20@h.example:1080#pw"},
      {"socks_base64_user_info", "socks://YWxpY2U6czNjcmV0@h.example:1080#S"},
      {"socks_tls_name_pin", "socks://u:p@s.example:1080?security=tls&vcn=n.example&allowInsecure=1"},
      {"http_default_port", "http://proxy.example#plain"},
      {"http_user", "http://u:p@proxy.example:8080"},
      {"http_reality", "http://u:p@proxy.example:8080?security=reality&pbk=K"},
      {"https", "https://u:p@proxy.example?sni=other.example&fp=chrome#tls"},
      {"hysteria2_obfs",
       "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=o%2Bx+y&insecure=1&alpn=h3"},
      {"hy2_upper_case_scheme", "HY2://pw@h.example:443"},
      {"tuic_options", "tuic://UUID:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3"},
      {"tuic_minimal", "tuic://UUID:pw@t.example:443"},
      {"anytls", "anytls://pw@a.example:443?security=none&sni=s.example&alpn=h2&allowInsecure=1#any"},
      {"base64_body_of_links",
       base64Encode("trojan://pw@t.example:443?security=none#a\nvless://id@v.example:443#b\n",
                    B64Alphabet::Std, true)},
      {"clash_ss",
       clash("{name: ss, type: ss, server: s.example, port: 8388, cipher: aes-256-gcm, password: 'a b#c'}")},
      {"clash_vmess_ws_tls",
       clash(
           "{name: v, type: vmess, server: v.example, port: 443, uuid: u, alterId: 2, cipher: auto, tls: "
           "true, "
           "servername: s, skip-cert-verify: true, network: ws, ws-opts: {path: /ws, headers: {Host: h}}}")},
      {"clash_vmess_reality",
       clash("{name: vr, type: vmess, server: v.example, port: 443, uuid: u, cipher: auto, tls: true, "
             "servername: s.example, client-fingerprint: safari, reality-opts: {public-key: K, short-id: "
             "ab}}")},
      {"clash_vmess_grpc",
       clash("{name: vg, type: vmess, server: v.example, port: 443, uuid: u, network: grpc, "
             "grpc-opts: {grpc-service-name: svc}}")},
      {"clash_vless_reality",
       clash(
           "{name: r, type: vless, server: r.example, port: 443, uuid: u, flow: xtls-rprx-vision, tls: true, "
           "reality-opts: {public-key: K}}")},
      {"clash_vless_upgrade",
       clash("{name: up, type: vless, server: u.example, port: 80, uuid: u, network: ws, "
             "ws-opts: {path: /up, v2ray-http-upgrade: true}}")},
      {"clash_vless_xhttp",
       clash("{name: x, type: vless, server: x.example, port: 443, uuid: u, tls: true, network: xhttp, "
             "xhttp-opts: {path: /x, host: x.example}}")},
      {"clash_trojan",
       clash("{name: t, type: trojan, server: t.example, port: 443, password: pw, alpn: [h2]}")},
      {"clash_trojan_reality", clash("{name: tr, type: trojan, server: t.example, port: 443, password: pw, "
                                     "reality-opts: {public-key: K}}")},
      {"clash_hysteria2",
       clash("{name: h, type: hysteria2, server: h.example, port: 8443, password: pw, obfs: salamander}")},
      {"clash_tuic", clash("{name: tu, type: tuic, server: t.example, port: 443, uuid: U, password: pw, "
                           "congestion-controller: bbr, udp-relay-mode: quic}")},
      {"clash_anytls", clash("{name: a, type: anytls, server: a.example, port: 443, password: pw, sni: s}")},
      {"clash_socks5",
       clash("{name: so, type: socks5, server: s.example, port: 1080, username: u, password: p}")},
      {"clash_socks5_tls",
       clash("{name: st, type: socks5, server: s.example, port: 1080, tls: true, sni: n}")},
      {"clash_http_tls",
       clash("{name: ht, type: http, server: h.example, port: 443, username: u, tls: true}")},
      {"sip008",
       R"({"servers":[{"remarks":"日本","server":"jp.example","server_port":8388,"password":"p w",)"
       R"("method":"aes-256-gcm"},{"server":"2001:db8::5","server_port":"443","password":"p:w","method":"m"}]})"},
      {"sing_box_vmess_ws",
       singBox(
           R"({"type":"vmess","tag":"v","server":"v.example","server_port":443,"uuid":"u",)"
           R"("tls":{"enabled":true,"alpn":["h2"]},"transport":{"type":"ws","path":"/ws","headers":{"Host":"h"}}})")},
      {"sing_box_vmess_reality",
       singBox(
           R"({"type":"vmess","tag":"vr","server":"v.example","server_port":443,"uuid":"u",)"
           R"("tls":{"enabled":true,"server_name":"s.example","utls":{"enabled":true,"fingerprint":"firefox"},)"
           R"("reality":{"enabled":true,"public_key":"K","short_id":"ab"}}})")},
      {"sing_box_vless_reality",
       singBox(
           R"({"type":"vless","tag":"r","server":"r.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",)"
           R"("tls":{"enabled":true,"reality":{"enabled":true,"public_key":"K"}}})")},
      {"sing_box_trojan_grpc",
       singBox(R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,"password":"pw",)"
               R"("tls":{"enabled":true},"transport":{"type":"grpc","service_name":"svc"}})")},
      {"sing_box_trojan_without_tls",
       singBox(R"({"type":"trojan","tag":"tp","server":"t.example","server_port":80,"password":"pw"})")},
      {"sing_box_vless_upgrade",
       singBox(R"({"type":"vless","tag":"u","server":"u.example","server_port":80,"uuid":"u",)"
               R"("transport":{"type":"httpupgrade","path":"/up","host":"u.example"}})")},
      {"sing_box_hysteria2",
       singBox(R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":8443,"password":"pw",)"
               R"("obfs":{"type":"salamander","password":"op"},"tls":{"enabled":true,"insecure":true}})")},
      {"sing_box_tuic",
       singBox(
           R"({"type":"tuic","tag":"tu","server":"t.example","server_port":443,"uuid":"U","password":"pw",)"
           R"("congestion_control":"bbr","tls":{"enabled":true,"alpn":["h3"]}})")},
      {"sing_box_anytls",
       singBox(R"({"type":"anytls","tag":"a","server":"a.example","server_port":443,"password":"pw"})")},
      {"sing_box_shadowsocks",
       singBox(R"({"type":"shadowsocks","tag":"ss","server":"s.example","server_port":8388,)"
               R"("method":"aes-256-gcm","password":"p@ss"})")},
      {"sing_box_socks_tls",
       singBox(R"({"type":"socks","tag":"so","server":"s.example","server_port":1080,"username":"u",)"
               R"("password":"p","tls":{"enabled":true,"server_name":"n"}})")},
      {"sing_box_http_tls",
       singBox(
           R"({"type":"http","tag":"ht","server":"h.example","server_port":443,"tls":{"enabled":true}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
    EXPECT_FALSE(got.nodes.empty());
    for (const Node& node : got.nodes) expectRoundTrip(node);
  }
}

Node built(nodeSpec spec) {
  auto node = makeNode(std::move(spec));
  EXPECT_OK(node);
  return node ? *node : Node{};
}

nodeSpec spec(const char* protocol, const char* server = "h.example") {
  nodeSpec s;
  s.protocol = protocol;
  s.server = server;
  s.port = 443;
  s.credential = "secret";
  return s;
}

TEST(ShareLink, Refusals) {
  struct Case {
    const char* name;
    Node node;
  };
  std::vector<Case> cases;
  {
    Node n = imported("vless://id@h.example:443?security=tls");
    n.outbound.edit([](Json& o) { o["mux"] = Json::object({{"enabled", true}}); });
    cases.push_back({"extra_member", n});
  }
  {
    Node n = imported("vless://id@h.example:443?type=raw");
    n.outbound.edit([](Json& o) { o["streamSettings"]["rawSettings"] = Json::object(); });
    cases.push_back({"extra_transport_object", n});
  }
  {
    Node n = imported("vless://id@h.example:443?type=ws&host=h");
    n.outbound.edit([](Json& o) { o["streamSettings"]["wsSettings"]["headers"]["User-Agent"] = "x"; });
    cases.push_back({"extra_header", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443");
    n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = "443"; });
    cases.push_back({"port_as_text", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443");
    n.outbound = Json();
    cases.push_back({"outbound_null", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443");
    n.outbound = Json::array();
    cases.push_back({"outbound_list", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443#x");
    n.name = "";
    cases.push_back({"empty_name", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443#x");
    n.engine = "sing-box";
    cases.push_back({"engine_mismatch", n});
  }
  {
    Node n = imported("trojan://pw@t.example:443#x");
    n.protocol = "vless";
    cases.push_back({"protocol_mismatch", n});
  }
  {
    auto s = spec("shadowsocks");
    s.method = "odd:cipher";
    cases.push_back({"cipher_with_colon", built(s)});
  }
  {
    auto s = spec("hysteria2");
    s.extra["obfs"] = "salamander";  // no password: stored as null, read back as ""
    cases.push_back({"obfs_without_password", built(s)});
  }
  {
    auto s = spec("vmess");
    s.alterID = 1000000;  // reads back as 1e+06, which is no integer
    cases.push_back({"alter_id_in_exponent_form", built(s)});
  }
  cases.push_back({"server_with_space", built(spec("trojan", "bad host"))});
  // A link's host may escape only non-ASCII bytes, so a zone's "%" has no form.
  cases.push_back({"ipv6_zone", built(spec("trojan", "fe80::1%eth0"))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = shareLink(c.node);
    ASSERT_FALSE(link) << *link;
    EXPECT_EQ(link.error().message, kRefusal);
  }
}

TEST(ShareLink, OutboundWithFloatNumbersStillExports) {
  // Settings read from disk may hold 443.0 where makeNode wrote 443; the
  // canonical text is the same.
  Node n = imported("trojan://pw@t.example:443#x");
  n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = 443.0; });
  auto link = shareLink(n);
  ASSERT_OK(link);
  EXPECT_EQ(*link, "trojan://pw@t.example:443?security=tls&sni=t.example&type=tcp#x");
}

}  // namespace
}  // namespace nodeharbor
