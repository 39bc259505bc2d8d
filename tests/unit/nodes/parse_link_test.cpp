// parseLink: every link form, the scheme rules and every rejection message.
#include <gtest/gtest.h>

#include "nodes/links.h"
#include "share_links.h"
#include "status.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

using test::vmessLink;

const char* const kBadServer = "服务器地址或端口无效";
const char* const kNoCredential = "节点认证信息为空";
const char* const kUnparsable = "分享链接无法解析";
const char* const kUnsupported =
    "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";
const char* const kBadBase64 = "Base64 格式不正确";

struct LinkCase {
  const char* name;
  std::string link;
  const char* error;  // expected rejection, or nullptr
  const char* nodeName = "";
  const char* protocol = "";
  const char* engine = "";
  const char* server = "";
  const char* outbound = "";
};

void check(const LinkCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.link);
  auto node = parseLink(c.link);
  if (c.error != nullptr) {
    ASSERT_FALSE(node) << node->outbound.text();
    EXPECT_EQ(node.error().message, c.error);
    return;
  }
  ASSERT_OK(node);
  EXPECT_EQ(node->name, c.nodeName);
  EXPECT_EQ(node->protocol, c.protocol);
  EXPECT_EQ(node->engine, c.engine);
  EXPECT_EQ(node->server, c.server);
  EXPECT_EQ(node->outbound.text(), c.outbound);
  EXPECT_EQ(node->route, "proxy");
  EXPECT_EQ(node->port, 0);
  EXPECT_FALSE(node->enabled);
  EXPECT_TRUE(node->id.empty());
}

