#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "settings/store.h"
#include "temp_dir.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

// File modes exist only where the system has them (not on Windows).
constexpr bool kPosixModes = platform::kOS != "windows";

namespace fs = std::filesystem;

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    store_ = std::make_unique<nodeharbor::SettingsStore>((root_ / "data").string());
  }
  std::string settingsPath() const { return (root_ / "data" / "settings.json").string(); }
  void writeSettings(const std::string& text) {
    fs::create_directories(root_ / "data");
    std::ofstream(settingsPath()) << text;
  }
  test::TempDir dir_{"nh-settings"};
  fs::path root_;
  std::unique_ptr<nodeharbor::SettingsStore> store_;
};

TEST_F(SettingsStore, FirstLoadWritesDefaults) {
  ASSERT_TRUE(store_->load());
  auto text = readFile(settingsPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"nodes\": [],\n"
            "  \"subscriptions\": [],\n"
            "  \"startPort\": 5060,\n"
            "  \"autoUpdate\": false,\n"
            "  \"autoSubscribe\": false,\n"
            "  \"autostart\": false,\n"
            "  \"updated\": {},\n"
            "  \"openBrowser\": true,\n"
            "  \"resumeNodes\": true,\n"
            "  \"defaultRoute\": \"inherit\",\n"
            "  \"routingMode\": \"bypass-cn\",\n"
            "  \"logLevel\": \"warning\",\n"
            "  \"subscribeHours\": 6,\n"
            "  \"healthMonitor\": true,\n"
            "  \"healthInterval\": 60,\n"
            "  \"autoDownload\": true,\n"
            "  \"autoDeploy\": false,\n"
            "  \"remote\": {\n"
            "    \"scheme\": \"\",\n"
            "    \"enabled\": false,\n"
            "    \"port\": 0,\n"
            "    \"username\": \"\",\n"
            "    \"passwordHash\": \"\",\n"
            "    \"salt\": \"\",\n"
            "    \"certFile\": \"\",\n"
            "    \"keyFile\": \"\"\n"
            "  },\n"
            "  \"pacBypass\": \"\",\n"
            "  \"systemProxyMode\": \"\",\n"
            "  \"systemProxyNode\": \"\",\n"
            "  \"maxNodes\": 100000\n"
            "}");
  if (kPosixModes) {
    EXPECT_EQ(fs::status(settingsPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // The next load reads the empty mode as "unchanged".
  ASSERT_TRUE(store_->load());
  EXPECT_EQ(store_->cfg.systemProxyMode, "unchanged");
}

struct NormaliseCase {
  const char* name;
  const char* file;
  int64_t startPort, healthInterval, subscribeHours;
};

TEST_F(SettingsStore, NumberRanges) {
  const NormaliseCase cases[] = {
      {"low_edges_repaired",
       R"({"routingMode":"proxy","startPort":1023,"healthInterval":29,"subscribeHours":0})", 5060, 60, 6},
      {"high_edges_repaired",
       R"({"routingMode":"proxy","startPort":65001,"healthInterval":3601,"subscribeHours":-3})", 5060, 60, 6},
      {"low_edges_kept", R"({"routingMode":"proxy","startPort":1024,"healthInterval":30,"subscribeHours":1})",
       1024, 30, 1},
      {"high_edges_kept",
       R"({"routingMode":"proxy","startPort":65000,"healthInterval":3600,"subscribeHours":500})", 65000, 3600,
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.file);
    ASSERT_TRUE(store_->load());
    EXPECT_EQ(store_->cfg.startPort, c.startPort);
    EXPECT_EQ(store_->cfg.healthInterval, c.healthInterval);
    EXPECT_EQ(store_->cfg.subscribeHours, c.subscribeHours);
  }
}

TEST_F(SettingsStore, NodeCapRange) {
  const struct {
    const char* name;
    const char* file;
    int64_t maxNodes;
  } cases[] = {
      {"absent_is_the_default", R"({"routingMode":"proxy"})", 100000},
      {"zero_repaired", R"({"routingMode":"proxy","maxNodes":0})", 100000},
      {"negative_repaired", R"({"routingMode":"proxy","maxNodes":-5})", 100000},
      {"past_the_range_repaired", R"({"routingMode":"proxy","maxNodes":1000001})", 100000},
      {"low_edge_kept", R"({"routingMode":"proxy","maxNodes":1})", 1},
      {"high_edge_kept", R"({"routingMode":"proxy","maxNodes":1000000})", 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.file);
    ASSERT_TRUE(store_->load());
    EXPECT_EQ(store_->cfg.maxNodes, c.maxNodes);
  }
  writeSettings(R"({"maxNodes":"many"})");
  auto refused = store_->load();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Settings.maxNodes of type int64"), std::string::npos);
}

TEST_F(SettingsStore, MigratesFilesWithoutGlobalMode) {
  writeSettings(R"({"defaultRoute":"proxy","nodes":[
      {"id":"a","route":"proxy"},{"id":"b","route":""},{"id":"c","route":"blacklist"},{"id":"d"}]})");
  ASSERT_TRUE(store_->load());
  const auto& c = store_->cfg;
  EXPECT_EQ(c.routingMode, "bypass-cn");
  EXPECT_EQ(c.defaultRoute, "inherit");
  ASSERT_EQ(c.nodes.size(), 4u);
  EXPECT_EQ(c.nodes[0].route, "inherit");
  EXPECT_EQ(c.nodes[1].route, "inherit");
  EXPECT_EQ(c.nodes[2].route, "blacklist");
  EXPECT_EQ(c.nodes[3].route, "inherit");
  EXPECT_EQ(c.logLevel, "warning");
  EXPECT_EQ(c.systemProxyMode, "unchanged");
}

TEST_F(SettingsStore, KeepsRoutesWhenGlobalModeIsSet) {
  writeSettings(R"({"routingMode":"proxy","defaultRoute":"","updated":null,
      "nodes":[{"id":"a","route":""},{"id":"b","route":"proxy"}],"unknownKey":[1,2]})");
  ASSERT_TRUE(store_->load());
  EXPECT_EQ(store_->cfg.routingMode, "proxy");
  EXPECT_EQ(store_->cfg.defaultRoute, "inherit");
  EXPECT_EQ(store_->cfg.nodes[0].route, "");
  EXPECT_EQ(store_->cfg.nodes[1].route, "proxy");
  EXPECT_TRUE(store_->cfg.updated.empty());
}

