// Renaming a node in the live settings: the custom name beside the
// source's, the refusals, and the save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nodes/links.h"
#include "ops/node_ops.h"
#include "platform/fs.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

Node link(const std::string& text) {
  auto n = parseLink(text);
  EXPECT_OK(n) << text;
  return n ? *n : Node{};
}

class Rename : public ::testing::Test {
 protected:
  void SetUp() override {
    Node n = link("trojan://pw@a.example:443#Source");
    n.id = "n1";
    settings_.cfg.nodes.push_back(n);
  }
  Node& node() { return settings_.cfg.nodes[0]; }
  std::string saved() { return test::readText(dir_ / "data/settings.json"); }

  test::TempDir dir_{"rename"};
  SettingsStore settings_{dir_ / "data"};
};

TEST_F(Rename, CustomNameAndBack) {
  ASSERT_TRUE(renameNode(settings_, "n1", "  Mine  "));
  EXPECT_EQ(node().name, "Mine");
  EXPECT_EQ(node().originalName, "Source");
  EXPECT_NE(saved().find("\"originalName\": \"Source\""), std::string::npos);

  ASSERT_TRUE(renameNode(settings_, "n1", "Other"));
  EXPECT_EQ(node().name, "Other");
  EXPECT_EQ(node().originalName, "Source");

  ASSERT_TRUE(renameNode(settings_, "n1", "Source"));
  EXPECT_EQ(node().name, "Source");
  EXPECT_TRUE(node().originalName.empty());
  EXPECT_EQ(saved().find("originalName"), std::string::npos);
}

TEST_F(Rename, Refusals) {
  struct Case {
    const char* name;
    const char* id;
    std::string input;
    const char* want;
  } cases[] = {
      {"unknown node", "n2", "x", "节点不存在"},
      {"129 characters", "n1", std::string(129, 'x'), "节点名称需为 1–128 个字符"},
      {"spaces only", "n1", "   ", "节点名称需为 1–128 个字符"},
      {"tab", "n1", "a\tb", "节点名称不能包含换行或控制字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = renameNode(settings_, c.id, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(node().name, "Source");
    EXPECT_TRUE(node().originalName.empty());
  }
  EXPECT_FALSE(test::exists(dir_ / "data/settings.json"));
  ASSERT_TRUE(renameNode(settings_, "n1", std::string(128, 'x')));
  EXPECT_EQ(node().name, std::string(128, 'x'));
}

TEST_F(Rename, SameNameSavesNothing) {
  ASSERT_TRUE(renameNode(settings_, "n1", " Source "));
  EXPECT_FALSE(test::exists(dir_ / "data/settings.json"));
  EXPECT_TRUE(node().originalName.empty());
}

TEST_F(Rename, SaveFailureRestoresTheNode) {
  ASSERT_TRUE(renameNode(settings_, "n1", "Mine"));
  // A directory where the settings file goes: the rename over it is refused.
  std::filesystem::remove(dir_ / "data/settings.json");
  std::filesystem::create_directories(dir_ / "data/settings.json");
  auto r = renameNode(settings_, "n1", "Later");
  ASSERT_FALSE(r);
  EXPECT_EQ(node().name, "Mine");
  EXPECT_EQ(node().originalName, "Source");
}

}  // namespace
}  // namespace nodeharbor
