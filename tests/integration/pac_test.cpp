// PAC scripts served by the real program on its panel port.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
const std::string kBinary = NODEHARBOR_BINARY;
// The same id is written into the settings and used in the request paths, so the two must stay
// equal.
const std::string kNode = "0123456789abcdef01234567";

TEST(PacService, ServesScriptsOnThePanel) {
  TempDir root;
  fs::create_directories(root / "data");
  // A stopped node with a port, one without, and a stored PAC mode, which
  // this edition cannot apply: it must neither fail the start nor pretend.
  std::ofstream(root / "data/settings.json")
      << R"({"routingMode":"bypass-cn","pacBypass":"# lan\nNAS.Home.Arpa",
    "systemProxyMode":"pac","systemProxyNode":")" +
             kNode + R"(","nodes":[
    {"id":")" +
             kNode + R"(","name":"n","engine":"xray","port":5077,"enabled":false,"outbound":{}},
    {"id":"ffffffffffffffffffffffff","name":"m","engine":"xray","port":0,"enabled":false,"outbound":{}}]})";
  int port = freePort();
  Child program(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
  // The program needs time to open its panel, and requests sent earlier would fail to connect.
  ASSERT_TRUE(waitForHttp(port, std::chrono::seconds(20)));

  auto get = httpRequest(port, "GET", "/pac/" + kNode + ".pac");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers["content-type"], "application/x-ns-proxy-autoconfig; charset=utf-8");
  EXPECT_EQ(get.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(get.headers["content-disposition"], "inline; filename=\"nodeharbor.pac\"");
  // Searching backwards from position 0 tests for a prefix. The escaped bytes are the UTF-8 form
  // of a dash. The stored port 5077 appears although the node is stopped.
  EXPECT_EQ(get.body.rfind("// nodeharbor PAC \xE2\x80\x94 fixed node port 5077;", 0), 0u) << get.body;
  // The stored bypass text has two lines: the one beginning with # is dropped as a comment, and
  // NAS.Home.Arpa is lowered to nas.home.arpa.
  EXPECT_NE(get.body.find("\nvar bypass = [\"nas.home.arpa\"];\n"), std::string::npos);
  EXPECT_NE(get.body.find("return \"PROXY 127.0.0.1:5077\";\n}\n"), std::string::npos);

  auto bare = httpRequest(port, "GET", "/pac/" + kNode);
  EXPECT_EQ(bare.status, 200);
  // The .pac ending is optional and must not change the script.
  EXPECT_EQ(bare.body, get.body);

  auto head = httpRequest(port, "HEAD", "/pac/" + kNode + ".pac");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
  EXPECT_EQ(head.headers["cache-control"], get.headers["cache-control"]);
  EXPECT_EQ(head.headers["content-disposition"], get.headers["content-disposition"]);
  // HEAD sends no body but must announce the length that GET would send.
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    int status;
    // Null marks the redirect case, where the Location header is checked instead of the body and
    // content type.
    const char* body;
  };
  const Case cases[] = {
      {"unknown node", "GET", "/pac/aaaaaaaaaaaaaaaaaaaaaaaa.pac", 404, "404 page not found\n"},
      {"node without a port", "GET", "/pac/ffffffffffffffffffffffff.pac", 404, "404 page not found\n"},
      {"POST", "POST", "/pac/" + kNode + ".pac", 405, "Method not allowed\n"},
      {"DELETE", "DELETE", "/pac/" + kNode + ".pac", 405, "Method not allowed\n"},
      {"prefix without slash", "GET", "/pac", 301, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpRequest(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.headers["location"], "/pac/");
    }
  }

  // The program is asked to stop and waited for before its files are read, so nothing can still
  // change them.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(15)).exitCode, 0);
  // The stored mode stays for a later run; no takeover was recorded.
  EXPECT_FALSE(exists(root / "data/proxy-backup.json"));
  auto settings = readText(root / "data/settings.json");
  // The match has no space after the colon, as this test wrote it. The program's own saves put one
  // there, so this also shows that the file was not rewritten.
  EXPECT_NE(settings.find("\"systemProxyMode\":\"pac\""), std::string::npos) << settings;
}

}  // namespace
}  // namespace nodeharbor::test
