// The AI API through the real program on 127.0.0.1, with the stand-in core
// as both engines: the body checks, the reads, and every write reaching the
// panel operation it stands for, seen through the reads afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"
#include "version.h"
#include "wait.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
// Runs one freshly started program per test and talks to it over HTTP. The fixture writes a
// settings file holding two disabled nodes and one subscription, starts the program on that
// directory and waits until it answers. The tests then send requests through v1(), or through
// read() and node() when a JSON document with status 200 is expected. One test walks a table of
// accepted and refused requests, one compares the reads with the panel's state document, and one
// makes changes and looks for their effect. Steps inside a test share the running program, so
// their order matters.
const std::string kBinary = NODEHARBOR_BINARY;
// These identifiers go straight into the settings file, so the tests can build paths from them.
// Nodes and subscriptions created during a test get theirs from the reply instead.
const std::string kXray = "0123456789abcdef01234567";
const std::string kSingBox = "89abcdef0123456789abcdef";
const std::string kSub = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kJSON = "application/json";

// GoogleTest builds a new fixture object for each TEST_F, so no test sees the settings, ports or
// process of another.
class ApiV1Test : public ::testing::Test {
 protected:
  // Engines and settings have to be on disk before the program is started, because it is launched
  // on this directory and the tests expect it to know both nodes from the first request.
  void SetUp() override {
    installEngines(root_.path());
    fs::create_directories(root_ / "data");
    startPort_ = freePort();
    // Several values are planted for later checks. The password must stay out of the status
    // document but appear in a share link, port 0 is what reassign has to replace, and "stale"
    // must give way to a real node id. The node order counts too: the sing-box node is read back
    // as nodes[1].
    json settings = {{"startPort", startPort_},
                     {"routingMode", "bypass-cn"},
                     {"healthMonitor", false},
                     {"systemProxyNode", "stale"},
                     {"nodes",
                      {{{"id", kXray},
                        {"name", "香港 01"},
                        {"protocol", "socks"},
                        {"engine", "xray"},
                        {"server", "127.0.0.1"},
                        {"port", freePort()},
                        {"enabled", false},
                        {"route", "inherit"},
                        {"source", "手动导入"},
                        {"outbound",
                         {{"protocol", "socks"},
                          {"settings",
                           {{"servers",
                             {{{"address", "127.0.0.1"},
                               {"port", 9},
                               {"users", {{{"user", "u"}, {"pass", "s3cret-pass"}}}}}}}}},
                          {"streamSettings", {{"network", "raw"}}}}}},
                       {{"id", kSingBox},
                        {"name", "sb"},
                        {"protocol", "http"},
                        {"engine", "sing-box"},
                        {"server", "127.0.0.1"},
                        {"port", 0},
                        {"enabled", false},
                        {"route", "inherit"},
                        {"source", "手动导入"},
                        {"outbound", {{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", 9}}}}}},
                     {"subscriptions",
                      {{{"id", kSub},
                        {"name", "old"},
                        {"url", subscription_.url("/sub")},
                        {"updated", ""},
                        {"error", ""}}}}};
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the program starts.
    std::ofstream(root_ / "data/settings.json") << settings.dump();
    port_ = freePort();
    // Health checks are pointed at the local check site, which keeps them on this machine.
    program_ = std::make_unique<Child>(
        kBinary, std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (root_ / "xdg"),
                                 "NODEHARBOR_HEALTH_URLS=" + checkSite_.url("/generate_204")});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a program that did not come
    // up is reported once here and not as a string of failed requests.
    ASSERT_TRUE(waitForHttp(port_, 20s));
  }

  // A v1 request; a content type of "" sends none.
  HttpReply v1(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& contentType = kJSON) {
    // The default content type is sent even with an empty body. A test that wants the header
    // absent has to pass "" explicitly.
    std::map<std::string, std::string> headers;
    if (!contentType.empty()) headers["Content-Type"] = contentType;
    return httpRequest(port_, method, "/api/v1/" + path, headers, body);
  }
  // Uses EXPECT because ASSERT macros need a function returning void. Parsing without exceptions
  // turns a malformed reply into a discarded value, so the failure is recorded together with the
  // body.
  json read(const std::string& path) {
    auto r = v1("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.body;
    return doc;
  }
  // Goes through read(), so it also expects the node to exist. Checks for a missing node call v1()
  // directly.
  json node(const std::string& id) { return read("nodes/" + id); }

  // Members are destroyed in reverse order, so the directory outlives the program and both local
  // servers.
  TempDir root_;
  int port_ = 0;
  int startPort_ = 0;
  LocalHttpServer checkSite_{[](const LocalRequest&) { return LocalReply{204, {}, ""}; }};
  // Gives the same two links whatever path is asked, so a refresh yields two nodes and only the
  // recorded request target tells which subscription was fetched.
  LocalHttpServer subscription_{[](const LocalRequest&) {
    return LocalReply{200, {}, "socks://dTpw@127.0.0.1:9#from-sub-1\nsocks://dTpw@127.0.0.1:10#from-sub-2\n"};
  }};
  // Declared last so that it is destroyed first, while the directory and the servers it was
  // pointed at still exist.
  std::unique_ptr<Child> program_;
};

TEST_F(ApiV1Test, BodyAndPathChecks) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string contentType;
    int status;
    // Refusals of the body or the path are plain text. A request that gets as far as its operation
    // is answered in JSON, even when the operation refuses it with 400.
    std::string answer;  // plain text; empty: a JSON answer
  };
  // Hides the fixture's node() inside this test; here it is a path.
  const std::string node = "nodes/" + kXray;
  // The rows on "unknown" show the order of the checks: text/plain gives 415, then "{" gives 400,
  // and only a well-formed "{}" gets as far as the 404. Row order matters as well: "charset" sets
  // the mode to proxy and "object_then_white_space" later sets blacklist, which is the value
  // expected after the loop. A new row that changes the routing mode must keep that in mind.
  const Case cases[] = {
      {"no_body_needs_no_type", "POST", node + "/stop", "", "", 200, ""},
      {"text_plain", "POST", "routing", R"({"mode":"proxy"})", "text/plain", 415,
       "Use Content-Type: application/json"},
      {"type_too_short", "POST", "routing", R"({"mode":"proxy"})", "application/jso", 415,
       "Use Content-Type: application/json"},
      {"type_case_sensitive", "POST", "routing", R"({"mode":"proxy"})", "Application/json", 415,
       "Use Content-Type: application/json"},
      {"no_type_with_body", "POST", "routing", R"({"mode":"proxy"})", "", 415,
       "Use Content-Type: application/json"},
      {"charset", "POST", "routing", R"({"mode":"proxy"})", "application/json; charset=utf-8", 200, ""},
      {"array", "POST", "routing", "[]", kJSON, 400, "Invalid JSON object"},
      {"null", "POST", "routing", "null", kJSON, 400, "Invalid JSON object"},
      {"number", "POST", "routing", "5", kJSON, 400, "Invalid JSON object"},
      {"white_space_only", "POST", "routing", "  \n", kJSON, 400, "Invalid JSON object"},
      {"malformed", "POST", "routing", R"({"mode":)", kJSON, 400, "Invalid JSON object"},
      {"bad_member", "POST", "routing", R"({"mode":proxy})", kJSON, 400, "Invalid JSON object"},
      {"two_objects", "POST", "routing", "{}{}", kJSON, 400, "One JSON object required"},
      {"object_then_text", "POST", "routing", R"({"mode":"proxy"} x)", kJSON, 400,
       "One JSON object required"},
      {"object_then_white_space", "POST", "routing", "{\"mode\":\"blacklist\"} \n\t", kJSON, 200, ""},
      {"braces_in_strings", "POST", "routing", R"({"mode":"}{\"[","x":[{}]})", kJSON, 400, ""},
      {"wrong_member_type", "POST", node + "/route", R"({"route":5})", kJSON, 400, ""},
      {"delete_action", "DELETE", node + "/start", "", "", 404, "404 page not found"},
      {"post_node", "POST", node, "{}", kJSON, 404, "404 page not found"},
      {"too_long", "POST", node + "/start/now", "{}", kJSON, 404, "404 page not found"},
      {"delete_import", "DELETE", "nodes/import", "", "", 404, "404 page not found"},
      {"import_is_no_node", "POST", "nodes/import/start", "{}", kJSON, 404, "404 page not found"},
      {"get_path_posted", "POST", "status", "{}", kJSON, 404, "404 page not found"},
      {"unknown_text_plain", "POST", "unknown", "{}", "text/plain", 415,
       "Use Content-Type: application/json"},
      {"unknown_malformed", "POST", "unknown", "{", kJSON, 400, "Invalid JSON object"},
      {"unknown_two", "POST", "unknown", "{} {}", kJSON, 400, "One JSON object required"},
      {"unknown_object", "POST", "unknown", "{}", kJSON, 404, "404 page not found"},
      {"unknown_no_body", "POST", "unknown", "", "", 404, "404 page not found"},
      {"refresh_needs_three", "POST", "subscriptions/" + kSub + "/refresh/x", "", "", 404,
       "404 page not found"},
      {"get_unknown", "GET", "unknown", "", "", 404, "404 page not found"},
      {"get_missing_node", "GET", "nodes/ffffffffffffffffffffffff", "", "", 404, "404 page not found"},
      {"get_node_action", "GET", node + "/start", "", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v1(c.method, c.path, c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answer.empty()) {
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
      auto doc = json::parse(r.body, nullptr, false);
      // A failed ASSERT leaves the whole test, so the rows after this one are not run.
      ASSERT_TRUE(doc.is_object()) << r.body;
      // Checks both directions: a 400 such as "wrong_member_type" must carry an error member, and
      // a 200 such as "charset" must not.
      EXPECT_EQ(doc.contains("error"), c.status == 400) << r.body;
    } else {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.answer + "\n");
    }
  }
  // The accepted routing changes went through; the refused ones did not.
  EXPECT_EQ(read("status")["routingMode"], "blacklist");

  // A body over 8 MiB is never decoded.
  auto big = v1("POST", "stop-all", "{}" + std::string((8u << 20) + 1, ' '));
  // The body is 2 + 8388608 + 1 = 8388611 bytes, three over the limit. An object followed by white
  // space is accepted when short, as the table shows, so the size alone causes this refusal.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Invalid JSON object\n");

  for (const char* method : {"PUT", "HEAD", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // Sent without body or type, so the 405 can't be mistaken for a body refusal.
    auto r = v1(method, "status", "", "");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers["allow"], "GET, POST, DELETE");
    // A reply to HEAD carries no body, so the text is compared for the other methods only. The
    // conversion to std::string makes this a comparison of text, not of pointers.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n");
    }
  }
}

TEST_F(ApiV1Test, ReadsAndTheStatusDocument) {
  auto status = v1("GET", "status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.headers["content-type"], "application/json; charset=utf-8");
  // Searches the raw text, so a leak is found at any depth. "/sub" is part of the stored
  // subscription address, and the quotes around token limit the match to a member of exactly that
  // name.
  for (const char* secret : {"s3cret-pass", "/sub", "\"token\"", "passwordHash", "salt", "outbound"})
    EXPECT_EQ(status.body.find(secret), std::string::npos) << secret;
  auto doc = json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // nlohmann::json keeps object members sorted by key, so this list must be alphabetical.
  // Comparing the whole list catches an added member as well as a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"appUpdate", "cores", "nodes", "platform", "remote",
                                            "routingMode", "systemPAC", "systemProxy", "systemProxyEnabled",
                                            "systemProxyMode", "traffic", "version"}));
  EXPECT_EQ(doc["version"], kVersion);
  EXPECT_EQ(
      doc["platform"],
      json::parse(
          R"({"os":"linux","arch":"amd64","server":true,"systemProxy":false,"tray":false,"desktopAutostart":false})"));
  EXPECT_EQ(doc["routingMode"], "bypass-cn");
  // The settings file sets no systemProxyMode, so this is the default.
  EXPECT_EQ(doc["systemProxyMode"], "unchanged");
  EXPECT_EQ(doc["appUpdate"]["phase"], "idle");
  EXPECT_EQ(doc["cores"][0]["engine"], "xray");
  EXPECT_EQ(doc["cores"][0]["installed"], true);

