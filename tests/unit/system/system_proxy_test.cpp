// The takeover state machine against an in-memory settings store: what is
// saved, what is written back, and when the program gives up its claim.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/fs.h"
#include "platform/memory_proxy_store.h"
#include "settings/store.h"
#include "system/system.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using platform::MemoryProxyStore;
using Value = MemoryProxyStore::Value;

const std::string kNodeA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kNodeB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kNodeOff = "cccccccccccccccccccccccc";  // disabled
// The bypass list a static takeover writes to ProxyOverride. Tests compare it as one exact string,
// so the order of its entries and the semicolons matter. The crash test also stores it by hand to
// imitate a takeover that was left in place.
const std::string kOverride = "localhost;127.*;[::1];<local>";

// Together with text() this builds expected values. The member that doesn't belong to the type
// stays zero or empty, so a whole Value can be compared with what the store returns, type
// included.
Value dword(uint32_t v) { return {Value::Type::Dword, v, {}}; }
Value text(std::string s) { return {Value::Type::String, 0, std::move(s)}; }

// Protocol and engine are fixed because the tests vary other things: the port shows up in the
// proxy address, the name in the event text, and the enabled flag decides whether a takeover is
// allowed.
Node makeNode(const std::string& id, const std::string& name, int64_t port, bool enabled) {
  Node n;
  n.id = id;
  n.name = name;
  n.protocol = "socks";
  n.engine = "xray";
  n.port = port;
  n.enabled = enabled;
  return n;
}

// Wires a SystemProxy to real settings files in a temporary directory and to a proxy store held in
// memory. A test starts or stops a node by editing the running set, changes the user's settings
// through the store, and then looks at three places: the store, the backup file and the settings.
// Tests that loop over cases call TearDown and SetUp by hand, so both must work more than once on
// the same object.
class SystemProxyTest : public ::testing::Test {
 protected:
  // The directory outlives a repeated SetUp, and nothing here deletes an old proxy-backup.json. A
  // looping test must therefore finish each round without a backup, or the next round starts in
  // the middle of a takeover.
  void SetUp() override {
    ASSERT_TRUE(makeDirs(dir.path() + "/data"));
    store = std::make_shared<MemoryProxyStore>();
    settings = std::make_unique<SettingsStore>(dir.path() + "/data");
    cfg().systemProxyMode = "unchanged";
    cfg().nodes = {makeNode(kNodeA, "香港 01", 5060, true), makeNode(kNodeB, "东京 02", 5061, true),
                   makeNode(kNodeOff, "停用", 5062, false)};
    // The disabled node counts as running too, so when it is refused the reason can only be its
    // enabled flag.
    running = {kNodeA, kNodeB, kNodeOff};
    // The callback looks the id up in the set at the moment it is called, so a later erase or
    // insert takes effect without rebuilding the proxy. The store is shared, which lets the test
    // inspect it and make it fail while the proxy uses it.
    proxy = std::make_unique<SystemProxy>(*settings, kPanelPort, store,
                                          [this](const Node& n) { return running.count(n.id) > 0; });
    // The user's own settings: an enabled corporate proxy and a PAC address.
    store->putDword("ProxyEnable", 1);
    store->putString("ProxyServer", "10.0.0.1:3128");
    store->putString("ProxyOverride", "*.corp;<local>");
    store->putString("AutoConfigURL", "http://wpad.corp/proxy.pac");
    // Taken after the user's four values are in place; a complete restore must bring the store
    // back to exactly this map. Values put by the test itself don't appear in writes(), which is
    // why the first takeover can expect a list of just its own four.
    userValues = store->values();
  }
  // The proxy was built on *settings, and a repeated SetUp replaces the settings before it builds
  // a new proxy. Dropping the old proxy first keeps it from outliving the object it was given.
  void TearDown() override { proxy.reset(); }