TEST(ParseLink, VMess) {
  const LinkCase cases[] = {
      {"ws_tls_padded_std",
       vmessLink(R"({"v":"2","ps":"东京 01","add":"v.example","port":443,"id":"uuid-v","aid":"0","scy":"",)"
                 R"("net":"ws","type":"none","host":"cdn.example","path":"/ray","tls":"tls","sni":"",)"
                 R"("fp":"chrome","alpn":"h2","allowInsecure":true})"),
       nullptr, "东京 01", "vmess", "xray", "v.example",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alterId":0,)"
       R"("id":"uuid-v","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":)"
       R"({"allowInsecure":true,"alpn":["h2"],"fingerprint":"chrome","serverName":"v.example"},"wsSettings":)"
       R"({"headers":{"Host":"cdn.example"},"path":"/ray"}}})"},
      {"grpc_url_alphabet_unpadded_text_port",
       vmessLink(
           R"({"ps":"grpc?node","add":"g.example","port":"443","id":"uuid-g","aid":2,"scy":"aes-128-gcm",)"
           R"("net":"grpc","path":"gsvc","tls":"tls","allowInsecure":"TRUE","v":2})",
           B64Alphabet::Url, false),
       nullptr, "grpc?node", "vmess", "xray", "g.example",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"g.example","port":443,"users":[{"alterId":2,)"
       R"("id":"uuid-g","security":"aes-128-gcm"}]}]},"streamSettings":{"grpcSettings":{"serviceName":"gsvc"},)"
       R"("network":"grpc","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"g.example"}}})"},
      {"insecure_number_one",
       vmessLink(R"({"add":"x.example","port":443,"id":"u","tls":"tls","allowInsecure":1})"), nullptr,
       "vmess · x.example", "vmess", "xray", "x.example",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"x.example","port":443,"users":[{"alterId":0,)"
       R"("id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":)"
       R"({"allowInsecure":true,"serverName":"x.example"}}})"},
      {"insecure_yes_is_false_and_path_ignored_without_grpc",
       vmessLink(
           R"({"add":"x.example","port":443.0,"id":"u","allowInsecure":"yes","path":"/p","net":"tcp"})"),
       nullptr, "vmess · x.example", "vmess", "xray", "x.example",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"x.example","port":443,"users":[{"alterId":0,)"
       R"("id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw"}})"},
      {"port_text_with_fraction", vmessLink(R"({"add":"x.example","port":"443.0","id":"u"})"), kBadServer},
      {"port_million_prints_in_exponent_form", vmessLink(R"({"add":"x.example","port":1000000,"id":"u"})"),
       kBadServer},
      {"missing_id", vmessLink(R"({"add":"x.example","port":443})"), kNoCredential},
      {"not_an_object", vmessLink("[1,2]"), "VMess JSON 无效"},
      {"not_json", vmessLink("port=443"), "VMess JSON 无效"},
      {"bad_base64", "vmess://!!!", kBadBase64},
      {"transport_rejected", vmessLink(R"({"add":"x.example","port":443,"id":"u","net":"h2"})"),
       "第一版尚未支持传输方式 h2"},
      {"upper_case_prefix_is_unsupported", "VMESS://" + vmessLink("{}").substr(8), kUnsupported},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseLink, Shadowsocks) {
  const std::string ssOut =
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example","method":"aes-256-gcm",)"
      R"("password":"pass","port":8388}]},"streamSettings":{"network":"raw"}})";
  const LinkCase cases[] = {
      {"base64_user_info", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#My%20Node", nullptr, "My Node",
       "shadowsocks", "xray", "ss.example", ssOut.c_str()},
      {"plain_user_info_ipv6_plus_kept", "ss://chacha20-ietf-poly1305:p%40ss@[2001:db8::1]:443#a+b", nullptr,
       "a+b", "shadowsocks", "xray", "2001:db8::1",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"2001:db8::1",)"
       R"("method":"chacha20-ietf-poly1305","password":"p@ss","port":443}]},"streamSettings":{"network":"raw"}})"},
      {"legacy_whole_base64", "ss://YWVzLTEyOC1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#legacy", nullptr, "legacy",
       "shadowsocks", "xray", "1.2.3.4",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"1.2.3.4","method":"aes-128-gcm",)"
       R"("password":"secret","port":8388}]},"streamSettings":{"network":"raw"}})"},
      {"plugin_rejected", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388?plugin=obfs-local%3Bobfs%3Dhttp#x",
       "第一版不支持 Shadowsocks 外部插件；请使用原生 SS 节点"},
      {"plugin_with_raw_semicolons_rejected",
       "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388/?plugin=v2ray-plugin;tls;host=cdn.example#x",
       "第一版不支持 Shadowsocks 外部插件；请使用原生 SS 节点"},
      {"other_pair_with_semicolon_is_dropped", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388?x=o;b&plugin=#x",
       nullptr, "x", "shadowsocks", "xray", "ss.example", ssOut.c_str()},
      {"empty_plugin_accepted", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388/?plugin=#y", nullptr, "y",
       "shadowsocks", "xray", "ss.example", ssOut.c_str()},
      {"broken_name_escape_derives_name", "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#bad%zz", nullptr,
       "shadowsocks · ss.example", "shadowsocks", "xray", "ss.example", ssOut.c_str()},
      {"no_at_and_not_base64", "ss://host.example:443", kBadBase64},
      {"user_info_not_base64", "ss://not*base64@h.example:1", kBadBase64},
      {"decoded_user_info_without_colon", "ss://bm9jb2xvbg@h.example:1", "Shadowsocks 密码缺失"},
      {"legacy_without_user_info", "ss://MS4yLjMuNDo4Mzg4", "Shadowsocks 链接无效"},
      {"space_in_user_info", "ss://a b:c@h.example:1", "Shadowsocks 链接无效"},
      {"bad_port", "ss://a:b@h.example:8x", "Shadowsocks 链接无效"},
      {"no_port", "ss://a:b@h.example", kBadServer},
      {"upper_case_prefix_is_unsupported", "SS://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388", kUnsupported},
  };
  for (const auto& c : cases) check(c);
}

