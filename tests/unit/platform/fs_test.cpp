#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace nodeharbor {
namespace {

using test::TempDir;

// The names in dir, sorted.
std::vector<std::string> entries(const std::string& dir) {
  auto names = platform::listDir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteMakesOwnerOnlyParentsAndReplaces) {
  TempDir dir;
  const std::string path = dir / "a/b/settings.json";
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  ASSERT_TRUE(writeFileAtomic(path, "two"));
  EXPECT_EQ(readFile(path).value_or("<error>"), "two");
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(Files, ErrorTexts) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "file", "x"));
  ASSERT_TRUE(makeDirs(dir / "dir"));
  struct Case {
    const char* name;
    Status result;
    std::string want;
  };
  const Case cases[] = {
      {"read_missing", readFile(dir / "missing").map([](auto&&) {}),
       "open " + (dir / "missing") + ": No such file or directory"},
      {"tail_missing", readFileTail(dir / "missing", 4).map([](auto&&) {}),
       "open " + (dir / "missing") + ": No such file or directory"},
      {"dirs_through_file", makeDirs(dir / "file/sub/deeper"),
       "mkdir " + (dir / "file") + ": Not a directory"},
      {"dirs_over_file", makeDirs(dir / "file"), "mkdir " + (dir / "file") + ": Not a directory"},
      {"exclusive_existing",
       platform::File::open(dir / "file", platform::OpenMode::WriteExclusive).map([](auto&&) {}),
       "open " + (dir / "file") + ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.want);
  }
}

// Every write goes through a name of its own, and a failed one leaves
// nothing behind: the entry in the way and its neighbours stay as they were.
TEST(Files, FailedRenameRemovesItsTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "data/settings.json/inner"));
  ASSERT_TRUE(writeFileAtomic(dir / "data/other.json", "keep"));
  for (int i = 0; i < 3; ++i) {
    auto r = writeFileAtomic(dir / "data/settings.json", "x");
    ASSERT_FALSE(r);
    const std::string& text = r.error().message;
    // "rename <data>/settings.json.<random>.tmp <data>/settings.json: Is a directory"
    const std::string from = "rename " + (dir / "data/settings.json.");
    ASSERT_EQ(text.rfind(from, 0), 0u) << text;
    const std::string to = ".tmp " + (dir / "data/settings.json") + ": Is a directory";
    ASSERT_GT(text.size(), from.size() + to.size()) << text;
    EXPECT_EQ(text.substr(text.size() - to.size()), to) << text;
    const std::string random = text.substr(from.size(), text.size() - from.size() - to.size());
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(entries(dir / "data"), (std::vector<std::string>{"other.json", "settings.json"}));
  }
  EXPECT_EQ(entries(dir / "data/settings.json"), std::vector<std::string>{"inner"});
  EXPECT_EQ(readFile(dir / "data/other.json").value_or("<error>"), "keep");
}

// Whatever stands beside the target, a leftover under the temporary name of
// an earlier version included, is never written through: the result is a
// fresh owner-only regular file and a link's target is untouched.
TEST(Files, AtomicWriteIgnoresWhatStandsBesideTheTarget) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp, const std::string& outside)> plant;
  };
  const Case cases[] = {
      {"link to a file outside",
       [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
       }},
      {"dangling link",
       [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + ".absent").c_str(), tmp.c_str()), 0);
       }},
      {"fifo", [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }},
      {"leftover file",
       [](const std::string& tmp, const std::string&) {
         ASSERT_TRUE(writeFileAtomic(tmp, "stale"));
         ::chmod(tmp.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_TRUE(writeFileAtomic(outside, "keep"));
    ::chmod(outside.c_str(), 0644);
    const std::string path = dir / "data/settings.json";
    ASSERT_TRUE(makeDirs(dir / "data"));
    c.plant(path + ".tmp", outside);
    ASSERT_TRUE(writeFileAtomic(path, "secret"));
    EXPECT_EQ(readFile(path).value_or("<error>"), "secret");
    EXPECT_EQ(modeOf(path), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(outside).value_or("<error>"), "keep");
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_EQ(entries(dir / "data"), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
    EXPECT_FALSE(fileExists(outside + ".absent"));
  }
}

// Reading never waits on, nor runs away with, what is not a regular file.
TEST(Files, ReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_TRUE(makeDirs(dir / "dir"));
  for (const char* name : {"fifo", "zero", "dir"}) {
    SCOPED_TRACE(name);
    auto r = readFile(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + (dir / name) + ": not a regular file");
  }
}

TEST(Files, TailKeepsTheLastBytes) {
  TempDir dir;
  const std::string path = dir / "log";
  ASSERT_TRUE(writeFileAtomic(path, "0123456789"));
  struct Case {
    const char* name;
    size_t limit;
    const char* want;
  };
  const Case cases[] = {
      {"shorter_file", 64, "0123456789"}, {"exact", 10, "0123456789"}, {"cut", 3, "789"}, {"none", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFileTail(path, c.limit).value_or("<error>"), c.want);
  }
}

TEST(Files, AppendGoesToTheEndForEveryHandle) {
  TempDir dir;
  const std::string path = dir / "process.log";
  ASSERT_TRUE(writeFileAtomic(path, "old\n"));
  auto first = platform::File::open(path, platform::OpenMode::Append);
  auto second = platform::File::open(path, platform::OpenMode::Append);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("a\n"));
  ASSERT_TRUE(second->write("b\n"));
  ASSERT_TRUE(first->write("c\n"));
  ASSERT_TRUE(first->close());
  EXPECT_FALSE(first->isOpen());
  EXPECT_EQ(readFile(path).value_or("<error>"), "old\na\nb\nc\n");
  auto fresh = platform::File::open(dir / "fresh.log", platform::OpenMode::Append);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(modeOf(dir / "fresh.log"), 0600u);
}

TEST(Files, AppendNeverGoesThroughALinkOrToAPipe) {
  TempDir dir;
  const std::string target = dir / "outside.txt";
  ASSERT_TRUE(writeFileAtomic(target, "kept\n"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"link_to_a_file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links"},
      {"dangling_link",
       [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "made-through-link").c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links"},
      // Nobody reads the pipe: refused at once instead of waiting for a reader.
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".log");
    c.plant(path);
    auto f = platform::File::open(path, platform::OpenMode::Append);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "open " + path + ": " + c.reason);
  }
  EXPECT_EQ(readFile(target).value_or("<error>"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "made-through-link"));
}

}  // namespace
}  // namespace nodeharbor
