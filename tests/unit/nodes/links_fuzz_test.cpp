// Bounded, seeded random-mutation test of the link reader and writer. Under
// the sanitizer build it shows that no input crashes or reads out of bounds;
// in every build it checks the invariants of what comes out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nodes/links.h"
#include "share_links.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> kSeeds = {
      test::vmessLink(
          R"({"v":"2","ps":"n","add":"v.example","port":443,"id":"u","aid":"0","net":"ws",)"
          R"("host":"h","path":"/p","tls":"tls","sni":"s","alpn":"h2,http/1.1","allowInsecure":true})"),
      test::vmessLink(R"({"add":"g.example","port":"443","id":"u","net":"grpc","path":"svc"})",
                      B64Alphabet::Url, false),
      "vless://uuid@r.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
      "&pbk=PUBKEY&sid=ab12&type=tcp#Reality 节点",
      "vless://id@[2001:db8::2]:8443?type=xhttp&path=%2Fx&host=h&security=tls&alpn=h2,,x#v6",
      "trojan://p@ss@t.example:443?type=grpc&serviceName=svc&peer=s.example#t%20r",
      "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388?plugin=#My%20Node",
      "ss://chacha20-ietf-poly1305:p%40ss@[::1]:443#a+b",
      "ss://YWVzLTEyOC1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#legacy",
      "socks5://u%3Ax:p@127.0.0.1:1080#s",
      "https://u:p@proxy.example?security=none",
      "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=op%2Bx+y&insecure=1&alpn=h3#H",
      "tuic://UUID:pw@t.example:443?congestion_control=bbr&udp_relay_mode=native#TU",
      "anytls://pw@a.example:443?sni=s.example",
      "# comment",
      "",
  };
  return kSeeds;
}

const char kInteresting[] = "%:@[]#?&=;/+ .-_~!'()*,<>\"\\{}0123456789abcdefABCDEF\r\n\t\x7F";

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  char randomByte() {
    switch (below(4)) {
      case 0:
        return static_cast<char>(below(256));
      case 1:
        return "\xE3\x80\x80\xEF\xBB\xBF\xFF\xC2"[below(8)];
      default:
        return kInteresting[below(sizeof kInteresting - 1)];
    }
  }

  void mutate(std::string& s) {
    const size_t rounds = 1 + below(4);
    for (size_t r = 0; r < rounds; ++r) {
      switch (below(7)) {
        case 0:
          if (!s.empty()) s[below(s.size())] = randomByte();
          break;
        case 1:
          s.insert(s.begin() + static_cast<ptrdiff_t>(below(s.size() + 1)), randomByte());
          break;
        case 2:
          if (!s.empty()) s.erase(below(s.size()), 1 + below(8));
          break;
        case 3:
          s.resize(below(s.size() + 1));
          break;
        case 4: {  // splice a piece of another seed
          const std::string& other = seeds()[below(seeds().size())];
          const size_t from = below(other.size() + 1);
          s.insert(below(s.size() + 1), other.substr(from, below(16)));
          break;
        }
        case 5: {  // duplicate a range
          if (s.empty()) break;
          const size_t from = below(s.size());
          s.insert(below(s.size() + 1), s.substr(from, 1 + below(12)));
          break;
        }
        case 6: {  // a percent-escape, well-formed or not
          static const char* const kEscapes[] = {"%",   "%4",     "%zz", "%25", "%00",
                                                 "%FF", "%C3%A9", "%2F", "%3A"};
          s.insert(below(s.size() + 1), kEscapes[below(std::size(kEscapes))]);
          break;
        }
      }
    }
  }

  // Mutates the JSON inside a VMess link and encodes it again.
  void mutateVMessPayload(std::string& link) {
    auto json = b64(std::string_view(link).substr(8));
    if (!json) return;
    mutate(*json);
    link = test::vmessLink(*json, below(2) ? B64Alphabet::Std : B64Alphabet::Url, below(2));
  }

  std::string text() {
    std::string out;
    const size_t lines = 1 + below(4);
    for (size_t i = 0; i < lines; ++i) {
      std::string line = seeds()[below(seeds().size())];
      if (line.rfind("vmess://", 0) == 0 && below(2)) {
        mutateVMessPayload(line);
      } else if (below(4) != 0) {
        mutate(line);
      }
      if (i > 0) out += below(3) ? "\n" : "\r\n";
      out += line;
    }
    if (below(4) == 0) {
      // A whole-body base64 subscription, sometimes damaged after encoding.
      out = base64Encode(out, below(2) ? B64Alphabet::Std : B64Alphabet::Url, below(2));
      if (below(3) == 0) mutate(out);
    }
    if (below(8) == 0) out.insert(0, "\xEF\xBB\xBF");
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

void checkNode(const Node& node) {
  EXPECT_TRUE(node.engine == "xray" || node.engine == "sing-box") << node.engine;
  EXPECT_FALSE(node.name.empty());
  EXPECT_FALSE(node.server.empty());
  EXPECT_EQ(node.port, 0);
  EXPECT_EQ(node.route, "proxy");
  ASSERT_TRUE(node.outbound.is_object());
  const std::string canonical = canonicalJSON(node.outbound);

  // Whatever exports must read back to the same outbound and name.
  auto link = shareLink(node);
  if (!link) {
    EXPECT_EQ(link.error().message, "此节点含有无法完整导出的配置，暂不能生成分享链接");
    return;
  }
  auto again = parseLink(*link);
  ASSERT_TRUE(again) << *link;
  EXPECT_EQ(canonicalJSON(again->outbound), canonical);
  EXPECT_EQ(again->name, node.name);
}

TEST(LinksFuzz, RandomMutationsNeverBreakTheReader) {
  Mutator m(0x6e6f64656861ULL);
  size_t nodes = 0, warnings = 0, exported = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = m.text();
    const ParsedLinks r = parseLinks(text);
    for (const auto& node : r.nodes) {
      checkNode(node);
      exported += shareLink(node).has_value();
    }
    for (const auto& w : r.warnings) {
      ASSERT_EQ(w.rfind("第 ", 0), 0u) << w;
      ASSERT_NE(w.find(" 行："), std::string::npos) << w;
    }
    nodes += r.nodes.size();
    warnings += r.warnings.size();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << text;
      return;
    }
  }
  // The mix must exercise both outcomes, or the mutations are too tame or too wild.
  EXPECT_GT(nodes, 1000u);
  EXPECT_GT(warnings, 1000u);
  EXPECT_GT(exported, 500u);
}

