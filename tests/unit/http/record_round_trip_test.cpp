// Every persisted record member read, written, patched and shown, byte for
// byte against the fixtures in testdata/record_round_trip/. The fixtures are
// the program's own answers; NODEHARBOR_WRITE_FIXTURES=1 writes them anew
// from the running code (the tests are then skipped, not passed), so that a
// change of any answer shows up as a diff of those files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "env.h"
#include "http/api.h"
#include "http/panel.h"
#include "http/state.h"
#include "platform/fs.h"
#include "settings/store.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

// Names are appended directly to this path, so the trailing slash has to stay. The same path
// serves both modes: it is read when comparing and written in fixture mode, so new answers land in
// the source tree.
const std::string kFixtures =
    std::string(NODEHARBOR_SOURCE_DIR) + "/tests/unit/http/testdata/record_round_trip/";
// Handed to every App built here. No test in this file opens a listener itself: requests go
// straight to decodePanelRequest and servePanelRequest.
constexpr int kPanelPort = 15999;

// Only the exact value "1" turns fixture mode on; unset, empty or "true" all leave the tests
// comparing.
bool writing() {
  const char* v = std::getenv("NODEHARBOR_WRITE_FIXTURES");
  // The null check has to come first, because a std::string must not be built from a null pointer.
  return v && std::string(v) == "1";
}