  static constexpr int kPanelPort = 15060;
  SystemProxy& sp() { return *proxy; }
  Settings& cfg() { return settings->cfg; }
  std::string backupPath() const { return dir.path() + "/data/proxy-backup.json"; }
  bool backupExists() const { return fs::exists(backupPath()); }
  std::string lastEvent() const {
    if (settings->events.empty()) return {};
    // The prefix is eight characters of time and two spaces, ten in all. An event shorter than
    // that would make substr throw.
    return settings->events.back().substr(10);  // after "HH:MM:SS  "
  }
  // Makes the next write of a file under data fail: a directory stands at its
  // name, so the rename over it is refused.
  void blockWrite(const std::string& name) {
    const std::string path = dir.path() + "/data/" + name;
    // A regular file of that name has to go first, because a directory can't be created where a
    // file stands. Removing a name that doesn't exist is no error.
    fs::remove(path);
    fs::create_directories(path);
  }

  // Declared first and so destroyed last, after the settings and the proxy that work with files
  // inside it.
  test::TempDir dir{"nh-sysproxy"};
  std::unique_ptr<SettingsStore> settings;  // fresh settings and events on every SetUp
  std::unique_ptr<SystemProxy> proxy;
  std::shared_ptr<MemoryProxyStore> store;
  std::set<std::string> running;
  std::map<std::string, Value> userValues;
};

TEST_F(SystemProxyTest, FirstTakeoverSavesUserValuesAndEverySwitchKeepsThem) {
  ASSERT_TRUE(sp().setProxy(kNodeA));
  EXPECT_EQ(store->get("ProxyServer"), text("127.0.0.1:5060"));
  EXPECT_EQ(store->get("ProxyOverride"), text(kOverride));
  EXPECT_EQ(store->get("AutoConfigURL"), text(""));  // present and empty, not deleted
  EXPECT_EQ(store->get("ProxyEnable"), dword(1));
  // The order is part of the contract: ProxyEnable comes last, so the addresses are already in
  // place when the switch is set. The tests with a failing ProxyEnable write depend on this order.
  EXPECT_EQ((std::vector<std::string>{"ProxyServer", "ProxyOverride", "AutoConfigURL", "ProxyEnable"}),
            store->writes());
  EXPECT_EQ(store->notifications(), 1);
  EXPECT_EQ(lastEvent(), "系统代理已切换到 香港 01");
  EXPECT_EQ(test::readText(backupPath()),
            "{\n"
            "  \"enable\": 1,\n"
            "  \"server\": \"10.0.0.1:3128\",\n"
            "  \"override\": \"*.corp;\\u003clocal\\u003e\",\n"
            "  \"autoConfig\": \"http://wpad.corp/proxy.pac\",\n"
            "  \"managed\": \"127.0.0.1:5060\",\n"
            "  \"nodeID\": \"" +
                kNodeA +
                "\"\n"
                "}");
  EXPECT_EQ(sp().currentProxy().enable, 1u);
  EXPECT_EQ(sp().currentProxy().server, "127.0.0.1:5060");

  // Static to PAC: only the PAC address and the switch change.
  store->clearWrites();
  ASSERT_TRUE(sp().setPAC(kNodeA));
  const std::string pacURL = "http://127.0.0.1:15060/pac/" + kNodeA + ".pac";
  EXPECT_EQ(store->get("AutoConfigURL"), text(pacURL));
  EXPECT_EQ(store->get("ProxyEnable"), dword(0));
  EXPECT_EQ((std::vector<std::string>{"AutoConfigURL", "ProxyEnable"}), store->writes());
  EXPECT_EQ(store->get("ProxyServer"), text("127.0.0.1:5060"));
  EXPECT_EQ(sp().currentPAC(), pacURL);
  EXPECT_EQ(lastEvent(), "系统代理已切换到 PAC：香港 01");
  auto afterPAC = sp().readProxyBackup();
  ASSERT_TRUE(afterPAC);
  // The claim moves from managed to managedPAC, and the field of the other kind is emptied.
  // Restore uses this to tell which setting to compare.
  EXPECT_EQ(afterPAC->managed, "");
  EXPECT_EQ(afterPAC->managedPAC, pacURL);
  EXPECT_EQ(afterPAC->server, "10.0.0.1:3128");
  EXPECT_EQ(afterPAC->enable, 1u);

  // PAC to another node's static proxy.
  ASSERT_TRUE(sp().setProxy(kNodeB));
  auto afterB = sp().readProxyBackup();
  ASSERT_TRUE(afterB);
  EXPECT_EQ(afterB->managed, "127.0.0.1:5061");
  EXPECT_EQ(afterB->managedPAC, "");
  EXPECT_EQ(afterB->nodeID, kNodeB);
  // The live switch was 0 under the PAC takeover, so a 1 here shows that the value came from the
  // first backup and not from the store.
  EXPECT_EQ(afterB->enable, 1u);
  EXPECT_EQ(afterB->server, "10.0.0.1:3128");
  EXPECT_EQ(afterB->override, "*.corp;<local>");
  EXPECT_EQ(afterB->autoConfig, "http://wpad.corp/proxy.pac");
  // The raw text is searched because the parsed field is empty both when the key is absent and
  // when it holds an empty text.
  EXPECT_EQ(test::readText(backupPath()).find("managedPAC"), std::string::npos);

  const int notificationsBefore = store->notifications();
  sp().restoreProxy();
  EXPECT_EQ(store->values(), userValues);
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(store->notifications(), notificationsBefore + 1);
  // Each key opened during the takeovers and the restore has been closed again.
  EXPECT_EQ(store->openKeys(), 0);
}

