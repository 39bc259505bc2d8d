#include <gtest/gtest.h>

#include "cores/install.h"
#include "packages.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

using test::PackageMember;
using Kind = PackageMember::Kind;

TEST(CoreAssetName, EveryPlatformOfBothEngines) {
  struct Case {
    const char* engine;
    const char* tag;
    const char* os;
    const char* arch;
    const char* want;
  };
  const Case cases[] = {
      {"xray", "v25.8.3", "windows", "amd64", "Xray-windows-64.zip"},
      {"xray", "v25.8.3", "windows", "arm64", "Xray-windows-arm64-v8a.zip"},
      {"xray", "v25.8.3", "linux", "amd64", "Xray-linux-64.zip"},
      {"xray", "v25.8.3", "linux", "arm64", "Xray-linux-arm64-v8a.zip"},
      {"xray", "v25.8.3", "darwin", "amd64", "Xray-macos-64.zip"},
      {"xray", "v25.8.3", "darwin", "arm64", "Xray-macos-arm64-v8a.zip"},
      {"sing-box", "v1.12.0", "windows", "amd64", "sing-box-1.12.0-windows-amd64.zip"},
      {"sing-box", "v1.12.0", "windows", "arm64", "sing-box-1.12.0-windows-arm64.zip"},
      {"sing-box", "v1.12.0", "linux", "amd64", "sing-box-1.12.0-linux-amd64-musl.tar.gz"},
      {"sing-box", "v1.12.0", "linux", "arm64", "sing-box-1.12.0-linux-arm64-musl.tar.gz"},
      {"sing-box", "v1.12.0", "darwin", "amd64", "sing-box-1.12.0-darwin-amd64.tar.gz"},
      {"sing-box", "v1.12.0", "darwin", "arm64", "sing-box-1.12.0-darwin-arm64.tar.gz"},
      // Only one leading "v" goes.
      {"sing-box", "vv1.2", "linux", "amd64", "sing-box-v1.2-linux-amd64-musl.tar.gz"},
      {"sing-box", "1.12.0-rc.1", "linux", "amd64", "sing-box-1.12.0-rc.1-linux-amd64-musl.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.os + " " + c.arch);
    auto name = coreAssetName(c.engine, c.tag, c.os, c.arch);
    ASSERT_OK(name);
    EXPECT_EQ(*name, c.want);
  }
}

TEST(CoreAssetName, RefusalsInOrderArchitectureOSEngine) {
  struct Case {
    const char* name;
    const char* engine;
    const char* os;
    const char* arch;
    const char* want;
  };
  const Case cases[] = {
      {"architecture first", "clash", "plan9", "386", "暂不支持 CPU 架构 386"},
      {"then the OS", "clash", "freebsd", "amd64", "暂不支持平台 freebsd"},
      {"then the engine", "clash", "linux", "arm64", "不支持的核心"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = coreAssetName(c.engine, "v1.0.0", c.os, c.arch);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), c.want);
  }
}

TEST(ParseRelease, XraySkipsDraftsAndEmptyTagsAndTakesTheHighest) {
  const char* body = R"([
    {"tag_name": "v26.2.0", "draft": true, "assets": []},
    {"tag_name": "", "draft": false},
    {"tag_name": "v25.9.1", "draft": false, "assets": [
      {"name": "Xray-linux-64.zip", "browser_download_url": "http://x/a", "digest": "sha256:ab", "size": 12}]},
    {"tag_name": "v25.10.15", "draft": false, "assets": [{"name": "n", "browser_download_url": "u"}]},
    {"tag_name": "v25.10.2", "draft": false, "unknown": {"x": 1}}
  ])";
  auto r = parseRelease("xray", body);
  ASSERT_OK(r);
  EXPECT_EQ(r->tagName, "v25.10.15");
  ASSERT_EQ(r->assets.size(), 1u);
  EXPECT_EQ(r->assets[0].browserDownloadURL, "u");
  EXPECT_EQ(r->assets[0].digest, "");

  auto first = parseRelease(
      "xray", R"([{"tag_name":"v1.2.0","assets":[{"name":"a","digest":"sha256:ff","size":7}]}])");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->assets[0].digest, "sha256:ff");
  EXPECT_EQ(first->assets[0].size, 7);
}