// Subscription documents (Clash YAML, SIP008, sing-box) mutated the same
// way: detection and the mappings never crash, every node is sound and every
// warning names its position.
TEST(LinksFuzz, MutatedDocuments) {
  static const std::string kDocuments[] = {
      "mixed-port: 7890\nproxies:\n"
      "  - {name: \"香港\", type: ss, server: s.example, port: 8388, cipher: aes-256-gcm, password: p}\n"
      "  - name: v\n    type: vless\n    server: v.example\n    port: 443\n    uuid: u\n    tls: true\n"
      "    network: ws\n    ws-opts: {path: /p, headers: {Host: h}}\n"
      "    reality-opts: {public-key: K, short-id: ab}\n"
      "  - &t {name: t, type: trojan, server: t.example, port: 443, password: pw, alpn: [h2]}\n"
      "  - {name: h, type: hysteria2, server: h.example, port: 1, password: p, obfs: salamander}\n"
      "  - {name: q, type: tuic, server: q.example, port: 2, uuid: U, password: p}\n"
      "proxy-groups: [{name: g, proxies: [t]}]\n",
      R"({"version":1,"servers":[{"remarks":"a","server":"s.example","server_port":8388,"password":"p",)"
      R"("method":"aes-256-gcm"},{"server":"x","server_port":"1","password":"p","method":"m","plugin":""}]})",
      R"({"outbounds":[{"type":"selector","tag":"s"},{"type":"vmess","tag":"v","server":"v.example",)"
      R"("server_port":443,"uuid":"u","tls":{"enabled":true,"alpn":["h2"],"utls":{"enabled":true,)"
      R"("fingerprint":"chrome"}},"transport":{"type":"grpc","service_name":"g"}},{"type":"tuic",)"
      R"("server":"t","server_port":1,"uuid":"U","password":"p"},{"type":"anytls","server":"a",)"
      R"("server_port":2,"password":"p","tls":{"enabled":true,"reality":{"enabled":true}}}]})",
  };
  Mutator m(0x646f6373ULL);
  size_t nodes = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = kDocuments[m.below(std::size(kDocuments))];
    m.mutate(text);
    if (m.below(6) == 0)
      text = base64Encode(text, m.below(2) ? B64Alphabet::Std : B64Alphabet::Url, m.below(2));
    const ParsedLinks r = parseLinks(text);
    for (const auto& node : r.nodes) checkNode(node);
    for (const auto& w : r.warnings) {
      ASSERT_EQ(w.rfind("第 ", 0), 0u) << w;
      ASSERT_TRUE(w.find(" 行：") != std::string::npos || w.find(" 项：") != std::string::npos) << w;
    }
    nodes += r.nodes.size();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << text;
      return;
    }
  }
  EXPECT_GT(nodes, 1000u);
}

TEST(LinksFuzz, SingleLinesOfRandomBytes) {
  Mutator m(42);
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const size_t n = m.below(64);
    for (size_t k = 0; k < n; ++k) line += m.randomByte();
    static const char* const kPrefixes[] = {"",         "vmess://", "ss://", "vless://",
                                            "socks://", "https://", "x:"};
    line.insert(0, kPrefixes[m.below(std::size(kPrefixes))]);
    auto node = parseLink(line);
    if (node) checkNode(*node);
    (void)b64(line);
  }
}

}  // namespace
}  // namespace nodeharbor
