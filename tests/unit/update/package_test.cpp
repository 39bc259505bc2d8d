/*
 * Builds update packages in memory and checks what unpacking accepts and what it leaves on disk. A
 * map from names to bytes feeds both manifestFor, which lists the digests, and membersOf, which
 * makes the archive members; giving the two different maps yields a package that contradicts its
 * manifest. A refused package must leave the staging directory empty. The last tests copy rule
 * sets from a staging directory into an installation without replacing any.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "packages.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "update/update.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using test::PackageMember;

const std::string kExe(platform::editionNames().executable);

// The manifest of files (name -> bytes) as the release tool writes it.
std::string manifestFor(const std::map<std::string, std::string>& files, const std::string& version = "1.2.3",
                        const std::string& platformText = std::string(platform::editionNames().platform)) {
  // Made an object explicitly, since an empty map would otherwise leave it null.
  Json listed = Json::object();
  for (const auto& [name, bytes] : files) listed[name] = sha256Hex(bytes);
  return Json{{"application", "nodeharbor"},
              {"kind", "app-update"},
              {"version", version},
              {"platform", platformText},
              {"files", listed}}
      .dump();
}

// The manifest goes in last and is not among the files it lists.
std::vector<PackageMember> membersOf(const std::map<std::string, std::string>& files,
                                     const std::string& manifest) {
  std::vector<PackageMember> members;
  for (const auto& [name, bytes] : files) members.push_back({name, bytes});
  members.push_back({"manifest.json", manifest});
  return members;
}

// Has one file for each accepted place: the program, a rule set and a licence text.
std::string goodPackage() {
  const std::map<std::string, std::string> files = {
      {kExe, "#!/bin/sh\necho 1.2.3\n"}, {"bin/srss/geoip-cn.srs", "rules"}, {"licenses/LICENSE", "text"}};
  return test::makeZip(membersOf(files, manifestFor(files)));
}

// The program and the directories get 0700, other files 0600. The manifest is staged along with
// the rest.
TEST(ExtractAppUpdate, StagesEveryEntryWithOwnerOnlyRights) {
  test::TempDir staging;
  auto exe = extractAppUpdate(goodPackage(), staging.path(), "1.2.3");
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(*exe, staging / kExe);
  EXPECT_EQ(test::readText(staging / "bin/srss/geoip-cn.srs"), "rules");
  EXPECT_EQ(test::readText(staging / "licenses/LICENSE"), "text");
  EXPECT_TRUE(test::exists(staging / "manifest.json"));
  struct stat st {};
  ASSERT_EQ(::stat(exe->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((staging / "licenses/LICENSE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((staging / "licenses").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ExtractAppUpdate, RefusesBadPackagesAndWritesNothing) {
  const std::map<std::string, std::string> base = {{kExe, "program"}, {"licenses/LICENSE", "text"}};
  // Builds a package around the given extra members. Their digests go into the manifest too, so
  // the manifest agrees and only the member itself can be the reason for a refusal.
  auto with = [&](std::vector<PackageMember> extra, bool listExtra = true) {
    auto files = base;
    if (listExtra)
      for (const auto& m : extra)
        if (m.kind == PackageMember::Kind::File) files[m.path] = m.content;
    auto members = membersOf(base, manifestFor(files));
    // The extras stand ahead of the good members in the archive.
    members.insert(members.begin(), extra.begin(), extra.end());
    return test::makeZip(members);
  };
  // Used for manifests only: this one names a file that the archive lacks, the next leaves out one
  // that it has.
  auto tooMany = base;
  tooMany["licenses/extra"] = "x";
  auto fewer = base;
  fewer.erase("licenses/LICENSE");
  // The names still agree and the digest is well formed, so only hashing the contents finds the
  // difference.
  auto wrongDigest = [&] {
    Json m = Json::parse(manifestFor(base));
    m["files"]["licenses/LICENSE"] = sha256Hex("other");
    return test::makeZip(membersOf(base, m.dump()));
  };
  // Consistent with its own manifest; the program is all that is missing.
  auto noExe = std::map<std::string, std::string>{{"licenses/LICENSE", "text"}};
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  // The oversized member declares 67108865 bytes, one more than 64 MiB, but holds a single one, so
  // the declared size decides. The duplicate row repeats a name with identical bytes: the manifest
  // still fits, and the repetition alone is refused.
  const Case cases[] = {
      {"nested_rule_set", with({{"bin/srss/sub/x.srs", "r"}}), "更新包包含不允许的路径"},
      {"parent_path", with({{"../x", "r"}}), "更新包包含不允许的路径"},
      {"other_directory", with({{"docs/readme.txt", "r"}}), "更新包包含不允许的路径"},
      {"directory_entry", with({{"licenses/", "", PackageMember::Kind::Directory}}),
       "更新包包含不允许的路径"},
      {"symlink", with({{"licenses/link", "/etc/passwd", PackageMember::Kind::Symlink}}),
       "更新包包含不允许的路径"},
      {"not_clean", with({{"licenses//x", "r"}}), "更新包包含不允许的路径"},
      {"device_name", with({{"licenses/NUL.txt", "r"}}), "更新包包含不允许的路径"},
      {"duplicate", with({{"licenses/LICENSE", "text"}}), "更新包包含不允许的路径"},
      {"declared_over_64_mib", test::makeZipDeclaring("licenses/big", 67108865, "x"), "更新包解压大小异常"},
      {"manifest_lists_one_too_many", test::makeZip(membersOf(base, manifestFor(tooMany))),
       "更新包版本或平台不匹配"},
      {"manifest_omits_one", test::makeZip(membersOf(base, manifestFor(fewer))), "更新包版本或平台不匹配"},
      {"wrong_version", test::makeZip(membersOf(base, manifestFor(base, "1.2.4"))), "更新包版本或平台不匹配"},
      {"wrong_platform", test::makeZip(membersOf(base, manifestFor(base, "1.2.3", "plan9-mips"))),
       "更新包版本或平台不匹配"},
      {"no_manifest", test::makeZip({{kExe, "program"}}), "更新包版本或平台不匹配"},
      {"wrong_digest", wrongDigest(), "更新文件校验失败"},
      {"missing_program", test::makeZip(membersOf(noExe, manifestFor(noExe))), "更新包缺少主程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir staging;
    auto r = extractAppUpdate(c.archive, staging.path(), "1.2.3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Holds for late findings as well: a wrong digest must not leave the good files behind.
    EXPECT_TRUE(fs::is_empty(staging.path()));
  }
}

TEST(ExtractAppUpdate, SumOfDeclaredSizesIsLimited) {
  // Three stored members of 60 MiB of zeros each: every one is allowed, the
  // sum is not. The zeros are streamed into the archive, not held.
  std::vector<PackageMember> members;
  for (const char* name : {"licenses/a", "licenses/b", "licenses/c"}) {
    PackageMember m{name, ""};
    // Less than the 67108865 refused above, but three of them come to 188743680. The archive has
    // no manifest, so the size has to be refused before the manifest is looked for.
    m.zeros = 62914560;
    members.push_back(m);
  }
  test::TempDir staging;
  auto r = extractAppUpdate(test::makeZip(members), staging.path(), "1.2.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "更新包解压大小异常");
}

// A rule set that is already installed wins over the package's version, and a copied one is
// readable by its owner only.
TEST(CopyMissingRules, AddsNewRuleSetsAndKeepsExistingOnes) {
  test::TempDir staging, root;
  staging.write("bin/srss/new.srs", "new");
  staging.write("bin/srss/kept.srs", "from package");
  root.write("bin/srss/kept.srs", "installed");
  ASSERT_TRUE(copyMissingRules(staging.path(), root.path()));
  EXPECT_EQ(test::readText(root / "bin/srss/new.srs"), "new");
  EXPECT_EQ(test::readText(root / "bin/srss/kept.srs"), "installed");
  struct stat st {};
  ASSERT_EQ(::stat((root / "bin/srss/new.srs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CopyMissingRules, RefusalsAndNothingToDo) {
  {
    SCOPED_TRACE("no rule sets in the package");
    test::TempDir staging, root;
    EXPECT_TRUE(copyMissingRules(staging.path(), root.path()));
    // Having nothing to copy is a success and must not create the target directory.
    EXPECT_FALSE(test::exists(root / "bin/srss"));
  }
  {
    SCOPED_TRACE("directory in the package");
    test::TempDir staging, root;
    // The name ends like a rule set, but a directory is refused whatever its name.
    fs::create_directories(staging / "bin/srss/sub.srs");
    auto r = copyMissingRules(staging.path(), root.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "无效规则目录");
  }
  {
    SCOPED_TRACE("target is a link");
    test::TempDir staging, root;
    staging.write("bin/srss/a.srs", "new");
    fs::create_directories(root / "bin/srss");
    // The link dangles, so a check that follows links would take the target for missing, and the
    // copy would then create the file at elsewhere.
    fs::create_symlink(root / "elsewhere", root / "bin/srss/a.srs");
    auto r = copyMissingRules(staging.path(), root.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "规则目标不是普通文件");
    EXPECT_FALSE(test::exists(root / "elsewhere"));
  }
}

}  // namespace
}  // namespace nodeharbor
