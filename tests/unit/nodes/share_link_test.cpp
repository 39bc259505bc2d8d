// shareLink: exact link forms, the round trip of every protocol and transport,
// and the refusals.
#include <gtest/gtest.h>

#include "nodes/links.h"
#include "share_links.h"
#include "status.h"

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
  cases.push_back({"trojan_without_tls", imported("trojan://pw@t.example:443?security=none")});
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
    auto s = spec("vmess");
    s.security = "reality";
    s.publicKey = "PK";
    cases.push_back({"vmess_cannot_carry_reality_key", built(s)});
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