// Values missing before the takeover are saved as empty texts and as 0. Restore writes them back
// in that form and doesn't delete them, so the store ends up with entries it didn't have at first.
TEST_F(SystemProxyTest, RestoreWritesEmptySavedTextsAsEmptyValues) {
  store->erase("AutoConfigURL");
  store->erase("ProxyOverride");
  store->erase("ProxyEnable");
  ASSERT_TRUE(sp().setPAC(kNodeA));
  sp().restoreProxy();
  EXPECT_EQ(store->get("AutoConfigURL"), text(""));
  EXPECT_EQ(store->get("ProxyOverride"), text(""));
  EXPECT_EQ(store->get("ProxyEnable"), dword(0));
  EXPECT_EQ(store->get("ProxyServer"), text("10.0.0.1:3128"));
}

// Restore writes only while the settings still look like the program's. A static claim needs
// ProxyServer to equal the managed address and the PAC address to be empty; a PAC claim needs
// AutoConfigURL to equal the managed one and ignores ProxyServer. ProxyEnable counts for neither,
// so a proxy that was merely switched off is still restored. Whatever the outcome, the backup is
// removed.
TEST_F(SystemProxyTest, RestoreGivesUpWhenTheUserChangedTheSettings) {
  struct Case {
    const char* name;
    bool pac;
    // A plain function pointer, so the edits can't capture anything and get the store as an
    // argument.
    void (*edit)(MemoryProxyStore&);
    bool restored;
  };
  const Case cases[] = {
      {"static: proxy server edited", false,
       [](MemoryProxyStore& s) { s.putString("ProxyServer", "10.9.9.9:80"); }, false},
      {"static: PAC address set", false,
       [](MemoryProxyStore& s) { s.putString("AutoConfigURL", "http://other/x.pac"); }, false},
      {"static: proxy server deleted", false, [](MemoryProxyStore& s) { s.erase("ProxyServer"); }, false},
      {"static: only switched off", false, [](MemoryProxyStore& s) { s.putDword("ProxyEnable", 0); }, true},
      {"pac: PAC address cleared", true, [](MemoryProxyStore& s) { s.putString("AutoConfigURL", ""); },
       false},
      {"pac: PAC address of another port", true,
       [](MemoryProxyStore& s) { s.putString("AutoConfigURL", "http://127.0.0.1:15061/pac/x.pac"); }, false},
      {"pac: only the proxy server edited", true,
       [](MemoryProxyStore& s) { s.putString("ProxyServer", "10.9.9.9:80"); }, true},
      {"untouched", false, [](MemoryProxyStore&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the user's values, with a new store and a new proxy.
    TearDown();
    SetUp();
    ASSERT_TRUE(c.pac ? sp().setPAC(kNodeA) : sp().setProxy(kNodeA));
    c.edit(*store);
    // Taken after the edit, because giving up must preserve what the user has just set, not the
    // values from before the takeover.
    auto edited = store->values();
    store->clearWrites();
    sp().restoreProxy();
    EXPECT_FALSE(backupExists());
    if (c.restored) {
      EXPECT_EQ(store->values(), userValues);
    } else {
      // An empty list is stricter than equal values: it also rules out writing the same value
      // again.
      EXPECT_TRUE(store->writes().empty());
      EXPECT_EQ(store->values(), edited);
    }
  }
}

// Clear switches the proxy off and empties the PAC address but leaves ProxyServer and
// ProxyOverride in place. Nothing was taken over, so no backup appears, and the mode is saved to
// disk as well as in memory.
TEST_F(SystemProxyTest, ClearWithoutBackupDisablesAndRecordsTheMode) {
  ASSERT_TRUE(sp().applySystemProxy("clear", ""));
  EXPECT_EQ(store->get("ProxyEnable"), dword(0));
  EXPECT_EQ(store->get("AutoConfigURL"), text(""));
  EXPECT_EQ(store->get("ProxyServer"), text("10.0.0.1:3128"));
  EXPECT_EQ(store->get("ProxyOverride"), text("*.corp;<local>"));
  EXPECT_EQ(store->notifications(), 1);
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(cfg().systemProxyMode, "clear");
  EXPECT_NE(test::readText(dir.path() + "/data/settings.json").find("\"systemProxyMode\": \"clear\""),
            std::string::npos);
}

// Clear is the user's decision to have no proxy, so it ends the takeover without bringing the old
// proxy back. With the backup gone, a later restore has nothing to act on.
TEST_F(SystemProxyTest, ClearDuringTakeoverDropsTheClaimWithoutRestoring) {
  ASSERT_TRUE(sp().applySystemProxy("auto", kNodeA));
  ASSERT_TRUE(sp().applySystemProxy("clear", kNodeA));
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(store->get("ProxyEnable"), dword(0));
  EXPECT_EQ(store->get("ProxyServer"), text("127.0.0.1:5060"));  // nothing restored
  store->clearWrites();
  sp().restoreProxy();  // no takeover left
  EXPECT_TRUE(store->writes().empty());
}

TEST_F(SystemProxyTest, ClearStopsAtTheFirstFailedWrite) {
  ASSERT_TRUE(sp().setProxy(kNodeA));
  store->failWrite("ProxyEnable", "Access is denied.");
  auto r = sp().applySystemProxy("clear", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Access is denied.");
  // The claim is given up only once the writes have succeeded. After a failure the backup still
  // holds the user's values, and the stored mode stays as it was.
  EXPECT_TRUE(backupExists());
  EXPECT_EQ(cfg().systemProxyMode, "unchanged");
  EXPECT_EQ(store->get("AutoConfigURL"), text(""));
}

TEST_F(SystemProxyTest, TakeoverOfANodeThatDoesNotRunIsRefused) {
  running.erase(kNodeB);
  // A stored mode and node are set beforehand so that a refused request which still recorded its
  // own values would be noticed.
  cfg().systemProxyMode = "auto";
  cfg().systemProxyNode = kNodeA;
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {{"core not running", kNodeB},
                        {"disabled", kNodeOff},
                        {"unknown", "dddddddddddddddddddddddd"},
                        {"empty id", ""}};
  // The state isn't reset between rounds. A refusal must leave no trace, so a change that slipped
  // through in one round would also fail the rounds after it.
  for (const auto& c : cases) {
    for (const char* mode : {"auto", "pac"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode);
      auto r = sp().applySystemProxy(mode, c.id);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "请先启动该节点");
      EXPECT_EQ(cfg().systemProxyMode, "auto");
      EXPECT_EQ(cfg().systemProxyNode, kNodeA);
      EXPECT_TRUE(store->writes().empty());
      EXPECT_EQ(store->values(), userValues);
      EXPECT_FALSE(backupExists());
      EXPECT_EQ(store->notifications(), 0);
    }
  }
}

TEST_F(SystemProxyTest, InvalidModeIsRefusedAndUnchangedOnlyRecords) {
  auto r = sp().applySystemProxy("manual", kNodeA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无效系统代理模式");
  EXPECT_EQ(cfg().systemProxyMode, "unchanged");

  ASSERT_TRUE(sp().applySystemProxy("unchanged", kNodeB));
  // The mode was already "unchanged", so the new node id is what proves that the request was
  // recorded.
  EXPECT_EQ(cfg().systemProxyNode, kNodeB);
  EXPECT_EQ(store->values(), userValues);
  EXPECT_TRUE(store->writes().empty());
}

TEST_F(SystemProxyTest, StoppingTheManagedNodeRestoresButKeepsTheStoredMode) {
  ASSERT_TRUE(sp().applySystemProxy("auto", kNodeA));
  EXPECT_EQ(cfg().systemProxyMode, "auto");
  EXPECT_EQ(cfg().systemProxyNode, kNodeA);

  // Another node stopping changes nothing.
  running.erase(kNodeB);
  store->clearWrites();
  // Sync looks at the node named in the backup, which is node A, so node B stopping gives it no
  // reason to write.
  sp().syncProxy();
  EXPECT_TRUE(store->writes().empty());
  EXPECT_TRUE(backupExists());

  running.erase(kNodeA);
  sp().syncProxy();
  EXPECT_EQ(store->values(), userValues);
  EXPECT_FALSE(backupExists());
  // Restoring the system's settings is kept apart from the user's choice. If the stored mode were
  // reset here, the next start would have nothing to apply.
  EXPECT_EQ(cfg().systemProxyMode, "auto");
  EXPECT_EQ(cfg().systemProxyNode, kNodeA);

  // The next start applies the stored mode again, which needs the node running.
  auto again = sp().applySavedMode();
  // The saved mode passes through the same check as a direct request, so it fails until node A is
  // back in the running set.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "请先启动该节点");
  running.insert(kNodeA);
  ASSERT_TRUE(sp().applySavedMode());
  EXPECT_EQ(store->get("ProxyServer"), text("127.0.0.1:5060"));
  sp().restoreProxy();
  EXPECT_EQ(store->values(), userValues);
}

// Node A stays in the running set in both variants. What ends the takeover is the configuration:
// the node is either switched off or no longer found.
TEST_F(SystemProxyTest, DisablingOrDeletingTheManagedNodeEndsTheTakeover) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "disabled" : "deleted");
    TearDown();
    SetUp();
    ASSERT_TRUE(sp().setPAC(kNodeA));
    if (variant == 0) {
      cfg().nodes[0].enabled = false;
    } else {
      cfg().nodes.erase(cfg().nodes.begin());
    }
    sp().syncProxy();
    EXPECT_EQ(store->values(), userValues);
    EXPECT_FALSE(backupExists());
  }
}