  // The parts are the state document's own.
  auto state = json::parse(httpRequest(port_, "GET", "/api/state").body);
  for (const char* k : {"nodes", "cores", "remote", "platform", "systemProxy", "systemPAC"})
    EXPECT_EQ(doc[k], state[k]) << k;
  // Compares the whole document, so a further member beside "nodes" would fail too.
  EXPECT_EQ(read("nodes"), (json{{"nodes", state["nodes"]}}));
  EXPECT_EQ(read("subscriptions"), (json{{"subscriptions", state["subscriptions"]}}));
  EXPECT_EQ(node(kSingBox), state["nodes"][1]);
  auto traffic = read("traffic");
  EXPECT_EQ(traffic["sampleIntervalSeconds"], 1);
  // This node has not run in this test, yet it already has a traffic entry.
  EXPECT_TRUE(traffic["nodes"].contains(kXray));
  // Trailing and doubled slashes name the same resources.
  EXPECT_EQ(v1("GET", "nodes/").status, 200);
  // Calls httpRequest directly because v1() would add the slash whose absence is being tested.
  EXPECT_EQ(httpRequest(port_, "GET", "/api/v1").status, 301);

  auto guide = v1("GET", "guide");
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.headers["content-type"], "text/markdown; charset=utf-8");
  EXPECT_TRUE(guide.body.starts_with("# nodeharbor AI API v1\n")) << guide.body.substr(0, 80);
  auto openapi = read("openapi.json");
  // The description has to be the guide byte for byte, so the two can't drift apart.
  EXPECT_EQ(openapi["info"]["description"], guide.body);
  EXPECT_EQ(openapi["openapi"], "3.0.3");
  EXPECT_EQ(openapi["info"]["version"], kVersion);
}

