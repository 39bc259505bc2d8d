#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "temp_dir.h"

namespace nodeharbor {
namespace {

using test::TempDir;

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
  EXPECT_FALSE(fileExists(path + ".tmp"));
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
      {"rename_over_dir", writeFileAtomic(dir / "dir", "x"),
       "rename " + (dir / "dir.tmp") + " " + (dir / "dir") + ": Is a directory"},
      {"exclusive_existing",
       platform::File::open(dir / "file", platform::OpenMode::WriteExclusive).map([](auto&&) {}),
       "open " + (dir / "file") + ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.want);
  }
  // A failed rename keeps what was written beside the old entry.
  EXPECT_EQ(readFile(dir / "dir.tmp").value_or("<error>"), "x");
}

// Whatever stands at the temporary name is never written through: the
// result is a fresh owner-only regular file and a link's target is untouched.
TEST(Files, AtomicWriteIgnoresWhatStandsAtTheTemporaryName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp, const std::string& outside)> plant;
  };
  const Case cases[] = {
      {"link to a file outside", [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
       }},
      {"dangling link", [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + ".absent").c_str(), tmp.c_str()), 0);
       }},
      {"fifo", [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }},
      {"leftover file", [](const std::string& tmp, const std::string&) {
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
    EXPECT_FALSE(fileExists(path + ".tmp"));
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

}  // namespace
}  // namespace nodeharbor
