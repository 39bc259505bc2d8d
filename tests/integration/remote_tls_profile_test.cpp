// What the real program's HTTPS remote listener offers, as sslscan (Debian's
// package) sees it from outside: TLS 1.2 with forward-secret AEAD suites
// only, TLS 1.3, nothing older, no renegotiation, no compression.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "remote/auth.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program of that name on PATH, or "".
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset the stream is empty, so the loop body never runs and the result is "".
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir) / name;
    // An empty PATH entry joined with the name would give a path relative to the working
    // directory, so such entries are passed over.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The value of attribute name in one XML element's text, "" when absent.
std::string attribute(const std::string& element, const std::string& name) {
  // The leading space and the trailing =" tie the match to a whole attribute name: asking for
  // "version" does not hit sslversion="TLSv1.2".
  const std::string key = " " + name + "=\"";
  const auto at = element.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return element.substr(from, element.find('"', from) - from);
}

TEST(RemoteTlsProfile, OnlyAeadSuitesOnTls12AndTls13) {
  const std::string sslscan = onPath("sslscan");
  // A machine without the scanner skips the test instead of failing it.
  if (sslscan.empty()) GTEST_SKIP() << "sslscan is not installed (scripts/setup.sh installs it)";

  TempDir root;
  const int panel = freePort(), remote = freePort();
  fs::create_directories(root / "data");
  const std::string salt(48, 'f');
  // The remote listener is configured through the settings file, so this must be on disk before
  // the program starts. The hash is made with the same salt that is stored beside it.
  nlohmann::json s = {{"nodes", nlohmann::json::array()},
                      {"remote",
                       {{"enabled", true},
                        {"scheme", "https"},
                        {"port", remote},
                        {"username", "admin"},
                        {"salt", salt},
                        {"passwordHash", passwordHash("right-password", salt)}}}};
  writeText(root / "data/settings.json", s.dump());
  Child program(NODEHARBOR_BINARY, {"-dir", root.path(), "-panel", std::to_string(panel), "-no-open"});
  ASSERT_TRUE(waitForHttp(panel, 30s));
  // An answering panel does not show that the remote port is listening too, so the scan waits for
  // both.
  ASSERT_TRUE(waitForPort(remote, program));

  // --xml=- sends the XML to standard output, which is where the parsing below reads it from.
  auto scan = runProgram(sslscan, {"--no-colour", "--xml=-", "127.0.0.1:" + std::to_string(remote)}, 180s);
  ASSERT_EQ(scan.exitCode, 0) << scan.err;
  std::set<std::string> protocols;
  std::set<std::pair<std::string, std::string>> suites;
  bool renegotiationSeen = false;
  std::stringstream lines(scan.out);
  for (std::string line; std::getline(lines, line);) {
    // The scanner also lists protocols that are switched off, so presence alone proves nothing;
    // only enabled="1" counts.
    if (line.find("<protocol ") != std::string::npos && attribute(line, "enabled") == "1")
      protocols.insert(attribute(line, "type") + " " + attribute(line, "version"));
    // The set folds a suite reported more than once for a version into one entry, so the counts
    // below are of distinct suites.
    if (line.find("<cipher ") != std::string::npos)
      suites.emplace(attribute(line, "sslversion"), attribute(line, "cipher"));
    if (line.find("<renegotiation ") != std::string::npos) {
      renegotiationSeen = true;
      EXPECT_EQ(attribute(line, "supported"), "0") << line;
    }
    if (line.find("<compression ") != std::string::npos) {
      EXPECT_EQ(attribute(line, "supported"), "0") << line;
    }
  }
  // Without this, output lacking the element would pass, because the check on "supported" would
  // never run.
  EXPECT_TRUE(renegotiationSeen) << scan.out;
  EXPECT_EQ(protocols, (std::set<std::string>{"tls 1.2", "tls 1.3"})) << scan.out;

  // Both the ECDSA and the RSA names are acceptable here; the count at the end narrows them to
  // three.
  const std::set<std::string> tls12 = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                       "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
                                       "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"};
  const std::set<std::string> tls13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                       "TLS_CHACHA20_POLY1305_SHA256"};
  int seen12 = 0, seen13 = 0;
  for (const auto& [version, suite] : suites) {
    SCOPED_TRACE(version + " " + suite);
    if (version == "TLSv1.2") {
      ++seen12;
      EXPECT_EQ(tls12.count(suite), 1u);
    } else if (version == "TLSv1.3") {
      ++seen13;
      EXPECT_EQ(tls13.count(suite), 1u);
    } else {
      ADD_FAILURE() << "a suite of another protocol version";
    }
  }
  // The generated certificate is ECDSA: its three TLS 1.2 suites, and every
  // TLS 1.3 suite OpenSSL offers by default.
  EXPECT_EQ(seen12, 3) << scan.out;
  // Three distinct suites, each found in a list of three, means the whole list was offered.
  EXPECT_EQ(seen13, 3) << scan.out;
  program.signal(SIGTERM);
  program.wait(20s);
}

}  // namespace
}  // namespace nodeharbor::test