TEST(ParseRelease, SingBoxIsOneRecord) {
  auto r = parseRelease("sing-box", R"({"tag_name":"v1.12.1","draft":false,"assets":[{"name":"p"}]})");
  ASSERT_OK(r);
  EXPECT_EQ(r->tagName, "v1.12.1");
  EXPECT_EQ(r->assets.size(), 1u);
}

TEST(ParseRelease, InvalidAnswers) {
  struct Case {
    const char* name;
    const char* engine;
    const char* body;
  };
  const Case cases[] = {
      {"not JSON", "xray", "<html>rate limited</html>"},
      {"object where a list is expected", "xray", R"({"tag_name":"v1.0.0"})"},
      {"only drafts", "xray", R"([{"tag_name":"v1.0.0","draft":true}])"},
      {"empty list", "xray", "[]"},
      {"tag of the wrong type", "xray", R"([{"tag_name":5}])"},
      {"size of the wrong type", "sing-box", R"({"tag_name":"v1","assets":[{"size":"5"}]})"},
      {"no tag", "sing-box", R"({"message":"Not Found"})"},
      {"list for sing-box", "sing-box", R"([{"tag_name":"v1.0.0"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRelease(c.engine, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "官方版本信息无效");
  }
}

// ---------------------------------------------------------------------------
// Version reports

TEST(CoreVersion, WordsOfTheFirstLine) {
  test::TempDir dir;
  platform::Launcher launcher;
  struct Case {
    const char* name;
    std::string path;
    const char* engine;
    const char* want;
  };
  const Case cases[] = {
      {"xray banner",
       dir.script("x1", "echo 'Xray 25.8.3 (Xray, Penetrates Everything.) 1b8a (go1.24 linux/amd64)'"),
       "xray", "25.8.3"},
      {"sing-box banner", dir.script("s1", "echo 'sing-box version 1.12.0'; echo 'Environment: go1.24'"),
       "sing-box", "1.12.0"},
      {"sing-box with two words", dir.script("s2", "echo 'sing-box 1.11'"), "sing-box", "1.11"},
      {"one word", dir.script("x2", "echo 'Xray'"), "xray", "未知"},
      {"nothing printed", dir.script("x3", "true"), "xray", "未知"},
      {"only the first line counts", dir.script("x4", "echo; echo 'Xray 1.0'"), "xray", "未知"},
      {"stderr is not read", dir.script("x5", "echo 'Xray 9.9' >&2; echo 'Xray 1.2'"), "xray", "1.2"},
      {"failing exit", dir.script("x6", "echo 'Xray 1.0'; exit 3"), "xray", "未检测到"},
      {"missing executable", dir / "absent", "xray", "未检测到"},
      {"the stand-in core", NODEHARBOR_TESTCORE, "xray", "25.8.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreVersion(launcher, c.path, c.engine), c.want);
  }
}

// ---------------------------------------------------------------------------
// Payloads and packages

ByteSource counting(int64_t total) {
  auto left = std::make_shared<int64_t>(total);
  return [left](char* buf, size_t size) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(size)));
    std::fill(buf, buf + n, 'x');
    *left -= static_cast<int64_t>(n);
    return n;
  };
}