// The takeover reaches the system's settings before the save fails, so it has to be undone: the
// user's values return, the backup goes, and mode and node keep their old contents. The second
// mode runs on the same fixture and relies on that.
TEST_F(SystemProxyTest, FailedSaveUndoesTheTakeover) {
  blockWrite("settings.json");
  for (const char* mode : {"auto", "pac"}) {
    SCOPED_TRACE(mode);
    auto r = sp().applySystemProxy(mode, kNodeA);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("settings.json"), std::string::npos) << r.error().message;
    EXPECT_EQ(cfg().systemProxyMode, "unchanged");
    EXPECT_EQ(cfg().systemProxyNode, "");
    EXPECT_EQ(store->values(), userValues);
    EXPECT_FALSE(backupExists());
  }
}

// The backup is written before the first change to the settings. In the other order a failure at
// this point would leave the user's values overwritten with no copy of them.
TEST_F(SystemProxyTest, UnwritableBackupLeavesTheSettingsUntouched) {
  blockWrite("proxy-backup.json");
  auto r = sp().setProxy(kNodeA);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("proxy-backup.json"), std::string::npos);
  EXPECT_TRUE(store->writes().empty());
  EXPECT_EQ(store->notifications(), 0);
}

TEST_F(SystemProxyTest, FailedSettingsWriteKeepsEarlierWritesAndTheBackup) {
  store->failWrite("ProxyEnable", "Access is denied.");
  auto r = sp().setProxy(kNodeA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Access is denied.");
  // The three writes before the failing one stay; nothing is rolled back. The backup remains as
  // the way back, and no notification is sent for a takeover that didn't finish.
  EXPECT_EQ((std::vector<std::string>{"ProxyServer", "ProxyOverride", "AutoConfigURL"}), store->writes());
  EXPECT_TRUE(backupExists());
  EXPECT_EQ(store->notifications(), 0);
  EXPECT_EQ(store->openKeys(), 0);
  // What was written is the program's, so a restore puts the user's values back.
  store->failWrite("ProxyEnable", "");
  // Passing an empty message above lifts the failure. Restore accepts the half-finished takeover
  // as its own because ProxyServer already holds the managed address and the PAC address is empty.
  sp().restoreProxy();
  EXPECT_EQ(store->values(), userValues);
}

TEST_F(SystemProxyTest, KeyThatCannotBeOpened) {
  store->failOpen("Access is denied.");
  auto r = sp().setPAC(kNodeA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Access is denied.");
  // The user's values couldn't be read, so there is nothing to save. The getters report the same
  // state as 0 and empty texts, not as an error.
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(sp().currentProxy().enable, 0u);
  EXPECT_EQ(sp().currentProxy().server, "");
  EXPECT_EQ(sp().currentPAC(), "");
  auto clear = sp().applySystemProxy("clear", "");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message, "Access is denied.");
}

// Being unable to look is different from finding the user's edits. The backup is kept, so a second
// restore succeeds once the key opens again.
TEST_F(SystemProxyTest, RestoreKeepsTheBackupWhileTheKeyCannotBeOpened) {
  ASSERT_TRUE(sp().setProxy(kNodeA));
  auto taken = store->values();
  store->failOpen("Access is denied.");
  sp().restoreProxy();
  EXPECT_TRUE(backupExists());
  EXPECT_EQ(store->values(), taken);
  store->failOpen("");
  sp().restoreProxy();
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(store->values(), userValues);
}

TEST_F(SystemProxyTest, BackupSurvivingACrashIsKeptOrRestoredAtStart) {
  // A backup left by a run that ended without restoring.
  const std::string left = R"({"enable": 1, "server": "10.0.0.1:3128", "override": "*.corp;<local>",
    "autoConfig": "http://wpad.corp/proxy.pac", "managed": "127.0.0.1:5060", "nodeID": ")" +
                           kNodeA + "\"}";
  // With ProxyEnable still 1 from SetUp, these values are what a static takeover of node A leaves
  // behind, so they match the managed address in the file.
  store->putString("ProxyServer", "127.0.0.1:5060");
  store->putString("ProxyOverride", kOverride);
  store->putString("AutoConfigURL", "");
  ASSERT_TRUE(writeFileAtomic(backupPath(), left));

  sp().syncProxy();  // node A runs again: keep the takeover
  EXPECT_TRUE(backupExists());
  EXPECT_TRUE(store->writes().empty());

  running.erase(kNodeA);
  sp().syncProxy();
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(store->values(), userValues);
}

// A wrong type in one field makes the whole file invalid; no part of it is used. Without a
// readable claim, restore neither writes to the store nor removes the file.
TEST_F(SystemProxyTest, UnreadableBackupIsNoTakeover) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"not JSON", "{"},
                        {"array", "[]"},
                        {"enable is text", R"({"enable": "1"})"},
                        {"negative enable", R"({"enable": -1})"},
                        {"server is a number", R"({"server": 5})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomic(backupPath(), c.text));
    EXPECT_FALSE(sp().readProxyBackup());
    sp().restoreProxy();
    EXPECT_TRUE(store->writes().empty());
    EXPECT_TRUE(backupExists());  // nothing is done
  }
  // A missing file is no backup either.
  fs::remove(backupPath());
  EXPECT_FALSE(sp().readProxyBackup());

  // A later takeover replaces the unreadable file with the user's values now.
  ASSERT_TRUE(writeFileAtomic(backupPath(), "{"));
  ASSERT_TRUE(sp().setProxy(kNodeA));
  // The unreadable file counts as no backup, so the takeover saves the live values. These are
  // still the user's, since the rounds above wrote nothing.
  auto b = sp().readProxyBackup();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->server, "10.0.0.1:3128");
}

