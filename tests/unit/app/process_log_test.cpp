#include "app/process_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The file's lines, each without its "YYYY/MM/DD HH:MM:SS " prefix (checked).
std::vector<std::string> messages(const std::string& path) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(test::readText(path));
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

struct Step {
  std::chrono::seconds after;  // time passed since the step before
  const char* message;         // nullptr: close the log
};

TEST(ProcessLog, RepeatsAreFoldedWithTheirCount) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"burst then another message",
       {{0s, "A"}, {1s, "A"}, {1s, "A"}, {1s, "B"}},
       {"A", "previous message (repeated 2 more times)", "B"}},
      {"burst then the same past the window",
       {{0s, "A"}, {1s, "A"}, {1s, "A"}, {10s, "A"}},
       {"A", "A (repeated 2 more times)"}},
      {"window counts from the line written, not the last repeat",
       {{0s, "A"}, {6s, "A"}, {6s, "A"}},
       {"A", "A (repeated 1 more times)"}},
      {"same message past the window without repeats", {{0s, "A"}, {11s, "A"}}, {"A", "A"}},
      {"alternating messages are all written", {{0s, "A"}, {0s, "B"}, {0s, "A"}}, {"A", "B", "A"}},
      {"closing writes the open count",
       {{0s, "A"}, {1s, "A"}, {0s, nullptr}},
       {"A", "previous message (repeated 1 more times)"}},
      {"one line for a message ending in a newline", {{0s, "A\n"}, {0s, "B"}}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto now = std::chrono::steady_clock::time_point() + 1h;
    ProcessLog log([&now] { return now; });
    const std::string path = dir / "nodeharbor.log";
    ASSERT_TRUE(log.open(path));
    for (const auto& s : c.steps) {
      now += s.after;
      if (s.message)
        log.log(s.message);
      else
        log.close();
    }
    log.close();
    EXPECT_EQ(messages(path), c.want);
  }
}

// Past the limit the file moves to ".previous" (replacing an older one) and
// the log goes on in a fresh owner-only file; no line is lost or split.
TEST(ProcessLog, RotatesPastTheSizeLimit) {
  TempDir dir;
  const std::string path = dir / "nodeharbor.log";
  const std::string previous = path + ".previous";
  test::writeText(previous, "older\n");
  const std::string filler(1000, 'x');
  // A line takes 20 + 6 + 1000 + 1 bytes: the file passes the limit on line
  // kLinesPerFile, and the next line opens the new file.
  const std::size_t kLinesPerFile = ProcessLog::kRotateSize / 1027 + 1;
  {
    ProcessLog log;
    ASSERT_TRUE(log.open(path));
    for (std::size_t i = 0; i < 2 * kLinesPerFile + 5; ++i) log.log(std::to_string(100000 + i) + filler);
  }
  std::vector<std::string> before = messages(previous), current = messages(path);
  ASSERT_EQ(before.size(), kLinesPerFile);
  ASSERT_EQ(current.size(), 5u);
  EXPECT_EQ(before.front(), std::to_string(100000 + kLinesPerFile) + filler);
  for (std::size_t i = 0; i < current.size(); ++i)
    EXPECT_EQ(current[i], std::to_string(100000 + 2 * kLinesPerFile + i) + filler);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file left past the limit by an earlier run is moved aside on open; one
// within it is appended to.
TEST(ProcessLog, OpenMovesAnOversizedFileAside) {
  struct Case {
    const char* name;
    std::size_t size;
    bool movedAside;
  };
  const Case cases[] = {
      {"room for the line", ProcessLog::kRotateSize - 64, false},
      {"past the limit", ProcessLog::kRotateSize + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "nodeharbor.log";
    const std::string old(c.size, 'o');
    test::writeText(path, old);
    {
      ProcessLog log;
      ASSERT_TRUE(log.open(path));
      log.log("new");
    }
    const std::string text = test::readText(path);
    if (c.movedAside) {
      EXPECT_EQ(test::readText(path + ".previous"), old);
      EXPECT_EQ(messages(path), std::vector<std::string>{"new"});
    } else {
      EXPECT_FALSE(test::exists(path + ".previous"));
      ASSERT_GT(text.size(), old.size());
      EXPECT_EQ(text.substr(0, old.size()), old);
      EXPECT_EQ(text.substr(old.size() + 20), "new\n");
    }
  }
}

}  // namespace
}  // namespace nodeharbor
