// makeNode: validation order, engine choice and the exact outbound objects.
#include <gtest/gtest.h>

#include <functional>

#include "nodes/links.h"
#include "status.h"

namespace nodeharbor {
namespace {

nodeSpec base(const char* protocol, const char* server = "example.com", int64_t port = 443,
              const char* credential = "secret") {
  nodeSpec s;
  s.protocol = protocol;
  s.server = server;
  s.port = port;
  s.credential = credential;
  return s;
}

struct BuildCase {
  const char* name;
  std::function<nodeSpec()> spec;
  const char* error;  // nullptr: success
  const char* engine = "";
  const char* outbound = "";
};

void check(const BuildCase& c) {
  SCOPED_TRACE(c.name);
  auto node = makeNode(c.spec());
  if (c.error != nullptr) {
    ASSERT_FALSE(node) << node->outbound.text();
    EXPECT_EQ(node.error().message, c.error);
    return;
  }
  ASSERT_OK(node);
  EXPECT_EQ(node->engine, c.engine);
  EXPECT_EQ(node->outbound.text(), c.outbound);
}

TEST(MakeNode, XrayOutbounds) {
  const BuildCase cases[] = {
      {"vless_minimal", [] { return base("vless"); }, nullptr, "xray",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[{"encryption":"none",)"
       R"("id":"secret"}]}]},"streamSettings":{"network":"raw"}})"},
      {"vless_reality_defaults",
       [] {
         auto s = base("vless", "1.2.3.4");
         s.flow = "xtls-rprx-vision";
         s.security = "reality";
         s.publicKey = "PK";
         s.encryption = "mlkem";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"encryption":"mlkem",)"
       R"("flow":"xtls-rprx-vision","id":"secret"}]}]},"streamSettings":{"network":"raw","realitySettings":)"
       R"({"fingerprint":"chrome","publicKey":"PK","serverName":"","shortId":""},"security":"reality"}})"},
      {"vmess_ws_tls_alpn",
       [] {
         auto s = base("vmess", "v.example", 8443);
         s.network = "ws";
         s.host = "cdn.example";
         s.security = "tls";
         s.alpn = "h2,http/1.1";
         s.alterID = 4;
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":8443,"users":[{"alterId":4,)"
       R"("id":"secret","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":)"
       R"({"allowInsecure":false,"alpn":["h2","http/1.1"],"serverName":"v.example"},"wsSettings":{"headers":)"
       R"({"Host":"cdn.example"},"path":"/"}}})"},
      {"trojan_grpc_path_fallback_insecure_fp",
       [] {
         auto s = base("trojan", "t.example");
         s.network = "grpc";
         s.path = "svc";
         s.security = "tls";
         s.sni = "s.example";
         s.clientFingerprint = "firefox";
         s.insecure = true;
         s.alpn = "h2,,x";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"secret","port":443}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc","security":"tls","tlsSettings":)"
       R"({"allowInsecure":true,"alpn":["h2","","x"],"fingerprint":"firefox","serverName":"s.example"}}})"},
      {"grpc_service_name_wins",
       [] {
         auto s = base("trojan", "t.example");
         s.network = "grpc";
         s.path = "p";
         s.serviceName = "svc";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"secret","port":443}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc"}})"},
      {"shadowsocks_tcp_is_raw_none_is_plain",
       [] {
         auto s = base("shadowsocks", "ss.example", 8388);
         s.method = "aes-256-gcm";
         s.network = "tcp";
         s.security = "none";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example","method":"aes-256-gcm",)"
       R"("password":"secret","port":8388}]},"streamSettings":{"network":"raw"}})"},
      {"socks_without_credentials", [] { return base("socks", "127.0.0.1", 1080, ""); }, nullptr, "xray",
       R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]},)"
       R"("streamSettings":{"network":"raw"}})"},
      {"socks_user_with_empty_password",
       [] {
         auto s = base("socks", "127.0.0.1", 1080, "");
         s.user = "bob";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"pass":"",)"
       R"("user":"bob"}]}]},"streamSettings":{"network":"raw"}})"},
      {"http_password_without_user_is_dropped", [] { return base("http", "p.example", 8080, "orphan"); },
       nullptr, "xray",
       R"({"protocol":"http","settings":{"servers":[{"address":"p.example","port":8080}]},)"
       R"("streamSettings":{"network":"raw"}})"},
      {"xhttp_host_present_when_empty",
       [] {
         auto s = base("vless");
         s.network = "xhttp";
         s.path = "/x";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[{"encryption":"none",)"
       R"("id":"secret"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"host":"","mode":"auto",)"
       R"("path":"/x"}}})"},
      {"httpupgrade_defaults",
       [] {
         auto s = base("vless");
         s.network = "httpupgrade";
         s.host = "h";
         return s;
       },
       nullptr, "xray",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[{"encryption":"none",)"
       R"("id":"secret"}]}]},"streamSettings":{"httpupgradeSettings":{"host":"h","path":"/"},)"
       R"("network":"httpupgrade"}})"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MakeNode, SingBoxOutbounds) {
  const BuildCase cases[] = {
      {"hysteria2_obfs",
       [] {
         auto s = base("hysteria2", "h.example");
         s.extra["obfs"] = "salamander";
         s.extra["obfs_password"] = "op";
         s.network = "ws";  // not used by sing-box protocols
         s.path = "/ignored";
         return s;
       },
       nullptr, "sing-box",
       R"({"obfs":{"password":"op","type":"salamander"},"password":"secret","server":"h.example","server_port":443,)"
       R"("tls":{"enabled":true,"insecure":false,"server_name":"h.example"},"type":"hysteria2"})"},
      {"hysteria2_empty_obfs_with_password",
       [] {
         auto s = base("hysteria2", "h.example");
         s.extra["obfs"] = "";
         s.extra["obfs_password"] = "op";
         return s;
       },
       nullptr, "sing-box",
       R"({"password":"secret","server":"h.example","server_port":443,"tls":{"enabled":true,"insecure":false,)"
       R"("server_name":"h.example"},"type":"hysteria2"})"},
      {"tuic_options_only_when_set",
       [] {
         auto s = base("tuic", "t.example");
         s.user = "UUID";
         s.sni = "s.example";
         s.alpn = "h3";
         s.insecure = true;
         s.extra["congestion_control"] = "bbr";
         s.extra["udp_relay_mode"] = "";
         return s;
       },
       nullptr, "sing-box",
       R"({"congestion_control":"bbr","password":"secret","server":"t.example","server_port":443,"tls":{"alpn":)"
       R"(["h3"],"enabled":true,"insecure":true,"server_name":"s.example"},"type":"tuic","uuid":"UUID"})"},
      {"anytls_tls_even_with_security_none",
       [] {
         auto s = base("anytls", "a.example");
         s.security = "none";
         s.publicKey = "ignored";
         return s;
       },
       nullptr, "sing-box",
       R"({"password":"secret","server":"a.example","server_port":443,"tls":{"enabled":true,"insecure":false,)"
       R"("server_name":"a.example"},"type":"anytls"})"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MakeNode, RejectionsInOrder) {
  const char* kBadServer = "服务器地址或端口无效";
  const BuildCase cases[] = {
      {"port_zero", [] { return base("vless", "h", 0); }, kBadServer},
      {"port_65536", [] { return base("vless", "h", 65536); }, kBadServer},
      {"negative_port", [] { return base("vless", "h", -443); }, kBadServer},
      {"empty_server", [] { return base("vless", ""); }, kBadServer},
      {"server_checked_before_credential", [] { return base("vless", "", 443, ""); }, kBadServer},
      {"vless_without_credential", [] { return base("vless", "h", 443, ""); }, "节点认证信息为空"},
      {"hysteria2_without_password", [] { return base("hysteria2", "h", 443, ""); }, "节点认证信息为空"},
      {"tuic_without_uuid", [] { return base("tuic", "h"); }, "TUIC UUID 缺失"},
      {"unknown_protocol", [] { return base("wireguard", "h"); }, "当前节点协议尚未支持"},
      {"protocol_checked_before_network",
       [] {
         auto s = base("wireguard", "h");
         s.network = "kcp";
         return s;
       },
       "当前节点协议尚未支持"},
      {"network_h2",
       [] {
         auto s = base("vless", "h");
         s.network = "h2";
         s.security = "bogus";
         return s;
       },
       "第一版尚未支持传输方式 h2"},
      {"network_upper_case_tcp",
       [] {
         auto s = base("vless", "h");
         s.network = "TCP";
         return s;
       },
       "第一版尚未支持传输方式 TCP"},
      {"reality_without_key",
       [] {
         auto s = base("vless", "h");
         s.security = "reality";
         return s;
       },
       "REALITY 公钥缺失"},
      {"security_upper_case",
       [] {
         auto s = base("vless", "h");
         s.security = "TLS";
         return s;
       },
       "不支持安全传输方式 TLS"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MakeNode, PortBoundsAccepted) {
  for (int64_t port : {1, 65535}) {
    SCOPED_TRACE(port);
    auto node = makeNode(base("trojan", "t", port));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->outbound.json()["settings"]["servers"][0]["port"], port);
  }
}

TEST(MakeNode, NodeFieldsAndDerivedName) {
  auto node = makeNode(base("trojan", "203.0.113.5"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "trojan · 203.0.113.5");
  EXPECT_EQ(node->protocol, "trojan");
  EXPECT_EQ(node->server, "203.0.113.5");
  EXPECT_EQ(node->engine, "xray");
  EXPECT_EQ(node->route, "proxy");
  EXPECT_EQ(node->port, 0);
  EXPECT_FALSE(node->enabled);
  EXPECT_TRUE(node->id.empty());
  EXPECT_TRUE(node->source.empty());
  EXPECT_FALSE(node->outbound.json().contains("tag"));

  auto named = base("trojan", "203.0.113.5");
  named.name = "mine";
  EXPECT_EQ(makeNode(named)->name, "mine");
}

TEST(MakeNode, HysteriaObfsKeepsGivenValues) {
  // The obfs object carries the extras as given; a missing password is null.
  auto s = base("hysteria2", "h");
  s.extra["obfs"] = "salamander";
  auto node = makeNode(s);
  ASSERT_TRUE(node);
  EXPECT_EQ(canonicalJSON(node->outbound.json()["obfs"]), R"({"password":null,"type":"salamander"})");
}

}  // namespace
}  // namespace nodeharbor