TEST_F(SystemProxyTest, BackupReadsEveryField) {
  ASSERT_TRUE(writeFileAtomic(backupPath(), R"({"enable": 4294967297, "server": "s", "override": "o",
      "autoConfig": "a", "managed": "", "nodeID": "n", "managedPAC": "p", "extra": true})"));
  auto b = sp().readProxyBackup();
  ASSERT_TRUE(b);
  // The file's number is wider than a DWORD: 4294967297 is 2^32 + 1 and is read in full. Writing
  // it back keeps the low 32 bits, which are 1.
  EXPECT_EQ(b->enable, 4294967297u);
  EXPECT_EQ(b->server, "s");
  EXPECT_EQ(b->override, "o");
  EXPECT_EQ(b->autoConfig, "a");
  EXPECT_EQ(b->nodeID, "n");
  EXPECT_EQ(b->managedPAC, "p");
  // ProxyEnable is a DWORD: its low 32 bits are written back.
  store->putString("AutoConfigURL", "p");
  // The live PAC address was set to "p" to match managedPAC; otherwise restore would take it for a
  // user's edit and write nothing.
  sp().restoreProxy();
  EXPECT_EQ(store->get("ProxyEnable"), dword(1));
}

TEST_F(SystemProxyTest, PlatformWithoutSystemProxy) {
  auto none = std::make_shared<MemoryProxyStore>(false);
  // Replaces the fixture's proxy with one on an unsupported store. Its callback reports every node
  // as running, so the refusals below can't come from the node check.
  proxy = std::make_unique<SystemProxy>(*settings, kPanelPort, none, [](const Node&) { return true; });
  for (const char* mode : {"auto", "pac", "clear"}) {
    SCOPED_TRACE(mode);
    auto r = sp().applySystemProxy(mode, kNodeA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "本平台不支持系统代理");
    EXPECT_EQ(cfg().systemProxyMode, "unchanged");
  }
  // This mode only records the choice and doesn't touch the system's settings, so it works without
  // support for them.
  ASSERT_TRUE(sp().applySystemProxy("unchanged", kNodeA));
  EXPECT_EQ(cfg().systemProxyNode, kNodeA);
  EXPECT_EQ(sp().currentProxy().enable, 0u);
  EXPECT_EQ(sp().currentPAC(), "");
  // A backup brought over from elsewhere is left alone: nothing here took over.
  ASSERT_TRUE(writeFileAtomic(backupPath(), R"({"managed": "", "nodeID": "x"})"));
  sp().syncProxy();
  sp().restoreProxy();
  EXPECT_TRUE(backupExists());
  EXPECT_EQ(none->notifications(), 0);
  EXPECT_TRUE(none->writes().empty());
}

TEST(SystemProxySettings, LinuxEditionRefusesEveryChange) {
  // The checks below hold only where the platform has no system proxy, so other builds skip the
  // test.
  if (platform::kSystemProxy) GTEST_SKIP() << "this edition has the system's proxy settings";
  std::shared_ptr<platform::ProxySettingsStore> store = platform::systemProxySettings();
  EXPECT_EQ(store->supported(), platform::kSystemProxy);
  EXPECT_FALSE(platform::kSystemProxy);
  auto key = store->open();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "本平台不支持系统代理");

  // The takeover on this store refuses too, whatever runs. (That the
  // program uses this store is checked through its panel.)
  test::TempDir dir("nh-sysproxy");
  SettingsStore settings(dir.path() + "/data");
  SystemProxy proxy(settings, 15060, store, [](const Node&) { return true; });
  // The settings contain no node "x", yet the platform's message comes back and not the one about
  // starting the node: support is checked first.
  auto r = proxy.applySystemProxy("auto", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "本平台不支持系统代理");
}

}  // namespace
}  // namespace nodeharbor