// The legacy form carries the password raw inside the base64: every byte of
// it is kept, whatever a URL would make of it.
TEST(ParseLink, ShadowsocksLegacyPasswordIsRaw) {
  struct Case {
    const char* name;
    std::string decoded;  // method:password@host:port
    const char* error;    // nullptr: accepted
    std::string password;
    std::string server;
    int64_t port;
  };
  const Case cases[] = {
      {"space", "aes-256-gcm:pass word@ss.example:8388", nullptr, "pass word", "ss.example", 8388},
      {"slash", "aes-256-gcm:a/b/c@ss.example:8388", nullptr, "a/b/c", "ss.example", 8388},
      {"hash", "aes-256-gcm:a#b@ss.example:8388", nullptr, "a#b", "ss.example", 8388},
      {"question_mark", "aes-256-gcm:a?b=c@ss.example:8388", nullptr, "a?b=c", "ss.example", 8388},
      {"percent_escape_not_decoded", "aes-256-gcm:pct%41@ss.example:8388", nullptr, "pct%41", "ss.example",
       8388},
      {"at_signs_up_to_the_last", "aes-256-gcm:p@ss@w@ss.example:8388", nullptr, "p@ss@w", "ss.example",
       8388},
      {"colons_after_the_method", "chacha20-ietf-poly1305:a:b:c@1.2.3.4:443", nullptr, "a:b:c", "1.2.3.4",
       443},
      {"ipv6_host", "aes-128-gcm:pw@[2001:db8::1]:443", nullptr, "pw", "2001:db8::1", 443},
      {"empty_password_reaches_the_builder", "aes-128-gcm:@h.example:1", "节点认证信息为空", "", "", 0},
      {"no_colon", "aes-128-gcm@h.example:1", "Shadowsocks 密码缺失", "", "", 0},
      {"no_at", "aes-128-gcm:pw", "Shadowsocks 链接无效", "", "", 0},
      {"bad_port", "aes-128-gcm:pw@h.example:8x", "Shadowsocks 链接无效", "", "", 0},
      {"host_with_space", "aes-128-gcm:pw@h example:1", "Shadowsocks 链接无效", "", "", 0},
      {"plugin_in_host_part", "aes-128-gcm:pw@h.example:1/?plugin=obfs-local",
       "第一版不支持 Shadowsocks 外部插件；请使用原生 SS 节点", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (B64Alphabet alphabet : {B64Alphabet::Std, B64Alphabet::Url}) {
      const std::string link =
          "ss://" + base64Encode(c.decoded, alphabet, alphabet == B64Alphabet::Std) + "#n";
      auto node = parseLink(link);
      if (c.error) {
        ASSERT_FALSE(node) << link;
        EXPECT_EQ(node.error().message, c.error);
        continue;
      }
      ASSERT_OK(node) << link;
      nodeSpec want;
      want.protocol = "shadowsocks";
      want.name = "n";
      want.server = c.server;
      want.port = c.port;
      want.method = c.decoded.substr(0, c.decoded.find(':'));
      want.credential = c.password;
      auto expected = makeNode(want);
      ASSERT_OK(expected);
      EXPECT_EQ(node->outbound.text(), expected->outbound.text());
      EXPECT_EQ(node->server, c.server);
    }
  }
}

TEST(ParseLink, VlessAndTrojan) {
  const LinkCase cases[] = {
      {"vless_reality_raw_fragment",
       "vless://"
       "uuid-1@r.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
       "&pbk=PUBKEY&sid=ab12&type=tcp#Reality 节点",
       nullptr, "Reality 节点", "vless", "xray", "r.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"r.example","port":443,"users":[{"encryption":"none",)"
       R"("flow":"xtls-rprx-vision","id":"uuid-1"}]}]},"streamSettings":{"network":"raw","realitySettings":)"
       R"({"fingerprint":"chrome","publicKey":"PUBKEY","serverName":"www.example.com","shortId":"ab12"},)"
       R"("security":"reality"}})"},
      {"vless_ws_tls_peer_alpn",
       "vless://uuid-2@w.example:8443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example&security=tls"
       "&peer=peer.example&fp=safari&allowInsecure=1&alpn=h2%2Chttp%2F1.1#WS",
       nullptr, "WS", "vless", "xray", "w.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"w.example","port":8443,"users":[{"encryption":"none",)"
       R"("id":"uuid-2"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":true,)"
       R"("alpn":["h2","http/1.1"],"fingerprint":"safari","serverName":"peer.example"},"wsSettings":{"headers":)"
       R"({"Host":"cdn.example"},"path":"/ws?ed=2048"}}})"},
      {"vless_ipv6", "vless://id@[2001:db8::2]:443?security=tls", nullptr, "vless · 2001:db8::2", "vless",
       "xray", "2001:db8::2",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::2","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("serverName":"2001:db8::2"}}})"},
      {"vless_xhttp", "vless://id@x.example:443?type=xhttp&host=h.example", nullptr, "vless · x.example",
       "vless", "xray", "x.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"x.example","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"host":"h.example","mode":"auto",)"
       R"("path":"/"}}})"},
      {"vless_httpupgrade", "vless://id@x.example:443?type=httpupgrade&path=%2Fup", nullptr,
       "vless · x.example", "vless", "xray", "x.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"x.example","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"httpupgradeSettings":{"host":"","path":"/up"},)"
       R"("network":"httpupgrade"}})"},
      {"bad_query_pairs_dropped", "vless://id@h.example:443?security=tls;x&sni=%zz&type=ws&path=/p", nullptr,
       "vless · h.example", "vless", "xray", "h.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/p"}}})"},
      {"first_value_wins", "vless://id@h.example:443?type=ws&type=grpc", nullptr, "vless · h.example",
       "vless", "xray", "h.example",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/"}}})"},
      {"trojan_default_tls_escaped_password", "trojan://pa%40ss@t.example:443#T", nullptr, "T", "trojan",
       "xray", "t.example",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"pa@ss","port":443}]},)"
       R"("streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("serverName":"t.example"}}})"},
      {"trojan_security_none_stays_plain", "trojan://pw@t.example:443?security=none", nullptr,
       "trojan · t.example", "trojan", "xray", "t.example",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"pw","port":443}]},)"
       R"("streamSettings":{"network":"raw"}})"},
      {"trojan_raw_at_in_password_grpc",
       "trojan://p@ss@t.example:443?type=grpc&serviceName=svc&sni=s.example", nullptr, "trojan · t.example",
       "trojan", "xray", "t.example",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"p@ss","port":443}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc","security":"tls","tlsSettings":)"
       R"({"allowInsecure":false,"serverName":"s.example"}}})"},
      {"trojan_insecure_either_key", "trojan://pw@h.example:443?allowInsecure=0&insecure=1#a+b%20c", nullptr,
       "a+b c", "trojan", "xray", "h.example",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"h.example","password":"pw","port":443}]},)"
       R"("streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":true,)"
       R"("serverName":"h.example"}}})"},
      {"path_with_raw_space_ignored", "trojan://pw@h.example:443/a b#c d", nullptr, "c d", "trojan", "xray",
       "h.example",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"h.example","password":"pw","port":443}]},)"
       R"("streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("serverName":"h.example"}}})"},
      {"no_slashes_means_no_host", "vless:id@h.example:443", kBadServer},
      {"port_out_of_range", "vless://id@h.example:99999", kBadServer},
      {"no_user_info", "vless://h.example:443", kNoCredential},
      {"transport_rejected", "vless://id@h.example:443?type=kcp", "第一版尚未支持传输方式 kcp"},
      {"security_rejected", "vless://id@h.example:443?security=xtls", "不支持安全传输方式 xtls"},
      {"reality_without_key", "vless://id@h.example:443?security=reality", "REALITY 公钥缺失"},
  };
  for (const auto& c : cases) check(c);
}

