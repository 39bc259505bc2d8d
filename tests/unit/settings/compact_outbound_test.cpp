// Outbounds are kept as their canonical text: what the settings file, the
// core document and the share-link export write from it must be what they
// wrote from the parsed tree, and stay so across a save and a load.
#include <gtest/gtest.h>

#include <string>

#include "cores/cores.h"
#include "nodes/links.h"
#include "platform/fs.h"
#include "settings/store.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

struct Case {
  const char* name;
  const char* outbound;
};

const Case kUnusual[] = {
    {"big_numbers",
     R"({"max":18446744073709551615,"min":-9223372036854775808,"huge":123456789012345678901234567890,)"
     R"("tiny":1e-7,"float":1.5e300,"whole":2048.0,"neg":-0.5})"},
    {"unicode_escapes",
     R"({"s":"\u00e9\u4e2d\ud83d\ude00 \u2028\u2029 <&> \"q\" \\ \u0001\t","k\u00e9y":"\u003cv\u003e"})"},
    {"nesting", R"({"a":[[[]],{},{"b":[1,{"c":[true,false,null]}]}],"z":{"y":{"x":{"w":{}}}}})"},
    {"punctuation_in_strings", R"({"t":"a,b:{c}[d]","u":"","v":"\"}","w":["]",",",":"]})"},
};

Node nodeWith(const Json& outbound) {
  Node n;
  n.id = "0123456789abcdef01234567";
  n.name = "n";
  n.protocol = "socks";
  n.engine = "xray";
  n.server = "198.51.100.1";
  n.port = 20000;
  n.enabled = true;
  n.route = "proxy";
  n.source = "sub";
  n.outbound = outbound;
  return n;
}

TEST(CompactOutbound, UnusualJsonComesBackByteIdentical) {
  for (const Case& c : kUnusual) {
    SCOPED_TRACE(c.name);
    const Json tree = Json::parse(c.outbound);
    Settings cfg;
    cfg.routingMode = "bypass-cn";
    cfg.systemProxyMode = "unchanged";  // as a load normalises it
    cfg.nodes.push_back(nodeWith(tree));
    cfg.nodes.push_back(nodeWith(tree));
    cfg.nodes.back().id = "76543210fedcba9876543210";
    cfg.nodes.back().originalName = "from the source";
    cfg.nodes.back().port = 20001;

    EXPECT_EQ(cfg.nodes[0].outbound.text(), canonicalJSON(tree));
    EXPECT_EQ(cfg.nodes[0].outbound.json(), tree);

    // The settings file as the tree wrote it.
    OrderedJson reference = toJson(cfg);
    for (auto& n : reference["nodes"]) n["outbound"] = toOrderedJson(tree);
    const std::string want = dumpJSON(reference, 2);
    EXPECT_EQ(settingsText(cfg), want);

    // Saved, loaded and saved again: the same bytes.
    test::TempDir dir;
    ASSERT_TRUE(saveSettings(dir.path(), cfg));
    EXPECT_EQ(*readFile(joinPath(dir.path(), "settings.json")), want);
    Settings loaded;
    ASSERT_TRUE(loadSettings(dir.path(), loaded));
    ASSERT_EQ(loaded.nodes.size(), 2u);
    EXPECT_EQ(loaded.nodes[0].outbound.text(), canonicalJSON(tree));
    ASSERT_TRUE(saveSettings(dir.path(), loaded));
    EXPECT_EQ(*readFile(joinPath(dir.path(), "settings.json")), want);

    // The core document holds the outbound as the tree had it, with its tag.
    const CoreConfig core = coreConfig(loaded, "/root", "xray", StatsEndpoint{});
    Json tagged = tree;
    tagged["tag"] = "node-" + loaded.nodes[0].id;
    ASSERT_EQ(core.document["outbounds"].size(), 4u);
    EXPECT_EQ(canonicalJSON(core.document["outbounds"][2]), canonicalJSON(tagged));
  }
}

TEST(CompactOutbound, ExportAfterLoadGivesTheSameLink) {
  const char* links[] = {
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?type=ws&path=%2Fws%3Fed%3D2048"
      "&host=cdn.example.com&security=tls&sni=example.com&fp=chrome#%E9%A6%99%E6%B8%AF%201",
      "hysteria2://pw@example.com:443?obfs=salamander&obfs-password=op&sni=example.com#hy2",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    auto node = parseLink(link);
    ASSERT_TRUE(node);
    Settings cfg;
    cfg.nodes.push_back(*node);
    test::TempDir dir;
    ASSERT_TRUE(saveSettings(dir.path(), cfg));
    Settings loaded;
    ASSERT_TRUE(loadSettings(dir.path(), loaded));
    ASSERT_EQ(loaded.nodes.size(), 1u);
    EXPECT_EQ(loaded.nodes[0].outbound, node->outbound);
    auto before = shareLink(*node);
    auto after = shareLink(loaded.nodes[0]);
    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    auto again = parseLink(*after);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outbound.text(), node->outbound.text());
  }
}

TEST(CompactOutbound, IndentsAsTheTreeWriterDoes) {
  for (const Case& c : kUnusual) {
    SCOPED_TRACE(c.name);
    const Json tree = Json::parse(c.outbound);
    for (int depth : {0, 3}) {
      std::string got;
      appendIndentedJSON(got, canonicalJSON(tree), 2, depth);
      // dumpJSON indents from depth 0; a deeper start only shifts the lines.
      std::string want = dumpJSON(tree, 2);
      std::string shifted;
      for (char ch : want) {
        shifted += ch;
        if (ch == '\n') shifted.append(static_cast<size_t>(2 * depth), ' ');
      }
      EXPECT_EQ(got, shifted);
    }
  }
}

TEST(CompactOutbound, EditAndCopies) {
  Node a = nodeWith(Json::parse(R"({"b":{"y":1,"x":2},"a":[3]})"));
  Node b = a;
  EXPECT_EQ(a.outbound, b.outbound);
  b.outbound.edit([](Json& o) { o["b"]["x"] = 5; });
  EXPECT_EQ(a.outbound.text(), R"({"a":[3],"b":{"x":2,"y":1}})");
  EXPECT_EQ(b.outbound.text(), R"({"a":[3],"b":{"x":5,"y":1}})");
  EXPECT_FALSE(a.outbound == b.outbound);
  EXPECT_EQ(Node().outbound.text(), "{}");
  b.outbound = Json::array();
  EXPECT_FALSE(b.outbound.isObject());
  EXPECT_TRUE(a.outbound.isObject());
  // A node moved from (as a merge leaves the fresh ones) still reads.
  const Node c = std::move(a);
  EXPECT_EQ(c.outbound.text(), R"({"a":[3],"b":{"x":2,"y":1}})");
  EXPECT_EQ(a.outbound.text(), "{}");  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace nodeharbor