// Returns the bytes untranslated. A file that cannot be opened gives an empty string and no error,
// so callers take empty to mean missing and check for it themselves.
std::string readFixture(const std::string& name) {
  std::ifstream in(kFixtures + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares text with the fixture, or writes it in fixture mode.
void matchFixture(const std::string& name, const std::string& text) {
  // Fixture mode returns before any comparison. The temporary stream truncates the old file and is
  // closed at the end of the statement, so the text is complete on disk when this function
  // returns.
  if (writing()) {
    std::ofstream(kFixtures + name, std::ios::binary) << text;
    return;
  }
  const std::string want = readFixture(name);
  // Without this check a missing file would show up only as a confusing difference from empty
  // text. ASSERT leaves just this helper: the calling test is marked failed but runs on to its
  // next step.
  ASSERT_FALSE(want.empty()) << "missing fixture " << name;
  EXPECT_EQ(text, want) << name;
}

// The raw text of a top-level member of a compact JSON object.
std::string memberText(const std::string& doc, const std::string& key) {
  // Scans the text instead of parsing it, so the member comes back byte for byte, with its number
  // spelling and member order intact. depth counts the brackets open outside strings, and 1 means
  // directly inside the outer object. With key "nodes", {"a":{"nodes":1},"nodes":[2]} gives [2]:
  // the inner name sits at depth 2 and is passed over.
  int depth = 0;
  bool inString = false;
  // The colon is part of the pattern, so a string value that happens to equal the key does not
  // match. It also ties the search to compact output, since a space before the colon would hide
  // the member, and to keys that need no escapes.
  const std::string want = "\"" + key + "\":";
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    // Tested before inString is set below, while i still stands on the opening quote of a possible
    // name. The first match wins if a name is repeated.
    if (depth == 1 && c == '"' && doc.compare(i, want.size(), want) == 0) {
      size_t begin = i + want.size(), end = begin;
      // A second scan with its own state finds where the value ends: d is the nesting inside the
      // value, s tells whether the scan is in a string. Commas and brackets within strings are
      // therefore never taken for the end.
      int d = 0;
      bool s = false;
      for (; end < doc.size(); ++end) {
        const char e = doc[end];
        if (s) {
          if (e == '\\')
            ++end;
          else if (e == '"')
            s = false;
          continue;
        }
        if (e == '"') s = true;
        if (e == '{' || e == '[') ++d;
        if (e == '}' || e == ']') --d;
        // d is updated before this test. In {"a":{"x":1,"y":2},"b":3} the comma after 1 is seen at
        // d 1 and passed, and the one after the closing brace at d 0 ends the value of a. The last
        // member has no comma after it: the outer brace takes d to -1 and ends 3.
        if (d < 0 || (d == 0 && e == ',')) break;
      }
      return doc.substr(begin, end - begin);
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
  }
  // Empty means the member was not found, since any JSON value has at least one character.
  return {};
}

// The members of the state document that come from the records: settings,
// subscriptions and remote as written, and the node objects without their
// live traffic and health records.
std::string recordMembers(const std::string& doc) {
  // The three members are copied as raw text, one line each, so even a change in spacing or member
  // order shows in the fixture.
  std::string out;
  for (const char* key : {"settings", "subscriptions", "remote"})
    out += std::string(key) + " " + memberText(doc, key) + "\n";
  // Nodes have to be parsed, unlike the members above, because two members are taken out of each
  // object before it is written again.
  auto nodes = parseOrderedJSON(memberText(doc, "nodes"));
  // The marker goes into the compared text, so unreadable nodes appear as a fixture difference
  // instead of a crash. The cores line is left out in that case.
  if (!nodes) return out + "nodes unreadable\n";
  for (auto& n : *nodes) {
    n.erase("stats");
    n.erase("health");
    out += "node " + dumpJSON(n) + "\n";
  }
  std::string cores = memberText(doc, "cores");
  out += "cores " + cores + "\n";
  return out;
}

// Call load() first: it creates app_, which saved() and state() use without a null check. Each
// helper takes mu itself and lets it go before returning, so a test calls them without holding the
// lock.
class RecordRoundTrip : public ::testing::Test {
 protected:
  // An ofstream creates no directories, so without data/ the file written by load() would silently
  // not exist.
  void SetUp() override { ASSERT_TRUE(makeDirs(root_ / "data")); }

  // Loads text as data/settings.json into a fresh program state.
  Status load(const std::string& text) {
    // The stream is a temporary and closes at the end of this statement, so the whole input is on
    // disk before the App reads it.
    std::ofstream(root_ / "data/settings.json", std::ios::binary) << text;
    // A new App for each call keeps the records of one input from showing up in the answers for
    // the next. The old one is destroyed only after the new one has been constructed.
    app_ = std::make_unique<App>(root_.path(), kPanelPort);
    StateLock l(app_->mu);
    return app_->load();
  }
  std::string saved() {
    {
      // The inner block limits the lock to the save; the file is read after mu is released.
      StateLock l(app_->mu);
      // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
      // function that returns a string.
      EXPECT_TRUE(app_->save());
    }
    std::ifstream in(root_ / "data/settings.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string state() {
    StateLock l(app_->mu);
    return stateText(app_->panelServices());
  }

  // The order of these members matters: xdg_ is initialised from root_, and destruction runs in
  // reverse, so the App goes first, while its directory and the environment setting still exist.
  test::TempDir root_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", root_ / "xdg"};
  std::unique_ptr<App> app_;
};

// Each input read, written back and shown.
TEST_F(RecordRoundTrip, ReadWrittenAndShown) {
  for (const char* name : {"full", "lenient", "migrated", "kept"}) {
    SCOPED_TRACE(name);
    // The inputs are kept by hand: fixture mode rewrites the .written.json and .state.txt files
    // but never these.
    const std::string input = readFixture(std::string(name) + ".json");
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(load(input));
    matchFixture(std::string(name) + ".written.json", saved());
    matchFixture(std::string(name) + ".state.txt", recordMembers(state()));
    // What was written reads back to the same file.
    ASSERT_TRUE(load(saved()));
    // Compared with the same fixture as the first pass, so the written form has to be stable:
    // reading full.written.json and saving again must give full.written.json. In load(saved()) the
    // argument is evaluated first, so the text is taken from the old App before load() overwrites
    // the file and replaces it.
    matchFixture(std::string(name) + ".written.json", saved());
  }
  if (writing()) GTEST_SKIP() << "fixtures written";
}

// Files the reader refuses, each with the decoder's exact text; the file is
// left as it was.
TEST_F(RecordRoundTrip, RefusedFiles) {
  // One wrong-typed value for every member of every record, and the few
  // numbers that are no int64.
  const std::vector<std::string> inputs = {
      R"([])",
      R"("text")",
      R"({"nodes":{}})",
      R"({"nodes":[1]})",
      R"({"nodes":[{"id":1}]})",
      R"({"nodes":[{"name":true}]})",
      R"({"nodes":[{"originalName":[]}]})",
      R"({"nodes":[{"protocol":{}}]})",
      R"({"nodes":[{"engine":2}]})",
      R"({"nodes":[{"server":false}]})",
      R"({"nodes":[{"port":"1"}]})",
      R"({"nodes":[{"port":1.5}]})",
      R"({"nodes":[{"enabled":"true"}]})",
      R"({"nodes":[{"route":1}]})",
      R"({"nodes":[{"source":[]}]})",
      R"({"nodes":[{"outbound":[]}]})",
      R"({"nodes":[{"outbound":"x"}]})",
      R"({"subscriptions":{}})",
      R"({"subscriptions":["x"]})",
      R"({"subscriptions":[{"id":1}]})",
      R"({"subscriptions":[{"name":1}]})",
      R"({"subscriptions":[{"url":1}]})",
      R"({"subscriptions":[{"updated":1}]})",
      R"({"subscriptions":[{"error":1}]})",
      R"({"subscriptions":[{"upload":"1"}]})",
      R"({"subscriptions":[{"download":true}]})",
      R"({"subscriptions":[{"total":1.25}]})",
      R"({"subscriptions":[{"expire":[]}]})",
      R"({"subscriptions":[{"updateInterval":{}}]})",
      R"({"startPort":"5060"})",
      R"({"startPort":9223372036854775808})",
      R"({"startPort":-9223372036854775809})",
      R"({"autoUpdate":1})",
      R"({"autoSubscribe":"yes"})",
      R"({"autostart":[]})",
      R"({"updated":[]})",
      R"({"updated":"x"})",
      R"({"updated":{"xray":1}})",
      R"({"openBrowser":0})",
      R"({"resumeNodes":{}})",
      R"({"defaultRoute":1})",
      R"({"routingMode":true})",
      R"({"logLevel":[]})",
      R"({"subscribeHours":"6"})",
      R"({"healthMonitor":"true"})",
      R"({"healthInterval":60.5})",
      R"({"autoDownload":1})",
      R"({"autoDeploy":"false"})",
      R"({"remote":[]})",
      R"({"remote":"x"})",
      R"({"remote":{"scheme":1}})",
      R"({"remote":{"enabled":"true"}})",
      R"({"remote":{"port":"15061"}})",
      R"({"remote":{"username":1}})",
      R"({"remote":{"passwordHash":1}})",
      R"({"remote":{"salt":1}})",
      R"({"remote":{"certFile":1}})",
      R"({"remote":{"keyFile":1}})",
      R"({"pacBypass":1})",
      R"({"systemProxyMode":1})",
      R"({"systemProxyNode":1})",
      R"({"maxNodes":"many"})",
      R"({"startPort":1,"autoUpdate":"x","nodes":[{"port":"y"}]})",
      R"({"nodes":[{"id":"a"}],"nodes":[{"id":1}]})",
      R"({"nodes":)",
  };
  // All answers go into one fixture in the order of the inputs, so adding or moving an input
  // changes refused.txt as well.
  std::string answers;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto read = load(input);
    // An input that is accepted ends the test here, before the fixture is compared or written. It
    // also guards the read.error() below, which needs a failed result.
    ASSERT_FALSE(read);
    answers += input + "\n  " + read.error().message + "\n";
    // Read again from disk to show that a refused load did not replace the user's file with
    // defaults. This is checked in fixture mode too.
    std::ifstream in(root_ / "data/settings.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), input);
  }
  matchFixture("refused.txt", answers);
  if (writing()) GTEST_SKIP() << "fixtures written";
}

// A settings patch over the default settings: its answer, and the state's
// settings member and the file after it.
struct PatchCase {
  // Used as the failure trace and as the heading of the case in patches.txt.
  const char* name;
  const char* body;
  // The exact message expected with status 400. A case that has one must also leave the settings
  // as they were.
  const char* error;  // nullptr: accepted
};

// Limits are tested on both sides: port 1024 is accepted and 1023 refused. A value of the wrong
// type gets the general JSON message instead of the range message, while null is accepted. The
// cases with several failures drop one bad member at a time and so pin the checking order: port,
// subscription hours, health interval, default route, log level, PAC rules, node limit.
const PatchCase kPatchCases[] = {
    {"start_port", R"({"startPort":6000})", nullptr},
    {"start_port_low_edge", R"({"startPort":1024})", nullptr},
    {"start_port_high_edge", R"({"startPort":65000})", nullptr},
    {"start_port_low", R"({"startPort":1023})", "起始端口必须在 1024–65000"},
    {"start_port_high", R"({"startPort":65001})", "起始端口必须在 1024–65000"},
    {"start_port_text", R"({"startPort":"6000"})", "请求内容不是有效 JSON"},
    {"start_port_fraction", R"({"startPort":6000.5})", "请求内容不是有效 JSON"},
    {"start_port_huge", R"({"startPort":18446744073709551615})", "请求内容不是有效 JSON"},
    {"start_port_null", R"({"startPort":null})", nullptr},
    {"start_port_any_case", R"({"STARTPORT":7000})", nullptr},
    {"auto_update", R"({"autoUpdate":true})", nullptr},
    {"auto_update_number", R"({"autoUpdate":1})", "请求内容不是有效 JSON"},
    {"auto_subscribe", R"({"autoSubscribe":true})", nullptr},
    {"auto_subscribe_text", R"({"autoSubscribe":"true"})", "请求内容不是有效 JSON"},
    {"autostart_on", R"({"autostart":true})", nullptr},
    {"autostart_off", R"({"autostart":false})", nullptr},
    {"autostart_list", R"({"autostart":[]})", "请求内容不是有效 JSON"},
    {"open_browser", R"({"openBrowser":false})", nullptr},
    {"open_browser_text", R"({"openBrowser":"no"})", "请求内容不是有效 JSON"},
    {"resume_nodes", R"({"resumeNodes":false})", nullptr},
    {"resume_nodes_object", R"({"resumeNodes":{}})", "请求内容不是有效 JSON"},
    {"default_route_proxy", R"({"defaultRoute":"proxy"})", nullptr},
    {"default_route_bypass", R"({"defaultRoute":"bypass-cn"})", nullptr},
    {"default_route_blacklist", R"({"defaultRoute":"blacklist"})", nullptr},
    {"default_route_inherit", R"({"defaultRoute":"inherit"})", nullptr},
    {"default_route_direct", R"({"defaultRoute":"direct"})", "无效默认出口策略"},
    {"default_route_empty", R"({"defaultRoute":""})", "无效默认出口策略"},
    {"default_route_case", R"({"defaultRoute":"Proxy"})", "无效默认出口策略"},
    {"default_route_number", R"({"defaultRoute":1})", "请求内容不是有效 JSON"},
    {"log_level_error", R"({"logLevel":"error"})", nullptr},
    {"log_level_info", R"({"logLevel":"info"})", nullptr},
    {"log_level_debug", R"({"logLevel":"debug"})", nullptr},
    {"log_level_warning", R"({"logLevel":"warning"})", nullptr},
    {"log_level_trace", R"({"logLevel":"trace"})", "无效日志等级"},
    {"log_level_empty", R"({"logLevel":""})", "无效日志等级"},
    {"log_level_bool", R"({"logLevel":false})", "请求内容不是有效 JSON"},
    {"subscribe_hours", R"({"subscribeHours":24})", nullptr},
    {"subscribe_hours_low_edge", R"({"subscribeHours":1})", nullptr},
    {"subscribe_hours_high_edge", R"({"subscribeHours":168})", nullptr},
    {"subscribe_hours_zero", R"({"subscribeHours":0})", "订阅更新间隔必须在 1–168 小时"},
    {"subscribe_hours_high", R"({"subscribeHours":169})", "订阅更新间隔必须在 1–168 小时"},
    {"subscribe_hours_text", R"({"subscribeHours":"24"})", "请求内容不是有效 JSON"},
    {"pac_bypass", R"({"pacBypass":"*.corp.example\nintranet.local"})", nullptr},
    {"pac_bypass_empty", R"({"pacBypass":""})", nullptr},
    {"pac_bypass_url", R"({"pacBypass":"http://x.example"})",
     "PAC 规则每行一个域名或 *.example.com，不要填写 URL 或端口"},
    {"pac_bypass_number", R"({"pacBypass":5})", "请求内容不是有效 JSON"},
    {"health_monitor", R"({"healthMonitor":false})", nullptr},
    {"health_monitor_number", R"({"healthMonitor":0})", "请求内容不是有效 JSON"},
    {"health_interval", R"({"healthInterval":120})", nullptr},
    {"health_interval_low_edge", R"({"healthInterval":30})", nullptr},
    {"health_interval_high_edge", R"({"healthInterval":3600})", nullptr},
    {"health_interval_low", R"({"healthInterval":29})", "可用性检测间隔必须在 30–3600 秒"},
    {"health_interval_high", R"({"healthInterval":3601})", "可用性检测间隔必须在 30–3600 秒"},
    {"health_interval_text", R"({"healthInterval":"60"})", "请求内容不是有效 JSON"},
    {"auto_download", R"({"autoDownload":false})", nullptr},
    {"auto_download_text", R"({"autoDownload":"false"})", "请求内容不是有效 JSON"},
    {"auto_deploy", R"({"autoDeploy":true})", nullptr},
    {"auto_deploy_null", R"({"autoDeploy":null})", nullptr},
    {"auto_deploy_number", R"({"autoDeploy":1})", "请求内容不是有效 JSON"},
    {"max_nodes", R"({"maxNodes":500})", nullptr},
    {"max_nodes_low_edge", R"({"maxNodes":1})", nullptr},
    {"max_nodes_high_edge", R"({"maxNodes":1000000})", nullptr},
    {"max_nodes_zero", R"({"maxNodes":0})", "节点数量上限必须在 1–1000000"},
    {"max_nodes_high", R"({"maxNodes":1000001})", "节点数量上限必须在 1–1000000"},
    {"max_nodes_text", R"({"maxNodes":"10"})", "请求内容不是有效 JSON"},
    // Members a patch may not set are ignored, whatever their value.
    {"routing_mode_ignored", R"({"routingMode":"proxy"})", nullptr},
    {"system_proxy_mode_ignored", R"({"systemProxyMode":"pac","systemProxyNode":"x"})", nullptr},
    {"lists_ignored", R"({"nodes":[{"id":"x"}],"subscriptions":5,"updated":{"xray":"1"}})", nullptr},
    {"unknown_ignored", R"({"colour":"green","startport2":1})", nullptr},
    // The remote record is decoded in a settings body too, and only typed.
    {"remote_ignored", R"({"remote":{"port":16000}})", nullptr},
    {"remote_wrong_type", R"({"remote":{"port":"16000"}})", "请求内容不是有效 JSON"},
    // Several failures: the first in the checking order is reported.
    {"all_wrong",
     R"({"maxNodes":0,"pacBypass":"http://x","logLevel":"x","defaultRoute":"x","healthInterval":1,"subscribeHours":0,"startPort":1})",
     "起始端口必须在 1024–65000"},
    {"all_but_port",
     R"({"maxNodes":0,"pacBypass":"http://x","logLevel":"x","defaultRoute":"x","healthInterval":1,"subscribeHours":0})",
     "订阅更新间隔必须在 1–168 小时"},
    {"from_interval",
     R"({"maxNodes":0,"pacBypass":"http://x","logLevel":"x","defaultRoute":"x","healthInterval":1})",
     "可用性检测间隔必须在 30–3600 秒"},
    {"from_route", R"({"maxNodes":0,"pacBypass":"http://x","logLevel":"x","defaultRoute":"x"})",
     "无效默认出口策略"},
    {"from_level", R"({"maxNodes":0,"pacBypass":"http://x","logLevel":"x"})", "无效日志等级"},
    {"from_pac", R"({"maxNodes":0,"pacBypass":"http://x"})",
     "PAC 规则每行一个域名或 *.example.com，不要填写 URL 或端口"},
    {"good_and_bad", R"({"autoUpdate":true,"startPort":6000,"logLevel":"x"})", "无效日志等级"},
    {"every_member",
     R"({"startPort":6001,"autoUpdate":true,"autoSubscribe":true,"autostart":true,"openBrowser":false,"resumeNodes":false,"defaultRoute":"blacklist","logLevel":"info","subscribeHours":48,"pacBypass":"a.example","healthMonitor":false,"healthInterval":300,"autoDownload":false,"autoDeploy":true,"maxNodes":42})",
     nullptr},
    {"not_an_object", R"([1])", "请求内容不是有效 JSON"},
    {"null_body", R"(null)", nullptr},
};

// Compares each answer twice: the status and message with the table, then the answer, the settings
// and the file together with patches.txt. A wrong message in the table therefore fails even in
// fixture mode.
TEST_F(RecordRoundTrip, SettingsPatches) {
  std::string answers;
  for (const auto& c : kPatchCases) {
    SCOPED_TRACE(c.name);
    // Directory and App are new for every case, so an accepted patch cannot affect the next one.
    // Only the XDG_CONFIG_HOME set by the test class is shared between cases.
    test::TempDir root;
    ASSERT_TRUE(makeDirs(root / "data"));
    App app(root.path(), kPanelPort);
    std::string before;
    {
      StateLock l(app.mu);
      // No settings.json was written to this directory, so load() must succeed without one and the
      // patch applies to the defaults.
      ASSERT_TRUE(app.load());
      before = stateText(app.panelServices());
    }
    HttpResponse res;
    auto decoded = decodePanelRequest(c.body);
    // A body that fails to decode never reaches the handler. The test builds the 400 answer
    // itself, in the form the handler uses, so both kinds of refusal pass the same checks below.
    // The message is inserted unescaped and so must hold no quotes or backslashes.
    if (!decoded) {
      res.status = 400;
      res.body = "{\"error\":\"" + decoded.error().message + "\"}\n";
    } else {
      // Called with mu released: the block that took the first state has ended, and the next one
      // locks again only after the answer is there.
      servePanelRequest(app.panelServices(), "/api/settings", *decoded, res);
    }
    if (c.error) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
    } else {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "{\"ok\":true}\n");
    }
    std::string after;
    {
      StateLock l(app.mu);
      after = stateText(app.panelServices());
    }
    // If the patch left no file behind, the stream yields nothing and the recorded line is just
    // "file" with no text after it.
    std::ifstream in(root / "data/settings.json", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    if (c.error) {
      // A patch applies as a whole or not at all. In good_and_bad, autoUpdate and startPort 6000
      // are valid, but logLevel "x" is refused, so neither of the valid ones may show up in the
      // settings.
      EXPECT_EQ(memberText(after, "settings"), memberText(before, "settings"));
    }
    // res.body already ends in a newline, which is why none is added before the settings line.
    answers += std::string(c.name) + " " + c.body + "\n  " + std::to_string(res.status) + " " + res.body +
               "  settings " + memberText(after, "settings") + "\n  file " + file.str() + "\n";
  }
  matchFixture("patches.txt", answers);
  if (writing()) GTEST_SKIP() << "fixtures written";
}

// The remote record as the panel's request decodes it.
TEST_F(RecordRoundTrip, RemoteRequests) {
  // These rows carry no expected result: remote_requests.txt alone holds the answers. They cover
  // names in any letter case, null and unknown members, a wrong type for each member, and a
  // repeated remote object.
  const char* bodies[] = {
      R"({"remote":{"scheme":"http","enabled":true,"port":16000,"username":"admin","passwordHash":"h","salt":"s","certFile":"/c.pem","keyFile":"/k.pem"},"password":"0123456789"})",
      R"({"REMOTE":{"SCHEME":"https","Enabled":false,"PORT":1,"UserName":"u","PASSWORDHASH":"x","SALT":"y","CERTFILE":"c","KEYFILE":"k"}})",
      R"({"remote":{"scheme":null,"enabled":null,"port":null,"extra":[1,2]}})",
      R"({"remote":null})",
      R"({"remote":{}})",
      R"({"remote":[]})",
      R"({"remote":{"scheme":1}})",
      R"({"remote":{"enabled":"true"}})",
      R"({"remote":{"port":1.5}})",
      R"({"remote":{"port":"1"}})",
      R"({"remote":{"username":false}})",
      R"({"remote":{"passwordHash":0}})",
      R"({"remote":{"salt":[]}})",
      R"({"remote":{"certFile":{}}})",
      R"({"remote":{"keyFile":2}})",
      R"({"remote":{"port":5},"remote":{"username":"second"}})",
  };
  std::string answers;
  for (const char* body : bodies) {
    // Only the decoder runs here, with no App and no handler, so values are checked for type but
    // not for range.
    auto r = decodePanelRequest(body);
    answers += std::string(body) + "\n  ";
    // The decoded record is written out in full, so members that the body left out or set to null
    // show the value they ended up with. The password is a member of the request beside remote,
    // not inside it, and is therefore added separately.
    answers += r ? dumpJSON(toJson(r->remote)) + " password=" + r->password : "error " + r.error().message;
    answers += "\n";
  }
  matchFixture("remote_requests.txt", answers);
  if (writing()) GTEST_SKIP() << "fixtures written";
}

}  // namespace
}  // namespace nodeharbor