// Certificate pins take the place of allowInsecure in the TLS settings of
// every Xray link form.
TEST(ParseLink, CertificatePins) {
  struct Case {
    const char* name;
    std::string link;
    const char* tlsSettings;  // exact, canonical
  };
  const char* const kDigest = "6A:0B:ff:01";
  const Case cases[] = {
      {"vless_pin_and_name", "vless://id@v.example:443?security=tls&pcs=6A%3A0B%3Aff%3A01&vcn=cert.example",
       R"({"pinnedPeerCertSha256":"6a0bff01","serverName":"v.example","verifyPeerCertByName":"cert.example"})"},
      {"pin_drops_insecure", "trojan://pw@t.example:443?allowInsecure=1&insecure=1&pcs=AB,cd:EF",
       R"({"pinnedPeerCertSha256":"ab,cdef","serverName":"t.example"})"},
      {"name_alone_keeps_insecure", "vless://id@v.example:443?security=tls&allowInsecure=1&vcn=n.example",
       R"({"allowInsecure":true,"serverName":"v.example","verifyPeerCertByName":"n.example"})"},
      {"colons_only_is_no_pin", "trojan://pw@t.example:443?pcs=%3A%3A&insecure=1",
       R"({"allowInsecure":true,"serverName":"t.example"})"},
      {"socks_with_tls", "socks://u:p@s.example:1080?security=tls&pcs=AA&sni=x.example",
       R"({"pinnedPeerCertSha256":"aa","serverName":"x.example"})"},
      {"https_scheme", "https://u:p@p.example?vcn=v.example&pcs=BB&fp=chrome",
       R"({"fingerprint":"chrome","pinnedPeerCertSha256":"bb","serverName":"p.example",)"
       R"("verifyPeerCertByName":"v.example"})"},
      {"vmess_json",
       vmessLink(std::string(R"({"add":"m.example","port":443,"id":"u","tls":"tls","allowInsecure":true,)") +
                 R"("pcs":")" + kDigest + R"(","vcn":"c.example"})"),
       R"({"pinnedPeerCertSha256":"6a0bff01","serverName":"m.example","verifyPeerCertByName":"c.example"})"},
      {"vmess_without_tls_ignores_pin", vmessLink(R"({"add":"m.example","port":443,"id":"u","pcs":"AA"})"),
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.link);
    auto node = parseLink(c.link);
    ASSERT_OK(node);
    const Json stream = node->outbound.json()["streamSettings"];
    EXPECT_EQ(canonicalJSON(stream.contains("tlsSettings") ? stream["tlsSettings"] : Json()), c.tlsSettings);
  }
}

