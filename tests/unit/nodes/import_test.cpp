// importNodes, the subscription merge, node names, and the result objects.
#include "nodes/import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/links.h"
#include "status.h"

namespace nodeharbor {
namespace {

constexpr const char* kSub = "0123456789abcdef01234567";

Node link(const std::string& text) {
  auto n = parseLink(text);
  EXPECT_OK(n) << text;
  return n ? *n : Node{};
}

std::vector<Node> links(std::initializer_list<const char*> texts) {
  std::vector<Node> out;
  for (const char* t : texts) out.push_back(link(t));
  return out;
}

std::vector<std::string> namesOf(const Settings& cfg) {
  std::vector<std::string> out;
  for (const auto& n : cfg.nodes) out.push_back(n.name);
  return out;
}

bool isID(const std::string& id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---------------------------------------------------------------------------

TEST(ImportNodes, AppendsNewNodesWithAFreshIdentity) {
  Settings cfg;
  cfg.defaultRoute = "blacklist";
  Node existing = link("trojan://pw@a.example:443#A");
  existing.id = "existing";
  existing.source = kSub;
  cfg.nodes.push_back(existing);

  // A copy of the subscription's node, two copies of one link, a node
  // renamed by the sender only (same outbound: a duplicate), a new one.
  auto added =
      importNodes(cfg,
                  links({"trojan://pw@a.example:443#A-again", "vless://id@b.example:443?security=tls#B",
                         "vless://id@b.example:443?security=tls#B", "trojan://pw@c.example:443#C"}),
                  kManualSource);
  EXPECT_EQ(added, 2u);
  EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"A", "B", "C"}));
  for (size_t i = 1; i < cfg.nodes.size(); ++i) {
    const Node& n = cfg.nodes[i];
    SCOPED_TRACE(n.name);
    EXPECT_TRUE(isID(n.id));
    EXPECT_EQ(n.source, "手动导入");
    EXPECT_EQ(n.route, "blacklist");
    EXPECT_FALSE(n.enabled);
    EXPECT_EQ(n.port, 0);
  }
  EXPECT_NE(cfg.nodes[1].id, cfg.nodes[2].id);
  EXPECT_EQ(cfg.nodes[0].id, "existing");

  EXPECT_EQ(importNodes(cfg, links({"trojan://pw@c.example:443#C"}), kManualSource), 0u);
  EXPECT_EQ(cfg.nodes.size(), 3u);
}

TEST(ImportNodes, EmptyDefaultRouteMeansInherit) {
  Settings cfg;
  cfg.defaultRoute.clear();
  ASSERT_EQ(importNodes(cfg, links({"trojan://pw@a.example:443#A"}), kManualSource), 1u);
  EXPECT_EQ(cfg.nodes[0].route, "inherit");
}

// ---------------------------------------------------------------------------

class Merge : public ::testing::Test {
 protected:
  // A first refresh, then the user's changes to the nodes it made.
  void SetUp() override {
    cfg_.defaultRoute = "proxy";
    Node manual = link("trojan://pw@a.example:443#A");
    manual.id = "manual";
    manual.source = "手动导入";
    cfg_.nodes.push_back(manual);
    ASSERT_EQ(mergeSubscription(cfg_, kSub,
                                links({"trojan://pw@a.example:443#A", "trojan://one@b.example:443#B",
                                       "vless://id@c.example:443?security=tls#C"})),
              3u);
    ASSERT_EQ(namesOf(cfg_), (std::vector<std::string>{"A", "A", "B", "C"}));
    for (size_t i = 1; i < 4; ++i) {
      Node& n = cfg_.nodes[i];
      EXPECT_EQ(n.source, kSub);
      EXPECT_EQ(n.route, "proxy");
      n.enabled = true;
      n.port = static_cast<int64_t>(6000 + i);
      n.route = "blacklist";
    }
    ids_ = {cfg_.nodes[1].id, cfg_.nodes[2].id, cfg_.nodes[3].id};
  }
  const Node& at(size_t i) const { return cfg_.nodes.at(i); }

  Settings cfg_;
  std::vector<std::string> ids_;
};