TEST_F(ApiV1Test, WritesReachTheirPanelOperations) {
  // Start, with no body at all; the node runs on its port.
  auto started = v1("POST", "nodes/" + kXray + "/start", "", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"ok\":true}\n");
  EXPECT_EQ(node(kXray)["status"], "running");
  const int port = node(kXray)["port"];
  EXPECT_TRUE(portOpen(port));

  auto stopped = v1("POST", "nodes/" + kXray + "/stop", "{}");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(node(kXray)["status"], "stopped");
  // Polls, because the port may take a moment to close after the node is reported as stopped.
  EXPECT_TRUE(eventually([&] { return !portOpen(port); }));

  // The action comes from the path, the route from the body.
  EXPECT_EQ(v1("POST", "nodes/" + kXray + "/route", R"({"route":"proxy","action":"delete"})").status, 200);
  // That the node can still be read also shows that the "delete" in the body was ignored.
  EXPECT_EQ(node(kXray)["route"], "proxy");
  // The node's own route wins over the global mode, which is still bypass-cn here.
  EXPECT_EQ(node(kXray)["effectiveRoute"], "proxy");
  // An absent member goes as null, which the panel reads as the empty text.
  auto noRoute = v1("POST", "nodes/" + kXray + "/route", "{}");
  EXPECT_EQ(noRoute.status, 400) << noRoute.body;
  EXPECT_EQ(node(kXray)["route"], "proxy");

  EXPECT_EQ(v1("POST", "nodes/" + kXray + "/rename", R"({"name":"东京 02"})").status, 200);
  EXPECT_EQ(node(kXray)["name"], "东京 02");

  auto share = v1("POST", "nodes/" + kXray + "/share", "");
  ASSERT_EQ(share.status, 200) << share.body;
  auto link = json::parse(share.body);
  EXPECT_EQ(link["name"], "东京 02");
  EXPECT_EQ(link["protocol"], "socks");
  // The share link has to contain the password that the status document must leave out.
  EXPECT_NE(link["url"].get<std::string>().find("s3cret-pass"), std::string::npos);

  // The check runs through the node to the local check site, which its
  // outbound (a closed port) never reaches.
  auto tested = v1("POST", "nodes/" + kXray + "/test", "");
  EXPECT_EQ(tested.status, 400) << tested.body;
  // The failed check answers 400 but still leaves its result on the node.
  EXPECT_EQ(node(kXray)["health"]["status"], "offline");

  // Reassign gives the stopped sing-box node the first free port from the start port.
  EXPECT_EQ(node(kSingBox)["port"], 0);
  EXPECT_EQ(v1("POST", "nodes/" + kSingBox + "/reassign", "{}").status, 200);
  // Only a lower bound, since the start port itself may be taken by now and a higher one chosen.
  EXPECT_GE(node(kSingBox)["port"].get<int>(), startPort_);

  EXPECT_EQ(v1("POST", "routing", R"({"mode":"proxy"})").status, 200);
  EXPECT_EQ(read("status")["routingMode"], "proxy");

  // This edition has no system proxy: the panel's own refusal comes back.
  for (const std::string& path : {"nodes/" + kXray + "/system-proxy", "nodes/" + kXray + "/pac-proxy"}) {
    auto r = v1("POST", path, "");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(json::parse(r.body)["error"], "本平台不支持系统代理") << path;
  }
  auto bogus = v1("POST", "system-proxy", R"({"mode":"bogus","nodeId":"x"})");
  EXPECT_EQ(json::parse(bogus.body)["error"], "无效系统代理模式");
  // nodeId becomes the panel's id: the stored node follows it, and the
  // restore empties it again.
  auto savedSettings = [&] { return json::parse(readText(root_ / "data/settings.json")); };
  EXPECT_EQ(v1("POST", "system-proxy", R"({"mode":"unchanged","nodeId":")" + kXray + R"("})").status, 200);
  EXPECT_EQ(read("status")["systemProxyMode"], "unchanged");
  // Read from the file because the status document has no member for the stored node. The value
  // was "stale" at the start, so this shows the write took place.
  EXPECT_EQ(savedSettings()["systemProxyNode"], kXray);
  EXPECT_EQ(v1("POST", "system-proxy/restore", "").status, 200);
  EXPECT_EQ(savedSettings()["systemProxyMode"], "unchanged");
  EXPECT_EQ(savedSettings()["systemProxyNode"], "");

  // Import: the path's own operation, not a node named "import".
  auto imported = v1("POST", "nodes/import", R"({"text":"socks://dTpw@127.0.0.1:9#imported","deploy":true})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto result = json::parse(imported.body);
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(result["deployed"], 1);
  // The identifier is made by the program, so the later reads depend on this reply.
  const std::string fresh = result["nodeIds"][0];
  EXPECT_EQ(node(fresh)["name"], "imported");
  EXPECT_EQ(node(fresh)["status"], "running");
  auto notDeployed =
      v1("POST", "nodes/import", R"({"text":"socks://dTpw@127.0.0.1:11#second","deploy":false})");
  ASSERT_EQ(notDeployed.status, 200) << notDeployed.body;
  EXPECT_EQ(json::parse(notDeployed.body)["deployed"], 0);
  // Differs from the first import in deploy, so the node is stored but not started.
  EXPECT_EQ(node(json::parse(notDeployed.body)["nodeIds"][0])["status"], "stopped");

  EXPECT_EQ(v1("POST", "stop-all", "").status, 200);
  // This node was running since its import, so stop-all had something to stop.
  EXPECT_EQ(node(fresh)["status"], "stopped");

  // Subscriptions: added, then refreshed from the local server.
  auto added =
      v1("POST", "subscriptions", json{{"name", "新订阅"}, {"url", subscription_.url("/new")}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string sub = json::parse(added.body)["id"];
  auto subs = read("subscriptions")["subscriptions"];
  // The seeded subscription plus the new one; the ASSERT guards the subs[1] reads below.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1]["id"], sub);
  EXPECT_EQ(subs[1]["name"], "新订阅");
  auto noUrl = v1("POST", "subscriptions", R"({"name":"x"})");
  EXPECT_EQ(json::parse(noUrl.body)["error"], "请填写有效的 HTTP / HTTPS 订阅地址");

  // Two seeded and two imported nodes make 4 here, so the refresh should bring the list to 6.
  const size_t before = read("nodes")["nodes"].size();
  auto refreshed = v1("POST", "subscriptions/" + sub + "/refresh", "");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(json::parse(refreshed.body)["count"], 2);
  // Both subscriptions would deliver the same links, so the target is what proves that the new one
  // was fetched.
  EXPECT_EQ(subscription_.requests().back().target, "/new");
  EXPECT_EQ(read("nodes")["nodes"].size(), before + 2);
  EXPECT_NE(read("subscriptions")["subscriptions"][1]["updated"], "");

  // Delete: the node is gone.
  auto deleted = v1("DELETE", "nodes/" + kSingBox);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(v1("GET", "nodes/" + kSingBox).status, 404);
  // Deleting again reaches the panel operation and returns its JSON error, whereas the GET above
  // ends in a 404.
  EXPECT_EQ(json::parse(v1("DELETE", "nodes/" + kSingBox).body)["error"], "节点不存在");
}

}  // namespace
}  // namespace nodeharbor::test