TEST(ParseLink, SingBoxProtocols) {
  const char* const hy2Plain =
      R"({"password":"pw","server":"h.example","server_port":443,"tls":{"enabled":true,"insecure":false,)"
      R"("server_name":"h.example"},"type":"hysteria2"})";
  const LinkCase cases[] = {
      {"hysteria2_obfs_form_decoding",
       "hysteria2://"
       "pw@h.example:8443?obfs=salamander&obfs-password=op%2Bx+y&sni=s.example&insecure=1&alpn=h3#H",
       nullptr, "H", "hysteria2", "sing-box", "h.example",
       R"({"obfs":{"password":"op+x y","type":"salamander"},"password":"pw","server":"h.example",)"
       R"("server_port":8443,"tls":{"alpn":["h3"],"enabled":true,"insecure":true,"server_name":"s.example"},)"
       R"("type":"hysteria2"})"},
      {"hy2_obfs_password_without_obfs", "hy2://pw@h.example:443?obfs-password=ignored", nullptr,
       "hysteria2 · h.example", "hysteria2", "sing-box", "h.example", hy2Plain},
      {"HY2_upper_case_scheme", "HY2://pw@h.example:443", nullptr, "hysteria2 · h.example", "hysteria2",
       "sing-box", "h.example", hy2Plain},
      {"hysteria2_without_password", "hysteria2://h.example:443", kNoCredential},
      {"tuic_full",
       "tuic://UUID-T:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=s.example#TU",
       nullptr, "TU", "tuic", "sing-box", "t.example",
       R"({"congestion_control":"bbr","password":"pw","server":"t.example","server_port":443,"tls":{"alpn":["h3"],)"
       R"("enabled":true,"insecure":false,"server_name":"s.example"},"type":"tuic","udp_relay_mode":"native",)"
       R"("uuid":"UUID-T"})"},
      {"tuic_without_password_part", "tuic://UUID-T@t.example:443", "TUIC UUID 缺失"},
      {"anytls_tls_despite_none", "anytls://pw@a.example:443?security=none&sni=s.example", nullptr,
       "anytls · a.example", "anytls", "sing-box", "a.example",
       R"({"password":"pw","server":"a.example","server_port":443,"tls":{"enabled":true,"insecure":false,)"
       R"("server_name":"s.example"},"type":"anytls"})"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseLink, SocksAndHttp) {
  const LinkCase cases[] = {
      {"socks5_bare_user_is_user", "socks5://bob@127.0.0.1:1080", nullptr, "socks · 127.0.0.1", "socks",
       "xray", "127.0.0.1",
       R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"pass":"",)"
       R"("user":"bob"}]}]},"streamSettings":{"network":"raw"}})"},
      {"socks_without_user", "socks://10.0.0.1:1080#S", nullptr, "S", "socks", "xray", "10.0.0.1",
       R"({"protocol":"socks","settings":{"servers":[{"address":"10.0.0.1","port":1080}]},)"
       R"("streamSettings":{"network":"raw"}})"},
      {"socks_escaped_colons", "socks://us%3Aer:p%3Ass@h.example:1080", nullptr, "socks · h.example", "socks",
       "xray", "h.example",
       R"({"protocol":"socks","settings":{"servers":[{"address":"h.example","port":1080,"users":[{"pass":"p:ss",)"
       R"("user":"us:er"}]}]},"streamSettings":{"network":"raw"}})"},
      {"https_default_port_forced_tls", "https://u:p@proxy.example?security=none", nullptr,
       "http · proxy.example", "http", "xray", "proxy.example",
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":443,"users":[{"pass":"p",)"
       R"("user":"u"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("serverName":"proxy.example"}}})"},
      {"http_default_port", "http://proxy.example", nullptr, "http · proxy.example", "http", "xray",
       "proxy.example",
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":80}]},)"
       R"("streamSettings":{"network":"raw"}})"},
      {"https_absurd_port_is_not_default", "https://h.example:99999999999999999999999", kBadServer},
  };
  for (const auto& c : cases) check(c);
}

// User information that is the base64 of "user:password", as some desktop
// clients export it, in either alphabet, with or without padding.
TEST(ParseLink, SocksAndHttpEncodedUserInfo) {
  auto socksOut = [](const char* user, const char* pass) {
    return std::string(R"({"protocol":"socks","settings":{"servers":[{"address":"h.example","port":1080,)") +
           R"("users":[{"pass":")" + pass + R"(","user":")" + user +
           R"("}]}]},"streamSettings":{"network":"raw"}})";
  };
  const std::string alice = socksOut("alice", "s3cret");
  const std::string unicode = socksOut("ü", "密码");
  const std::string padded = socksOut("alice", "pw");
  const std::string keptBare = socksOut("/zr+", "");
  const std::string keptNoColon = socksOut("bm9jb2xvbg", "");
  const std::string keptWithColon = socksOut("YWxpY2U6czNjcmV0", "x");
  const LinkCase cases[] = {
      {"socks_base64_user_password", "socks://YWxpY2U6czNjcmV0@h.example:1080#S", nullptr, "S", "socks",
       "xray", "h.example", alice.c_str()},
      {"socks5_padded", "socks5://YWxpY2U6cHc=@h.example:1080#S", nullptr, "S", "socks", "xray", "h.example",
       padded.c_str()},
      {"socks_std_alphabet_utf8", "socks://w7w65a+G56CB@h.example:1080#S", nullptr, "S", "socks", "xray",
       "h.example", unicode.c_str()},
      {"socks_url_alphabet_utf8", "socks://w7w65a-G56CB@h.example:1080#S", nullptr, "S", "socks", "xray",
       "h.example", unicode.c_str()},
      {"http_base64_user_password", "http://YWxpY2U6czNjcmV0@proxy.example:8080#H", nullptr, "H", "http",
       "xray", "proxy.example",
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":8080,"users":[{"pass":"s3cret",)"
       R"("user":"alice"}]}]},"streamSettings":{"network":"raw"}})"},
      {"https_base64_user_password", "https://YWxpY2U6czNjcmV0@proxy.example#H", nullptr, "H", "http", "xray",
       "proxy.example",
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":443,"users":[{"pass":"s3cret",)"
       R"("user":"alice"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("serverName":"proxy.example"}}})"},
      {"decoded_without_colon_stays_user", "socks://bm9jb2xvbg@h.example:1080#S", nullptr, "S", "socks",
       "xray", "h.example", keptNoColon.c_str()},
      {"decoded_not_utf8_stays_user", "socks://%2Fzr%2B@h.example:1080#S", nullptr, "S", "socks", "xray",
       "h.example", keptBare.c_str()},
      {"user_info_with_colon_not_decoded", "socks://YWxpY2U6czNjcmV0:x@h.example:1080#S", nullptr, "S",
       "socks", "xray", "h.example", keptWithColon.c_str()},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseLink, UnreadableAndUnsupported) {
  const LinkCase cases[] = {
      {"port_not_digits", "vless://id@h.example:44a", kUnparsable},
      {"broken_fragment_escape", "vless://id@h.example:443#bad%zz", kUnparsable},
      {"space_in_user_info", "vless://i d@h.example:443", kUnparsable},
      {"leading_colon", ":foo", kUnparsable},
      {"bad_scheme_before_slash", "1abc:x", kUnparsable},
      {"ascii_escape_in_host", "vless://id@h%41.example:443", kUnparsable},
      {"broken_path_escape", "vless://id@h.example:443/pa%zzth", kUnparsable},
      {"control_character", "vless://id@h.example:443#a\tb", kUnparsable},
      {"ipv4_in_brackets", "vless://id@[1.2.3.4]:443", kUnparsable},
      {"colon_inside_host", "vless://id@h.example:443:80", kUnparsable},
      {"plain_text", "just some text", kUnsupported},
      {"unknown_scheme", "wireguard://x@h.example:1", kUnsupported},
      {"colon_after_slash_is_a_path", "abc/x:y", kUnsupported},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace nodeharbor