// The parts of the settings that the null cases below touch, as one line.
std::string summary(const Settings& s) {
  std::string out = "nodes=";
  for (const auto& n : s.nodes) out += n.id + "/" + n.name + "/" + std::to_string(n.port) + ",";
  out += " subs=";
  for (const auto& sub : s.subscriptions) out += sub.id + "/" + sub.url + ",";
  out += " updated=";
  for (const auto& [k, v] : s.updated) out += k + ":" + v + ",";
  out += " startPort=" + std::to_string(s.startPort) + " openBrowser=" + std::to_string(s.openBrowser) +
         " routingMode=" + s.routingMode + " logLevel=" + s.logLevel + " remote=" + s.remote.scheme + ":" +
         std::to_string(s.remote.port);
  return out;
}

TEST_F(SettingsStore, NullReadsAsAbsent) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"null_members_keep_defaults",
       R"({"nodes":null,"subscriptions":null,"updated":null,"startPort":null,"openBrowser":null,)"
       R"("routingMode":null,"logLevel":null,"remote":null})",
       "nodes= subs= updated= startPort=5060 openBrowser=1 routingMode=bypass-cn logLevel=warning remote=:0"},
      {"null_list_elements_skipped",
       R"({"routingMode":"proxy","nodes":[null,{"id":"a","name":"A"},null,{"id":"b"}],)"
       R"("subscriptions":[null,{"id":"s","url":"http://127.0.0.1/x"}]})",
       "nodes=a/A/0,b//0, subs=s/http://127.0.0.1/x, updated= startPort=5060 openBrowser=1 routingMode=proxy "
       "logLevel=warning remote=:0"},
      {"null_dictionary_values_skipped",
       R"({"routingMode":"proxy","updated":{"xray":null,"sing-box":"1.12.0"}})",
       "nodes= subs= updated=sing-box:1.12.0, startPort=5060 openBrowser=1 routingMode=proxy "
       "logLevel=warning "
       "remote=:0"},
      {"null_members_of_records",
       R"({"routingMode":"proxy","nodes":[{"id":"a","name":null,"port":null,"outbound":null}],)"
       R"("subscriptions":[{"id":"s","url":null,"updated":null}],"remote":{"scheme":"http","port":null}})",
       "nodes=a//0, subs=s/, updated= startPort=5060 openBrowser=1 routingMode=proxy logLevel=warning "
       "remote=http:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.file);
    auto r = store_->load();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(summary(store_->cfg), c.want);
  }
}

TEST_F(SettingsStore, CorruptFileIsReportedAndLeftAlone) {
  const std::string cases[] = {R"({"nodes":[{"id":"a")", R"({"startPort":"5060"})", R"({"nodes":{}})"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    writeSettings(text);
    auto r = store_->load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("配置文件损坏，请保留 data/settings.json 并检查备份: ", 0), 0u)
        << r.error().message;
    EXPECT_EQ(*readFile(settingsPath()), text);
  }
}