TEST_F(Merge, PasswordChangeKeepsTheNode) {
  auto count = mergeSubscription(cfg_, kSub,
                                 links({"trojan://pw@a.example:443#A", "trojan://two@b.example:443#B",
                                        "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(cfg_.nodes.size(), 4u);
  EXPECT_EQ(at(2).id, ids_[1]);
  EXPECT_EQ(at(2).port, 6002);
  EXPECT_TRUE(at(2).enabled);
  EXPECT_EQ(at(2).route, "blacklist");
  EXPECT_EQ(at(2).outbound.json()["settings"]["servers"][0]["password"], "two");
  EXPECT_EQ(at(0).id, "manual");
}

TEST_F(Merge, ProviderRenameKeepsTheNodeAndTheUsersName) {
  cfg_.nodes[3].originalName = "C";
  cfg_.nodes[3].name = "mine";
  auto count = mergeSubscription(cfg_, kSub,
                                 links({"trojan://pw@a.example:443#A2", "trojan://one@b.example:443#B2",
                                        "vless://id@c.example:443?security=tls#C2"}));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(namesOf(cfg_), (std::vector<std::string>{"A", "A2", "B2", "mine"}));
  EXPECT_EQ(at(1).id, ids_[0]);
  EXPECT_TRUE(at(1).originalName.empty());
  EXPECT_EQ(at(3).id, ids_[2]);
  EXPECT_EQ(at(3).originalName, "C2");
  EXPECT_EQ(at(3).port, 6003);
  EXPECT_TRUE(at(3).enabled);
  EXPECT_EQ(at(3).route, "blacklist");
}

TEST_F(Merge, CustomNameMatchesBySourceName) {
  // Only the password changed; the match goes by the name the provider
  // gave, not by the user's own.
  cfg_.nodes[2].originalName = "B";
  cfg_.nodes[2].name = "mine";
  mergeSubscription(cfg_, kSub,
                    links({"trojan://pw@a.example:443#A", "trojan://two@b.example:443#B",
                           "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(at(2).id, ids_[1]);
  EXPECT_EQ(at(2).name, "mine");
  EXPECT_EQ(at(2).originalName, "B");
}

TEST_F(Merge, VanishedNodeIsSwitchedOffAndKept) {
  auto count = mergeSubscription(
      cfg_, kSub, links({"trojan://pw@a.example:443#A", "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(cfg_.nodes.size(), 4u);
  EXPECT_EQ(at(2).id, ids_[1]);
  EXPECT_FALSE(at(2).enabled);
  EXPECT_EQ(at(2).port, 6002);
  EXPECT_EQ(at(2).route, "blacklist");
  EXPECT_TRUE(at(1).enabled);
  EXPECT_TRUE(at(3).enabled);
  EXPECT_TRUE(at(0).enabled == false && at(0).id == "manual");
}

TEST_F(Merge, AmbiguousNameMatchesNothing) {
  // Two new entries share B's name, protocol and server: neither is taken.
  auto count =
      mergeSubscription(cfg_, kSub,
                        links({"trojan://pw@a.example:443#A", "trojan://two@b.example:443#B",
                               "trojan://three@b.example:443#B", "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(cfg_.nodes.size(), 6u);
  EXPECT_EQ(at(2).id, ids_[1]);
  EXPECT_FALSE(at(2).enabled);
  EXPECT_EQ(at(2).outbound.json()["settings"]["servers"][0]["password"], "one");
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(at(i).name, "B");
    EXPECT_TRUE(isID(at(i).id));
    EXPECT_FALSE(at(i).enabled);
    EXPECT_EQ(at(i).port, 0);
    EXPECT_EQ(at(i).route, "proxy");
    EXPECT_EQ(at(i).source, kSub);
  }
}

TEST_F(Merge, NameMatchNeedsProtocolAndServer) {
  auto count = mergeSubscription(
      cfg_, kSub,
      links({"trojan://pw@a.example:443#A", "trojan://two@other.example:443#B",
             "vless://two@b.example:443?security=tls#B", "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(at(2).enabled);
  EXPECT_EQ(at(2).id, ids_[1]);
  EXPECT_EQ(cfg_.nodes.size(), 6u);
}

TEST_F(Merge, ExactMatchComesBeforeANameMatch) {
  // B's outbound comes back under another name, and a stranger takes B's
  // name: the outbound wins, and the stranger is new.
  auto count = mergeSubscription(
      cfg_, kSub,
      links({"trojan://pw@a.example:443#A", "trojan://new@b.example:443#B",
             "trojan://one@b.example:443#B-renamed", "vless://id@c.example:443?security=tls#C"}));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(at(2).name, "B-renamed");
  EXPECT_EQ(at(2).id, ids_[1]);
  ASSERT_EQ(cfg_.nodes.size(), 5u);
  EXPECT_EQ(at(4).name, "B");
  EXPECT_FALSE(at(4).enabled);
}

TEST_F(Merge, OtherSourcesAreNeitherMatchedNorCompared) {
  // The body holds the manual node's link too: the subscription's own copy
  // claims it; nothing is taken from or done to the manual node.
  cfg_.nodes[0].enabled = true;
  mergeSubscription(cfg_, "another-subscription", links({"trojan://pw@a.example:443#A"}));
  EXPECT_EQ(cfg_.nodes.size(), 5u);
  EXPECT_TRUE(at(0).enabled);
  EXPECT_TRUE(at(1).enabled);
  EXPECT_EQ(at(4).source, "another-subscription");
}

TEST(MergeFirst, IdenticalLinksBecomeTwoNodes) {
  Settings cfg;
  auto count = mergeSubscription(
      cfg, kSub,
      links({"trojan://pw@a.example:443#A", "trojan://pw@a.example:443#A", "trojan://x@b.example:1#B"}));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_NE(cfg.nodes[0].id, cfg.nodes[1].id);
  EXPECT_EQ(cfg.nodes[0].route, "inherit");

  // On the next refresh each copy claims one of the two entries.
  cfg.nodes[0].port = 7000;
  cfg.nodes[1].port = 7001;
  const std::string first = cfg.nodes[0].id, second = cfg.nodes[1].id;
  count = mergeSubscription(
      cfg, kSub,
      links({"trojan://pw@a.example:443#A", "trojan://pw@a.example:443#A", "trojan://x@b.example:1#B"}));
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(cfg.nodes.size(), 3u);
  EXPECT_EQ(cfg.nodes[0].id, first);
  EXPECT_EQ(cfg.nodes[0].port, 7000);
  EXPECT_EQ(cfg.nodes[1].id, second);
  EXPECT_EQ(cfg.nodes[1].port, 7001);

  // One copy left: the second node finds nothing unclaimed and stops.
  cfg.nodes[1].enabled = true;
  count = mergeSubscription(cfg, kSub, links({"trojan://pw@a.example:443#A", "trojan://x@b.example:1#B"}));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(cfg.nodes[0].id, first);
  EXPECT_FALSE(cfg.nodes[1].enabled);
  EXPECT_EQ(cfg.nodes.size(), 3u);
}

// ---------------------------------------------------------------------------

TEST(NodeName, Checks) {
  const std::string length = "节点名称需为 1–128 个字符";
  const std::string control = "节点名称不能包含换行或控制字符";
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the name, or the error
    bool ok;
  } cases[] = {
      {"plain", "Tokyo 1", "Tokyo 1", true},
      {"trimmed", " \t 香港 \u3000\n", "香港", true},
      {"128 ASCII", std::string(128, 'a'), std::string(128, 'a'), true},
      {"129 ASCII", std::string(129, 'a'), length, false},
      {"128 CJK (384 bytes)",
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "节";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "节";
         return s;
       }(),
       true},
      {"129 CJK",
       [] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "节";
         return s;
       }(),
       length, false},
      {"empty", "", length, false},
      {"spaces only", "    ", length, false},
      {"invalid UTF-8", "ab\xff", length, false},
      {"tab inside", "a\tb", control, false},
      {"line feed inside", "a\nb", control, false},
      {"carriage return inside", "a\rb", control, false},
      {"NUL", std::string("a\0b", 3), control, false},
      {"DEL",
       "a\x7f"
       "b",
       control, false},
      {"U+0085",
       "a\xc2\x85"
       "b",
       control, false},
      {"U+009F",
       "a\xc2\x9f"
       "b",
       control, false},
      {"U+00A0 inside is fine",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkNodeName(c.input);
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(r ? *r : r.error().message, c.want);
  }
}

// ---------------------------------------------------------------------------

TEST(ResultObjects, MembersAndEmptyForms) {
  ImportResult none;
  EXPECT_EQ(dumpJSON(none.toJson()), R"({"count":0,"deployed":0,"nodeIds":[],"warnings":null})");
  ImportResult some{2, 1, {"a", "b"}, {"第 1 行：x"}};
  EXPECT_EQ(dumpJSON(some.toJson()),
            R"({"count":2,"deployed":1,"nodeIds":["a","b"],"warnings":["第 1 行：x"]})");
  RefreshResult refreshed;
  refreshed.count = 3;
  EXPECT_EQ(dumpJSON(refreshed.toJson()), R"({"count":3,"deployed":0,"warnings":[]})");
  refreshed.warnings = {"w"};
  EXPECT_EQ(dumpJSON(refreshed.toJson()), R"({"count":3,"deployed":0,"warnings":["w"]})");
}

}  // namespace
}  // namespace nodeharbor
