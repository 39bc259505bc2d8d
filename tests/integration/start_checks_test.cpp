// What the program finds in its data directory at start: files a killed run
// left behind are cleared away, and data files that are not regular files
// stop the start with a message instead of holding it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBinary = NODEHARBOR_BINARY;

TEST(StartChecks, LeftoversOfAKilledRunAreRemoved) {
  TempDir root;
  fs::create_directories(root / "data");
  writeText(root / "data/settings.json", R"({"routingMode":"proxy","nodes":[]})");
  const std::vector<std::string> leftovers = {
      "health-probe-8675309.json",       // a check's core document
      "settings.json.0f1e2d3c4b5a.tmp",  // an interrupted save
      "traffic.json.tmp",                // the name an earlier version used
  };
  for (const auto& name : leftovers) writeText(root / ("data/" + name), "{\"secret\":1}");
  // Look-alikes that are not the program's leftovers stay.
  const std::vector<std::string> kept = {"health-probe-notes.txt", "my-health-probe-1.json", "tmp.json"};
  for (const auto& name : kept) writeText(root / ("data/" + name), "mine");

  const int port = freePort();
  const std::vector<std::string> args{"-dir", root.path(), "-panel", std::to_string(port), "-no-open"};
  Child first(kBinary, args);
  ASSERT_TRUE(waitForHttp(port, 20s)) << first.err();
  for (const auto& name : leftovers) EXPECT_FALSE(exists(root / ("data/" + name))) << name;
  for (const auto& name : kept) EXPECT_EQ(readText(root / ("data/" + name)), "mine") << name;

  // A second instance finds the panel taken and leaves the files of the one
  // running alone, half-written ones included.
  const std::string busy = root / "data/settings.json.a1b2c3d4e5f6.tmp";
  writeText(busy, "{");
  auto second = runProgram(kBinary, args);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(readText(busy), "{");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(20s).exitCode, 0);
}

// A data file that is a pipe or a device is refused at once: the program
// ends with status 1, names the file in its log and leaves the entry as it was.
TEST(StartChecks, DataFilesThatAreNotRegularFilesStopTheStart) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> plant;
    bool fifo;  // what stays afterwards
  };
  const Case cases[] = {
      {"settings as a pipe", "settings.json",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"settings linked to a device", "settings.json",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, false},
      {"traffic as a pipe", "traffic.json",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "data");
    if (std::string(c.file) != "settings.json")
      writeText(root / "data/settings.json", R"({"routingMode":"proxy","nodes":[]})");
    const std::string path = root / ("data/" + std::string(c.file));
    c.plant(path);
    const int port = freePort();
    // The limit only bounds a hang: a refused start ends at once.
    auto r = runProgram(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"}, 30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string log = readText(root / "data/nodeharbor.log");
    EXPECT_NE(log.find("open " + path + ": not a regular file\n"), std::string::npos) << log;
    EXPECT_FALSE(portOpen(port));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
  }
}

}  // namespace
}  // namespace nodeharbor::test
