// Outbounds written straight as text and links proven without trees: a table
// of links of every protocol with unusual values (unicode, escapes, markup,
// big and fractional numbers, empty fields), and stored outbounds a reader
// meets only in a hand-edited settings file. The expected texts are what
// the tree-built outbounds and the tree-read exports gave.
#include <gtest/gtest.h>

#include <string>

#include "nodes/links.h"
#include "share_links.h"
#include "status.h"

namespace nodeharbor {
namespace {

constexpr const char* kRefused = "此节点含有无法完整导出的配置，暂不能生成分享链接";

// The canonical form of the value the text holds: what the tree wrote.
std::string canonicalOf(const std::string& text) {
  auto tree = parseJSON(text);
  return tree ? canonicalJSON(*tree) : "not JSON: " + text;
}

std::string exported(const Node& node) {
  auto link = shareLink(node);
  return link ? *link : link.error().message;
}

TEST(OutboundText, LinksOfEveryProtocol) {
  struct Case {
    const char* name;
    std::string link;
    const char* outbound;  // nullptr: refused with error
    const char* error;
    const char* exported;  // the link shareLink writes, or kRefused
  };
  const Case cases[] = {
      {"vless_ws_tls_unicode_escapes",
       R"x(vless://u%22q%5C@node.example:443?encryption=none&type=ws&path=%2F%E8%B7%AF%E5%BE%84%3Fed%)x"
       R"x(3D2048&host=%E4%BE%8B.example&security=tls&sni=s.example&fp=chrome&alpn=h2%2Chttp%2F1.1#%E)x"
       R"x(9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"node.example","port":443,"users":[{"e)x"
       R"x(ncryption":"none","id":"u\"q\\"}]}]},"streamSettings":{"network":"ws","security":"tls","tl)x"
       R"x(sSettings":{"allowInsecure":false,"alpn":["h2","http/1.1"],"fingerprint":"chrome","serverN)x"
       R"x(ame":"s.example"},"wsSettings":{"headers":{"Host":"例.example"},"path":"/路径?ed=2048"}}})x",
       nullptr,
       R"x(vless://u%22q%5C@node.example:443?alpn=h2%2Chttp%2F1.1&encryption=none&fp=chrome&host=%E4%)x"
       R"x(BE%8B.example&path=%2F%E8%B7%AF%E5%BE%84%3Fed%3D2048&security=tls&sni=s.example&type=ws#%E)x"
       R"x(9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0)x"},
      {"vless_markup_and_controls",
       R"x(vless://id@h.example:1?type=ws&security=tls&path=%3Cscript%3E%26&host=a%3Eb#%01ctl%E2%80%A)x"
       R"x(8sep)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":1,"users":[{"encryp)x"
       R"x(tion":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings)x"
       R"x(":{"allowInsecure":false,"serverName":"h.example"},"wsSettings":{"headers":{"Host":"a\u003)x"
       R"x(eb"},"path":"\u003cscript\u003e\u0026"}}})x",
       nullptr,
       R"x(vless://id@h.example:1?encryption=none&host=a%3Eb&path=%3Cscript%3E%26&security=tls&sni=h.)x"
       R"x(example&type=ws#%01ctl%E2%80%A8sep)x"},
      {"vless_ws_max_port", R"x(vless://id@h.example:65535?type=ws#ws-no-host)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":65535,"users":[{"en)x"
       R"x(cryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/"})x"
       R"x(}})x",
       nullptr, R"x(vless://id@h.example:65535?encryption=none&path=%2F&type=ws#ws-no-host)x"},
      {"vless_reality_empty_fields",
       R"x(vless://id@h.example:443?type=tcp&security=reality&pbk=PK&sid=&fp=&sni=#reality-empty)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"raw","realitySettings":{"finger)x"
       R"x(print":"chrome","publicKey":"PK","serverName":"","shortId":""},"security":"reality"}})x",
       nullptr,
       R"x(vless://id@h.example:443?encryption=none&fp=chrome&pbk=PK&security=reality&type=tcp#realit)x"
       R"x(y-empty)x"},
      {"vless_reality_full",
       R"x(vless://id@h.example:443?type=raw&security=reality&pbk=PK&sid=ab&fp=firefox&sni=www.e.com&)x"
       R"x(flow=xtls-rprx-vision&encryption=mlkem768#r2)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"mlkem768","flow":"xtls-rprx-vision","id":"id"}]}]},"streamSettings":{"network":"r)x"
       R"x(aw","realitySettings":{"fingerprint":"firefox","publicKey":"PK","serverName":"www.e.com",")x"
       R"x(shortId":"ab"},"security":"reality"}})x",
       nullptr,
       R"x(vless://id@h.example:443?encryption=mlkem768&flow=xtls-rprx-vision&fp=firefox&pbk=PK&secur)x"
       R"x(ity=reality&sid=ab&sni=www.e.com&type=tcp#r2)x"},
      {"vless_xhttp_empty", R"x(vless://id@h.example:443?type=xhttp&path=&host=#xhttp-empty)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"host":)x"
       R"x("","mode":"auto","path":"/"}}})x",
       nullptr, R"x(vless://id@h.example:443?encryption=none&path=%2F&type=xhttp#xhttp-empty)x"},
      {"vless_xhttp_tls_insecure",
       R"x(vless://id@h.example:443?type=xhttp&path=%2Fx&host=h%20x&security=tls&allowInsecure=1#xhtt)x"
       R"x(p-tls)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSet)x"
       R"x(tings":{"allowInsecure":true,"serverName":"h.example"},"xhttpSettings":{"host":"h x","mode)x"
       R"x(":"auto","path":"/x"}}})x",
       nullptr,
       R"x(vless://id@h.example:443?allowInsecure=1&encryption=none&host=h+x&insecure=1&path=%2Fx&sec)x"
       R"x(urity=tls&sni=h.example&type=xhttp#xhttp-tls)x"},
      {"vless_httpupgrade",
       R"x(vless://id@h.example:443?type=httpupgrade&path=%2Fu&host=hh&security=none#hu)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"httpupgradeSettings":{"host":"hh","path":)x"
       R"x("/u"},"network":"httpupgrade"}})x",
       nullptr, R"x(vless://id@h.example:443?encryption=none&host=hh&path=%2Fu&type=httpupgrade#hu)x"},
      {"vless_httpupgrade_empty", R"x(vless://id@h.example:443?type=httpupgrade#hu-empty)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"httpupgradeSettings":{"host":"","path":"/)x"
       R"x("},"network":"httpupgrade"}})x",
       nullptr, R"x(vless://id@h.example:443?encryption=none&path=%2F&type=httpupgrade#hu-empty)x"},
      {"vless_grpc_pins",
       R"x(vless://id@h.example:443?type=grpc&serviceName=svc%E6%9C%8D&security=tls&pcs=AB%3ACD%3Aef%)x"
       R"x(2C01%2002&vcn=name.example#grpc-pin)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"grpcSettings":{"serviceName":"svc服"},"net)x"
       R"x(work":"grpc","security":"tls","tlsSettings":{"pinnedPeerCertSha256":"abcdef,0102","serverN)x"
       R"x(ame":"h.example","verifyPeerCertByName":"name.example"}}})x",
       nullptr,
       R"x(vless://id@h.example:443?encryption=none&pcs=abcdef%2C0102&security=tls&serviceName=svc%E6)x"
       R"x(%9C%8D&sni=h.example&type=grpc&vcn=name.example#grpc-pin)x"},
      {"vless_grpc_path_empty_alpn_pieces",
       R"x(vless://id@h.example:443?type=grpc&path=p%2Fq&security=tls&pcs=&allowInsecure=1&alpn=%2C%2)x"
       R"x(Ch3%2C#grpc-path)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"grpcSettings":{"serviceName":"p/q"},"netw)x"
       R"x(ork":"grpc","security":"tls","tlsSettings":{"allowInsecure":true,"alpn":["","","h3",""],"s)x"
       R"x(erverName":"h.example"}}})x",
       nullptr,
       R"x(vless://id@h.example:443?allowInsecure=1&alpn=%2C%2Ch3%2C&encryption=none&insecure=1&secur)x"
       R"x(ity=tls&serviceName=p%2Fq&sni=h.example&type=grpc#grpc-path)x"},
      {"vless_grpc_empty", R"x(vless://id@h.example:443?type=grpc#grpc-empty)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"grpcSettings":{"serviceName":""},"network)x"
       R"x(":"grpc"}})x",
       nullptr, R"x(vless://id@h.example:443?encryption=none&type=grpc#grpc-empty)x"},
      {"vless_unknown_transport", R"x(vless://id@h.example:443?type=kcp#bad-net)x", nullptr,
       R"x(第一版尚未支持传输方式 kcp)x", nullptr},
      {"vless_unknown_security", R"x(vless://id@h.example:443?security=xtls#bad-sec)x", nullptr,
       R"x(不支持安全传输方式 xtls)x", nullptr},
      {"vless_reality_without_key", R"x(vless://id@h.example:443?security=reality#no-pbk)x", nullptr,
       R"x(REALITY 公钥缺失)x", nullptr},
      {"vless_port_zero", R"x(vless://id@h.example:0#bad-port)x", nullptr, R"x(服务器地址或端口无效)x",
       nullptr},
      {"vless_no_credential", R"x(vless://@h.example:443#no-cred)x", nullptr, R"x(节点认证信息为空)x",
       nullptr},
      {"vless_ipv6", R"x(vless://id@[2001:db8::1]:443?security=tls#v6)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443,"users":[{"en)x"
       R"x(cryption":"none","id":"id"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSet)x"
       R"x(tings":{"allowInsecure":false,"serverName":"2001:db8::1"}}})x",
       nullptr,
       R"x(vless://id@[2001:db8::1]:443?encryption=none&security=tls&sni=2001%3Adb8%3A%3A1&type=tcp#v)x"
       R"x(6)x"},
      {"vless_empty_name", R"x(vless://id@h.example:443?security=none&type=#)x",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(vless://id@h.example:443?encryption=none&type=tcp#vless%20%C2%B7%20h.example)x"},
      {"trojan_peer", R"x(trojan://p%40ss@t.example:443?peer=peer.example&alpn=h2#t1)x",
       R"x({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"p@ss","port)x"
       R"x(":443}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure")x"
       R"x(:false,"alpn":["h2"],"serverName":"peer.example"}}})x",
       nullptr, R"x(trojan://p%40ss@t.example:443?alpn=h2&security=tls&sni=peer.example&type=tcp#t1)x"},
      {"trojan_pin_insecure",
       R"x(trojan://pw@t.example:443?security=tls&pcs=aa:bb&insecure=1&fp=safari&vcn=v#t-pin-insecure)x",
       R"x({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"pw","port":)x"
       R"x(443}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"fingerprint":"sa)x"
       R"x(fari","pinnedPeerCertSha256":"aabb","serverName":"t.example","verifyPeerCertByName":"v"}}})x",
       nullptr,
       R"x(trojan://pw@t.example:443?fp=safari&pcs=aabb&security=tls&sni=t.example&type=tcp&vcn=v#t-p)x"
       R"x(in-insecure)x"},
      {"trojan_plain_ws", R"x(trojan://pw@t.example:443?security=none&type=ws&host=h#t-plain)x",
       R"x({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"pw","port":)x"
       R"x(443}]},"streamSettings":{"network":"ws","wsSettings":{"headers":{"Host":"h"},"path":"/"}}})x",
       nullptr, R"x(trojan://pw@t.example:443?host=h&path=%2F&security=none&type=ws#t-plain)x"},
      {"socks_anonymous", R"x(socks5://127.0.0.1:1080#socks-anon)x",
       R"x({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]},"streamSe)x"
       R"x(ttings":{"network":"raw"}})x",
       nullptr, R"x(socks://127.0.0.1:1080?type=tcp#socks-anon)x"},
      {"socks_user_quote", R"x(socks://u:p%22@127.0.0.1:1080#socks-user)x",
       R"x({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"p)x"
       R"x(ass":"p\"","user":"u"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(socks://u:p%22@127.0.0.1:1080?type=tcp#socks-user)x"},
      {"socks_base64_user", R"x(socks5://dTpw@127.0.0.1:1080#socks-b64)x",
       R"x({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"p)x"
       R"x(ass":"p","user":"u"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(socks://u:p@127.0.0.1:1080?type=tcp#socks-b64)x"},
      {"socks_bare_user", R"x(socks5://plainuser@127.0.0.1:1080#socks-bare)x",
       R"x({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"p)x"
       R"x(ass":"","user":"plainuser"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(socks://plainuser:@127.0.0.1:1080?type=tcp#socks-bare)x"},
      {"http_user", R"x(http://u:p@proxy.example:8080#http)x",
       R"x({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":8080,"users":[)x"
       R"x({"pass":"p","user":"u"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(http://u:p@proxy.example:8080?type=tcp#http)x"},
      {"http_default_port", R"x(http://proxy.example#http-defport)x",
       R"x({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":80}]},"streamS)x"
       R"x(ettings":{"network":"raw"}})x",
       nullptr, R"x(http://proxy.example:80?type=tcp#http-defport)x"},
      {"https_user", R"x(https://u:p@proxy.example?security=none&sni=s#https)x",
       R"x({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":443,"users":[{)x"
       R"x("pass":"p","user":"u"}]}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings)x"
       R"x(":{"allowInsecure":false,"serverName":"s"}}})x",
       nullptr, R"x(https://u:p@proxy.example:443?security=tls&sni=s&type=tcp#https)x"},
      {"https_alpn", R"x(https://proxy.example:8443?alpn=h2&fp=chrome#https2)x",
       R"x({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":8443}]},"strea)x"
       R"x(mSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":false,"alpn":[)x"
       R"x("h2"],"fingerprint":"chrome","serverName":"proxy.example"}}})x",
       nullptr,
       R"x(https://proxy.example:8443?alpn=h2&fp=chrome&security=tls&sni=proxy.example&type=tcp#https)x"
       R"x(2)x"},
      {"hysteria2_obfs",
       R"x(hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=op%2Bx+y&insecure=1&alpn=h3#H)x",
       R"x({"obfs":{"password":"op+x y","type":"salamander"},"password":"pw","server":"h.example","se)x"
       R"x(rver_port":8443,"tls":{"alpn":["h3"],"enabled":true,"insecure":true,"server_name":"h.examp)x"
       R"x(le"},"type":"hysteria2"})x",
       nullptr,
       R"x(hysteria2://pw@h.example:8443?allowInsecure=1&alpn=h3&insecure=1&obfs=salamander&obfs-pass)x"
       R"x(word=op%2Bx+y&sni=h.example#H)x"},
      {"hysteria2_obfs_no_password", R"x(hysteria2://pw@h.example:8443?obfs=salamander#H-nopass)x",
       R"x({"obfs":{"password":"","type":"salamander"},"password":"pw","server":"h.example","server_p)x"
       R"x(ort":8443,"tls":{"enabled":true,"insecure":false,"server_name":"h.example"},"type":"hyster)x"
       R"x(ia2"})x",
       nullptr, R"x(hysteria2://pw@h.example:8443?obfs=salamander&sni=h.example#H-nopass)x"},
      {"hy2_unicode_sni", R"x(hy2://pw@h.example:8443?sni=s%E4%BE%8B&alpn=h3%2Ch2#hy2)x",
       R"x({"password":"pw","server":"h.example","server_port":8443,"tls":{"alpn":["h3","h2"],"enable)x"
       R"x(d":true,"insecure":false,"server_name":"s例"},"type":"hysteria2"})x",
       nullptr, R"x(hysteria2://pw@h.example:8443?alpn=h3%2Ch2&sni=s%E4%BE%8B#hy2)x"},
      {"hysteria2_password_only", R"x(hysteria2://pw@h.example:8443?obfs-password=x#H-passonly)x",
       R"x({"password":"pw","server":"h.example","server_port":8443,"tls":{"enabled":true,"insecure":)x"
       R"x(false,"server_name":"h.example"},"type":"hysteria2"})x",
       nullptr, R"x(hysteria2://pw@h.example:8443?sni=h.example#H-passonly)x"},
      {"tuic_full",
       R"x(tuic://UUID:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3#TU)x",
       R"x({"congestion_control":"bbr","password":"pw","server":"t.example","server_port":443,"tls":{)x"
       R"x("alpn":["h3"],"enabled":true,"insecure":false,"server_name":"t.example"},"type":"tuic","ud)x"
       R"x(p_relay_mode":"native","uuid":"UUID"})x",
       nullptr,
       R"x(tuic://UUID:pw@t.example:443?alpn=h3&congestion_control=bbr&sni=t.example&udp_relay_mode=n)x"
       R"x(ative#TU)x"},
      {"tuic_plain", R"x(tuic://UUID:pw@t.example:443#TU-plain)x",
       R"x({"password":"pw","server":"t.example","server_port":443,"tls":{"enabled":true,"insecure":f)x"
       R"x(alse,"server_name":"t.example"},"type":"tuic","uuid":"UUID"})x",
       nullptr, R"x(tuic://UUID:pw@t.example:443?sni=t.example#TU-plain)x"},
      {"tuic_no_uuid", R"x(tuic://pw@t.example:443#TU-nouser)x", nullptr, R"x(TUIC UUID 缺失)x", nullptr},
      {"tuic_no_password", R"x(tuic://UUID:@t.example:443#TU-nopass)x", nullptr, R"x(节点认证信息为空)x",
       nullptr},
      {"anytls_alpn", R"x(anytls://pw@a.example:443?sni=s.example&alpn=h2&insecure=1)x",
       R"x({"password":"pw","server":"a.example","server_port":443,"tls":{"alpn":["h2"],"enabled":tru)x"
       R"x(e,"insecure":true,"server_name":"s.example"},"type":"anytls"})x",
       nullptr,
       R"x(anytls://pw@a.example:443?allowInsecure=1&alpn=h2&insecure=1&sni=s.example#anytls%20%C2%B7)x"
       R"x(%20a.example)x"},
      {"anytls_bare", R"x(anytls://pw@a.example:443)x",
       R"x({"password":"pw","server":"a.example","server_port":443,"tls":{"enabled":true,"insecure":f)x"
       R"x(alse,"server_name":"a.example"},"type":"anytls"})x",
       nullptr, R"x(anytls://pw@a.example:443?sni=a.example#anytls%20%C2%B7%20a.example)x"},
      {"ss_base64_user", R"x(ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#My%20Node)x",
       R"x({"protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example","method":"aes-256)x"
       R"x(-gcm","password":"pass","port":8388}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388#My%20Node)x"},
      {"ss_plain_quote_backslash", R"x(ss://chacha20-ietf-poly1305:p%40ss%22%5C@[::1]:443#a+b)x",
       R"x({"protocol":"shadowsocks","settings":{"servers":[{"address":"::1","method":"chacha20-ietf-)x"
       R"x(poly1305","password":"p@ss\"\\","port":443}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzIlw@[::1]:443#a+b)x"},
      {"ss_legacy", R"x(ss://YWVzLTEyOC1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#legacy)x",
       R"x({"protocol":"shadowsocks","settings":{"servers":[{"address":"1.2.3.4","method":"aes-128-gc)x"
       R"x(m","password":"secret","port":8388}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(ss://YWVzLTEyOC1nY206c2VjcmV0@1.2.3.4:8388#legacy)x"},
      {"ss_2022_separator_name", R"x(ss://2022-blake3-aes-128-gcm:a%2Bb%3D@s.example:1#%E2%80%A9)x",
       R"x({"protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","method":"2022-bla)x"
       R"x(ke3-aes-128-gcm","password":"a+b=","port":1}]},"streamSettings":{"network":"raw"}})x",
       nullptr, R"x(ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206YStiPQ@s.example:1#%E2%80%A9)x"},
      {"unsupported_scheme", R"x(wireguard://x@h:1#unsupported)x", nullptr,
       R"x(暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS)x",
       nullptr},
      {"vmess_escapes_in_json",
       test::vmessLink(
           R"x({"v": "2", "ps": "名 \"q\\", "add": "v.example", "port": 443, "id": "u", "aid": "0", "net":)x"
           R"x( "ws", "host": "h<&>", "path": "/p?ed=2048", "tls": "tls", "sni": "s", "alpn": "h2,http/1.)x"
           R"x(1", "allowInsecure": true})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"u","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls",")x"
       R"x(tlsSettings":{"allowInsecure":true,"alpn":["h2","http/1.1"],"serverName":"s"},"wsSettings")x"
       R"x(:{"headers":{"Host":"h\u003c\u0026\u003e"},"path":"/p?ed=2048"}}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxsb3dJbnNlY3VyZSI6dHJ1ZSwiYWxwbiI6ImgyLG)x"
       R"x(h0dHAvMS4xIiwiZnAiOiIiLCJob3N0IjoiaFx1MDAzY1x1MDAyNlx1MDAzZSIsImlkIjoidSIsIm5ldCI6IndzIiwi)x"
       R"x(cGF0aCI6Ii9wP2VkPTIwNDgiLCJwb3J0IjoiNDQzIiwicHMiOiLlkI1cdTIwMjhcInFcXCIsInNjeSI6ImF1dG8iLC)x"
       R"x(JzbmkiOiJzIiwidGxzIjoidGxzIiwidHlwZSI6Im5vbmUiLCJ2IjoiMiJ9)x"},
      {"vmess_big_aid_grpc",
       test::vmessLink(
           R"x({"add": "v.example", "port": "443", "id": "u", "aid": 99999999999, "net": "grpc", "path": )x"
           R"x("svc"})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"u","security":"auto"}]}]},"streamSettings":{"grpcSettings":{"serviceName":"sv)x"
       R"x(c"},"network":"grpc"}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxwbiI6IiIsImZwIjoiIiwiaG9zdCI6IiIsImlkIj)x"
       R"x(oidSIsIm5ldCI6ImdycGMiLCJwYXRoIjoic3ZjIiwicG9ydCI6IjQ0MyIsInBzIjoidm1lc3Mgwrcgdi5leGFtcGxl)x"
       R"x(Iiwic2N5IjoiYXV0byIsInNuaSI6IiIsInRscyI6IiIsInR5cGUiOiJub25lIiwidiI6IjIifQ==)x"},
      {"vmess_float_port_fraction_aid",
       test::vmessLink(
           R"x({"add": "v.example", "port": 443.0, "id": "u", "aid": 1.5, "scy": "zero", "net": "tcp", "t)x"
           R"x(ls": "", "fp": "ios"})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"u","security":"zero"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxwbiI6IiIsImZwIjoiIiwiaG9zdCI6IiIsImlkIj)x"
       R"x(oidSIsIm5ldCI6InRjcCIsInBhdGgiOiIiLCJwb3J0IjoiNDQzIiwicHMiOiJ2bWVzcyDCtyB2LmV4YW1wbGUiLCJz)x"
       R"x(Y3kiOiJ6ZXJvIiwic25pIjoiIiwidGxzIjoiIiwidHlwZSI6Im5vbmUiLCJ2IjoiMiJ9)x"},
      {"vmess_xhttp_negative_aid",
       test::vmessLink(
           R"x({"add": "v.example", "port": 1000.0, "id": "u", "aid": "-3", "net": "xhttp", "path": "", ")x"
           R"x(host": ""})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":1000,"users":[{"alt)x"
       R"x(erId":-3,"id":"u","security":"auto"}]}]},"streamSettings":{"network":"xhttp","xhttpSetting)x"
       R"x(s":{"host":"","mode":"auto","path":"/"}}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiItMyIsImFscG4iOiIiLCJmcCI6IiIsImhvc3QiOiIiLCJpZC)x"
       R"x(I6InUiLCJuZXQiOiJ4aHR0cCIsInBhdGgiOiIvIiwicG9ydCI6IjEwMDAiLCJwcyI6InZtZXNzIMK3IHYuZXhhbXBs)x"
       R"x(ZSIsInNjeSI6ImF1dG8iLCJzbmkiOiIiLCJ0bHMiOiIiLCJ0eXBlIjoibm9uZSIsInYiOiIyIn0=)x"},
      {"vmess_huge_number_id",
       test::vmessLink(
           R"x({"add": "v.example", "port": 443, "id": 123456789012345678901234567890, "net": "httpupgrad)x"
           R"x(e"})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"1.2345678901234568e+29","security":"auto"}]}]},"streamSettings":{"httpupgrade)x"
       R"x(Settings":{"host":"","path":"/"},"network":"httpupgrade"}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxwbiI6IiIsImZwIjoiIiwiaG9zdCI6IiIsImlkIj)x"
       R"x(oiMS4yMzQ1Njc4OTAxMjM0NTY4ZSsyOSIsIm5ldCI6Imh0dHB1cGdyYWRlIiwicGF0aCI6Ii8iLCJwb3J0IjoiNDQz)x"
       R"x(IiwicHMiOiJ2bWVzcyDCtyB2LmV4YW1wbGUiLCJzY3kiOiJhdXRvIiwic25pIjoiIiwidGxzIjoiIiwidHlwZSI6Im)x"
       R"x(5vbmUiLCJ2IjoiMiJ9)x"},
      {"vmess_pin_insecure_text",
       test::vmessLink(
           R"x({"add": "v.example", "port": 443, "id": "u", "tls": "tls", "pcs": "AA:BB", "vcn": "x", "al)x"
           R"x(lowInsecure": "TRUE"})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw","security":"tls",)x"
       R"x("tlsSettings":{"pinnedPeerCertSha256":"aabb","serverName":"v.example","verifyPeerCertByNam)x"
       R"x(e":"x"}}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxwbiI6IiIsImZwIjoiIiwiaG9zdCI6IiIsImlkIj)x"
       R"x(oidSIsIm5ldCI6InRjcCIsInBhdGgiOiIiLCJwY3MiOiJhYWJiIiwicG9ydCI6IjQ0MyIsInBzIjoidm1lc3Mgwrcg)x"
       R"x(di5leGFtcGxlIiwic2N5IjoiYXV0byIsInNuaSI6InYuZXhhbXBsZSIsInRscyI6InRscyIsInR5cGUiOiJub25lIi)x"
       R"x(widiI6IjIiLCJ2Y24iOiJ4In0=)x"},
      {"vmess_reality",
       test::vmessLink(R"x({"add": "v.example", "port": 443, "id": "u", "tls": "reality"})x"), nullptr,
       R"x(REALITY 公钥缺失)x", nullptr},
      {"vmess_number_id_list_alpn",
       test::vmessLink(R"x({"add": "v.example", "port": 443, "id": 1e+21, "ps": "", "alpn": ["h2", "h3"]})x"),
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":0,"id":"1e+21","security":"auto"}]}]},"streamSettings":{"network":"raw"}})x",
       nullptr,
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiIwIiwiYWxwbiI6IiIsImZwIjoiIiwiaG9zdCI6IiIsImlkIj)x"
       R"x(oiMWUrMjEiLCJuZXQiOiJ0Y3AiLCJwYXRoIjoiIiwicG9ydCI6IjQ0MyIsInBzIjoidm1lc3Mgwrcgdi5leGFtcGxl)x"
       R"x(Iiwic2N5IjoiYXV0byIsInNuaSI6IiIsInRscyI6IiIsInR5cGUiOiJub25lIiwidiI6IjIifQ==)x"},
      {"vmess_h2", test::vmessLink(R"x({"add": "v.example", "port": 443, "id": "u", "net": "h2"})x"), nullptr,
       R"x(第一版尚未支持传输方式 h2)x", nullptr},
      {"vmess_no_server", test::vmessLink(R"x({"add": "", "port": 443, "id": "u"})x"), nullptr,
       R"x(服务器地址或端口无效)x", nullptr},
      {"vmess_port_out_of_range", test::vmessLink(R"x({"add": "v.example", "port": 70000, "id": "u"})x"),
       nullptr, R"x(服务器地址或端口无效)x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = parseLink(c.link);
    if (c.outbound == nullptr) {
      ASSERT_FALSE(node) << node->outbound.text();
      EXPECT_EQ(node.error().message, c.error);
      continue;
    }
    ASSERT_OK(node);
    EXPECT_EQ(node->outbound.text(), c.outbound);
    EXPECT_EQ(canonicalOf(node->outbound.text()), node->outbound.text());
    EXPECT_EQ(exported(*node), c.exported);
  }
}