TEST(ReadCorePayload, LimitIsInclusive) {
  auto exact = readCorePayload(counting(kCoreSizeLimit));
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), static_cast<size_t>(kCoreSizeLimit));
  exact = {};
  auto over = readCorePayload(counting(kCoreSizeLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "核心文件大小异常");
  auto failing = readCorePayload([](char*, size_t) -> Result<size_t> { return fail("unexpected EOF"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "unexpected EOF");
}

TEST(ExtractCorePayload, FindsTheRegularMemberByItsLastPathElement) {
  struct Case {
    const char* name;
    std::vector<PackageMember> members;
    const char* want;  // null: not found
  };
  const std::vector<Case> cases = {
      {"top level", {{"README.md", "read me"}, {"xray", "XRAY-BINARY"}}, "XRAY-BINARY"},
      {"in a subdirectory", {{"pkg/", "", Kind::Directory}, {"pkg/bin/xray", "NESTED"}}, "NESTED"},
      {"the first match wins", {{"a/xray", "FIRST"}, {"b/xray", "SECOND"}}, "FIRST"},
      {"a directory of that name is skipped",
       {{"xray/", "", Kind::Directory}, {"xray/xray", "INNER"}},
       "INNER"},
      {"only a directory of that name",
       {{"dist/xray/", "", Kind::Directory}, {"dist/xray/readme", "r"}},
       nullptr},
      {"a symbolic link is not a file", {{"xray", "/bin/sh", Kind::Symlink}}, nullptr},
      {"name must match whole", {{"xray-extra", "no"}, {"myxray", "no"}}, nullptr},
      {"empty member", {{"xray", ""}}, ""},
  };
  for (const auto& c : cases) {
    for (bool zip : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (zip ? " (zip)" : " (tar.gz)"));
      std::string package = zip ? test::makeZip(c.members) : test::makeTarGz(c.members);
      auto out = extractCorePayload(package, "xray");
      if (c.want) {
        ASSERT_OK(out);
        EXPECT_EQ(*out, c.want);
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "更新包中未找到核心程序");
      }
    }
  }
}

TEST(ExtractCorePayload, OversizedMemberIsRefusedBeforeItIsRead) {
  // Both members only declare that size; reading them would end otherwise.
  auto zip = test::makeZipDeclaring("bin/xray", kCoreSizeLimit + 1, "tiny");
  auto out = extractCorePayload(zip, "xray");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "核心文件大小异常");
  auto honestZip = extractCorePayload(test::makeZipDeclaring("bin/xray", 4, "tiny"), "xray");
  ASSERT_OK(honestZip);
  EXPECT_EQ(*honestZip, "tiny");

  auto tar = test::makeTarGzDeclaring("bin/sing-box", kCoreSizeLimit + 1, "tiny");
  out = extractCorePayload(tar, "sing-box");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "核心文件大小异常");

  // The same hand-made header with an honest size is read normally.
  auto honest = extractCorePayload(test::makeTarGzDeclaring("bin/sing-box", 4, "tiny"), "sing-box");
  ASSERT_OK(honest);
  EXPECT_EQ(*honest, "tiny");
}

TEST(ExtractCorePayload, TarStreamIsCutAtItsLimit) {
  // The executable lies past 320 MiB of decompressed data and is never reached.
  auto tar = test::makeTarGz({{"filler", "", Kind::File, kTarStreamLimit}, {"sing-box", "LATE"}});
  auto out = extractCorePayload(tar, "sing-box");
  ASSERT_FALSE(out);
  auto early = test::makeTarGz({{"filler", "", Kind::File, 1 << 20}, {"sing-box", "EARLY"}});
  auto found = extractCorePayload(early, "sing-box");
  ASSERT_OK(found);
  EXPECT_EQ(*found, "EARLY");
}

TEST(ExtractCorePayload, DamagedPackagesReportTheArchiveError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string zip = test::makeZip({{"xray", std::string(4096, 'a')}});
  std::string tar = test::makeTarGz({{"xray", std::string(4096, 'a')}});
  const Case cases[] = {
      {"not gzip", "just some text"},
      {"empty", ""},
      {"zip cut short", zip.substr(0, zip.size() / 2)},
      {"tar.gz cut short", tar.substr(0, tar.size() - 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = extractCorePayload(c.bytes, "xray");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text(), "");
  }
}

}  // namespace
}  // namespace nodeharbor