// Nodes are read one by one while the file is parsed; whatever the file
// holds, the outcome is the one of reading its whole tree.
TEST_F(SettingsStore, NodesReadWhileParsingAsFromTheTree) {
  const char* files[] = {
      R"({"routingMode":"proxy","nodes":[{"id":"a","outbound":{"b":[1,{"c":2}],"a":"\u003c"}},null,{"id":"b"}]})",
      R"({"nodes":[{"id":"a"}],"routingMode":"proxy","nodes":[{"id":"b"}]})",
      R"({"nodes":[{"id":"a"},{"id":"b","port":"5061"}]})",
      R"({"nodes":[{"id":"a"},7]})",
      R"({"nodes":[{"id":"a","outbound":[]}]})",
      R"({"nodes":[{"id":"a"}],"startPort":"x"})",
      R"({"subscriptions":[{"id":"s"}],"remote":{"port":1},"nodes":[[{"id":"a"}]]})",
      R"({"nodes":[{"id":"a"}]} trailing)",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    Settings want;
    auto tree = parseJSON(text);
    Status wantStatus = tree ? fromJson(*tree, want) : Status(fail(tree.error()));
    if (wantStatus) normalizeSettings(want);
    writeSettings(text);
    Status got = store_->load();
    ASSERT_EQ(bool(got), bool(wantStatus));
    if (!got) {
      EXPECT_EQ(got.error().message,
                "配置文件损坏，请保留 data/settings.json 并检查备份: " + wantStatus.error().message);
      continue;
    }
    EXPECT_EQ(settingsText(store_->cfg), settingsText(want));
  }
}

TEST_F(SettingsStore, RoundTripKeepsEverything) {
  auto& c = store_->cfg;
  ASSERT_TRUE(store_->load());
  Node n;
  n.id = "0123456789abcdef01234567";
  n.name = "日本 <1>";
  n.originalName = "JP";
  n.protocol = "vless";
  n.engine = "xray";
  n.server = "example.com:443";
  n.port = 5061;
  n.enabled = true;
  n.route = "proxy";
  n.source = "sub";
  n.outbound = Json::parse(R"({"tag":"proxy","protocol":"vless","settings":{"port":443,"weight":1.5}})");
  c.nodes.push_back(n);
  c.updated["xray"] = "25.8.3";
  c.remote.passwordHash = "h";
  c.systemProxyMode = "unchanged";  // what a load gives back for the empty mode
  ASSERT_TRUE(store_->save());
  auto text = *readFile(settingsPath());
  EXPECT_NE(text.find("\"name\": \"日本 \\u003c1\\u003e\""), std::string::npos);
  EXPECT_LT(text.find("\"originalName\""), text.find("\"protocol\""));
  nodeharbor::SettingsStore other((root_ / "data").string());
  ASSERT_TRUE(other.load());
  EXPECT_EQ(dumpJSON(toJson(other.cfg)), dumpJSON(toJson(c)));
  // An empty originalName is left out.
  other.cfg.nodes[0].originalName.clear();
  EXPECT_EQ(dumpJSON(toJson(other.cfg.nodes[0])).find("originalName"), std::string::npos);
}

TEST(Fingerprint, DependsOnEngineAndOutboundOnly) {
  Node a;
  a.engine = "xray";
  a.outbound = Json::parse(R"({"b":1,"a":{"y":"<","x":2}})");
  Node b = a;
  b.name = "other";
  b.port = 9;
  b.route = "proxy";
  b.id = "x";
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  EXPECT_EQ(fingerprint(a).size(), 64u);
  // engine followed by the sorted compact text
  EXPECT_EQ(fingerprint(a), sha256Hex(R"(xray{"a":{"x":2,"y":"\u003c"},"b":1})"));
  b.outbound.edit([](Json& o) { o["a"]["x"] = 3; });
  EXPECT_NE(fingerprint(a), fingerprint(b));
  b = a;
  b.engine = "sing-box";
  EXPECT_NE(fingerprint(a), fingerprint(b));
}

TEST(EventLog, KeepsTheLastHundredLines) {
  nodeharbor::SettingsStore store("/nonexistent/data");
  for (int i = 1; i <= 101; ++i) store.event("e" + std::to_string(i));
  ASSERT_EQ(store.events.lines().size(), 100u);
  EXPECT_EQ(store.events.lines().front().substr(8), "  e2");
  EXPECT_EQ(store.events.lines().back().substr(8), "  e101");
  const std::string& line = store.events.lines().back();
  ASSERT_GE(line.size(), 8u);
  EXPECT_TRUE(isdigit(line[0]) && isdigit(line[1]) && line[2] == ':' && line[5] == ':');
}

TEST(WriteJSON, FailedRenameLeavesOldFile) {
  test::TempDir tmp("nh-wj");
  const fs::path dir = tmp.path();
  auto target = dir / "sub" / "target.json";
  ASSERT_TRUE(writeJSON(target.string(), Json::parse(R"({"v":1})")));
  EXPECT_EQ(*readFile(target.string()), "{\n  \"v\": 1\n}");
  if (kPosixModes) {
    EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A directory where the file should go makes the rename fail.
  auto blocked = dir / "sub" / "blocked.json";
  fs::create_directories(blocked / "inner");
  auto r = writeJSON(blocked.string(), Json::parse(R"({"v":2})"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  // The temporary file went with the failure; the earlier file stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "sub")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.json", "target.json"}));
  EXPECT_EQ(*readFile(target.string()), "{\n  \"v\": 1\n}");
}

TEST(NewID, TwentyFourHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newID();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace nodeharbor