// Stored outbounds the quick reader of an export leaves to the tree (escapes,
// numbers, nulls, lists of other things, deep nesting) or that no record
// rebuilds: each is exported or refused exactly as the tree reader decided.
TEST(OutboundText, StoredOutboundsExportAsBefore) {
  struct Case {
    const char* name;
    const char* engine;
    const char* protocol;
    std::string outbound;
    const char* exported;
  };
  const Case cases[] = {
      {"plain", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":["h2","http/1.1"],"serverName":"s.example"},"wsSettings")x"
       R"x(:{"headers":{"Host":"h"},"path":"/ws"}}})x",
       R"x(vless://id@h.example:443?alpn=h2%2Chttp%2F1.1&encryption=none&host=h&path=%2Fws&security=t)x"
       R"x(ls&sni=s.example&type=ws#plain)x"},
      {"escaped path", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"headers")x"
       R"x(:{"Host":"h"},"path":"/a<b>&\"q\\"}}})x",
       R"x(vless://id@h.example:443?alpn=h2&encryption=none&host=h&path=%2Fa%3Cb%3E%26%22q%5C&securit)x"
       R"x(y=tls&sni=s.example&type=ws#escaped%20path)x"},
      {"unicode escapes", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"\u4f60\u597d"}]}]},"streamSettings":{"network":"ws","security":"tls",)x"
       R"x("tlsSettings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":)x"
       R"x({"headers":{"Host":"h"},"path":"/\u2028\ud83d\ude00"}}})x",
       R"x(vless://%E4%BD%A0%E5%A5%BD@h.example:443?alpn=h2&encryption=none&host=h&path=%2F%E2%80%A8%)x"
       R"x(F0%9F%98%80&security=tls&sni=s.example&type=ws#unicode%20escapes)x"},
      {"port as text", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":"443","users":[{"en)x"
       R"x(cryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSett)x"
       R"x(ings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"header)x"
       R"x(s":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"port 1e6", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":1000000,"users":[{")x"
       R"x(encryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSe)x"
       R"x(ttings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"head)x"
       R"x(ers":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"port fraction", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443.5,"users":[{"en)x"
       R"x(cryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSett)x"
       R"x(ings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"header)x"
       R"x(s":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"port float integral", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443.0,"users":[{"en)x"
       R"x(cryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSett)x"
       R"x(ings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"header)x"
       R"x(s":{"Host":"h"},"path":"/"}}})x",
       R"x(vless://id@h.example:443?alpn=h2&encryption=none&host=h&path=%2F&security=tls&sni=s.exampl)x"
       R"x(e&type=ws#port%20float%20integral)x"},
      {"number id", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":12345}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSetti)x"
       R"x(ngs":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"headers)x"
       R"x(":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"big number id", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":123456789012345678901234567890}]}]},"streamSettings":{"network":"ws",")x"
       R"x(security":"tls","tlsSettings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example)x"
       R"x("},"wsSettings":{"headers":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"null id", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":null}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"headers")x"
       R"x(:{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"number in alpn", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":[1,"h2"],"serverName":"s.example"},"wsSettings":{"header)x"
       R"x(s":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"nested alpn", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":[["h2"]],"serverName":"s.example"},"wsSettings":{"header)x"
       R"x(s":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"alpn text", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":"h2","serverName":"s.example"},"wsSettings":{"headers":{)x"
       R"x("Host":"h"},"path":"/"}}})x",
       kRefused},
      {"empty alpn list", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":[],"serverName":"s.example"},"wsSettings":{"headers":{"H)x"
       R"x(ost":"h"},"path":"/"}}})x",
       kRefused},
      {"object path", "xray", "vless",
       R"x({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"encr)x"
       R"x(yption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettin)x"
       R"x(gs":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},"wsSettings":{"headers")x"
       R"x(:{"Host":"h"},"path":{"a":[1,{"b":null}]}}}})x",
       kRefused},
      {"extra member", "xray", "vless",
       R"x({"mux":{"enabled":true},"protocol":"vless","settings":{"vnext":[{"address":"h.example","po)x"
       R"x(rt":443,"users":[{"encryption":"none","id":"id"}]}]},"streamSettings":{"network":"ws","sec)x"
       R"x(urity":"tls","tlsSettings":{"allowInsecure":false,"alpn":["h2"],"serverName":"s.example"},)x"
       R"x("wsSettings":{"headers":{"Host":"h"},"path":"/"}}})x",
       kRefused},
      {"no settings", "xray", "vless", R"x({"protocol":"vless"})x", kRefused},
      {"alterId big", "xray", "vmess",
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":99999999999,"id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw"}})x",
       kRefused},
      {"alterId negative", "xray", "vmess",
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":-3,"id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw"}})x",
       R"x(vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJhaWQiOiItMyIsImFscG4iOiIiLCJmcCI6IiIsImhvc3QiOiIiLCJpZC)x"
       R"x(I6InUiLCJuZXQiOiJ0Y3AiLCJwYXRoIjoiIiwicG9ydCI6IjQ0MyIsInBzIjoiYWx0ZXJJZCBuZWdhdGl2ZSIsInNj)x"
       R"x(eSI6ImF1dG8iLCJzbmkiOiIiLCJ0bHMiOiIiLCJ0eXBlIjoibm9uZSIsInYiOiIyIn0=)x"},
      {"alterId text", "xray", "vmess",
       R"x({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alte)x"
       R"x(rId":"7","id":"u","security":"auto"}]}]},"streamSettings":{"network":"raw"}})x",
       kRefused},
      {"insecure as text", "xray", "trojan",
       R"x({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"p","port":4)x"
       R"x(43}]},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"allowInsecure":"t)x"
       R"x(rue","serverName":"t.example"}}})x",
       kRefused},
      {"users not a list", "xray", "socks",
       R"x({"protocol":"socks","settings":{"servers":[{"address":"s.example","port":1080,"users":{"us)x"
       R"x(er":"u","pass":"p"}}]},"streamSettings":{"network":"raw"}})x",
       kRefused},
      {"servers empty", "xray", "shadowsocks",
       R"x({"protocol":"shadowsocks","settings":{"servers":[]},"streamSettings":{"network":"raw"}})x",
       kRefused},
      {"obfs null password", "sing-box", "hysteria2",
       R"x({"obfs":{"password":null,"type":"salamander"},"password":"pw","server":"h.example","server)x"
       R"x(_port":8443,"tls":{"enabled":true,"insecure":false,"server_name":"h.example"},"type":"hyst)x"
       R"x(eria2"})x",
       kRefused},
      {"obfs number type", "sing-box", "hysteria2",
       R"x({"obfs":{"password":"x","type":7},"password":"pw","server":"h.example","server_port":8443,)x"
       R"x("tls":{"enabled":true,"insecure":false,"server_name":"h.example"},"type":"hysteria2"})x",
       kRefused},
      {"obfs escaped password", "sing-box", "hysteria2",
       R"x({"obfs":{"password":"a\"b<","type":"salamander"},"password":"pw","server":"h.example","ser)x"
       R"x(ver_port":8443,"tls":{"enabled":true,"insecure":false,"server_name":"h.example"},"type":"h)x"
       R"x(ysteria2"})x",
       R"x(hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=a%22b%3C&sni=h.example#obfs%20)x"
       R"x(escaped%20password)x"},
      {"relay mode number", "sing-box", "tuic",
       R"x({"congestion_control":"bbr","password":"pw","server":"t.example","server_port":443,"tls":{)x"
       R"x("enabled":true,"insecure":false,"server_name":"t.example"},"type":"tuic","udp_relay_mode":)x"
       R"x(1,"uuid":"U"})x",
       kRefused},
      {"plain", "sing-box", "tuic",
       R"x({"congestion_control":"bbr","password":"pw","server":"t.example","server_port":443,"tls":{)x"
       R"x("enabled":true,"insecure":true,"server_name":"t.example","alpn":["h3"]},"type":"tuic","udp)x"
       R"x(_relay_mode":"native","uuid":"U"})x",
       R"x(tuic://U:pw@t.example:443?allowInsecure=1&alpn=h3&congestion_control=bbr&insecure=1&sni=t.)x"
       R"x(example&udp_relay_mode=native#plain)x"},
      {"port text", "sing-box", "anytls",
       R"x({"password":"pw","server":"a.example","server_port":"443","tls":{"enabled":true,"insecure")x"
       R"x(:false,"server_name":"a.example"},"type":"anytls"})x",
       kRefused},
      {"deep", "sing-box", "anytls",
       R"x({"password":"pw","server":"a.example","server_port":443,"tls":{"enabled":true,"insecure":f)x"
       R"x(alse,"server_name":"a.example"},"type":"anytls","x":)x" +
           std::string(kJsonDepthLimit - 1, '[') + std::string(kJsonDepthLimit - 1, ']') + "}",
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parseJSON(c.outbound);
    ASSERT_OK(tree);
    Node node;
    node.name = c.name;
    node.engine = c.engine;
    node.protocol = c.protocol;
    node.outbound = *tree;
    EXPECT_EQ(exported(node), c.exported);
  }
}

}  // namespace
}  // namespace nodeharbor
