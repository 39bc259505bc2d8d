#include <gtest/gtest.h>

#include "env.h"
#include "platform/platform.h"
#include "update/update.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

struct BaseCase {
  const char* name;
  const char* text;
  const char* want;  // the normalised base, or the error text
  bool ok;
};

TEST(ReleaseBase, FormsAreCheckedAndNormalised) {
  const BaseCase cases[] = {
      {"https", "https://example.com/rel", "https://example.com/rel/", true},
      {"https_slashes", "https://example.com/rel///", "https://example.com/rel/", true},
      {"https_host_only", "https://example.com", "https://example.com/", true},
      {"http_localhost", "http://localhost:8080/r/", "http://localhost:8080/r/", true},
      {"http_loopback_v4", "http://127.0.0.2:81/", "http://127.0.0.2:81/", true},
      {"http_loopback_v6", "http://[::1]:81/x", "http://[::1]:81/x/", true},
      {"http_remote", "http://example.com/", "发布源必须使用 HTTPS", false},
      {"http_private", "http://192.168.1.1/", "发布源必须使用 HTTPS", false},
      {"ftp", "ftp://example.com/", "发布源必须使用 HTTPS", false},
      {"query", "https://example.com/?a=1", "无效发布源", false},
      {"fragment", "https://example.com/#x", "无效发布源", false},
      {"user_info", "https://u:p@example.com/", "无效发布源", false},
      {"no_host", "https:///path", "无效发布源", false},
      {"not_a_url", "example.com/releases", "无效发布源", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseReleaseBase(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message);
    EXPECT_EQ(r ? *r : r.error().message, c.want);
  }
}

TEST(ReleaseBase, SetButInvalidVariableHasNoFallBack) {
  {
    test::ScopedEnv env("NODEHARBOR_RELEASE_BASE", "http://example.com/");
    auto r = releaseBase();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "发布源必须使用 HTTPS");
  }
  test::ScopedEnv env("NODEHARBOR_RELEASE_BASE", "");
  auto r = releaseBase();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->starts_with("https://")) << *r;
  EXPECT_TRUE(r->ends_with("/")) << *r;
}

std::string indexWith(const std::string& latest, const Json& files, const std::string& version = "") {
  Json index = {
      {"latest", latest},
      {"releases", Json::array({Json{{"version", "9.9.9"}, {"files", Json::array()}},
                                Json{{"version", version.empty() ? latest : version}, {"files", files}}})}};
  return index.dump();
}

Json packageFile(const std::string& url, const std::string& sha, int64_t size) {
  return Json{
      {"name", std::string(platform::editionNames().package)}, {"url", url}, {"sha256", sha}, {"size", size}};
}

TEST(ReleaseIndex, ContentsDecideTheOffer) {
  const std::string base = "https://r.example/";
  const std::string pkg(platform::editionNames().package);
  const std::string good = base + "v1.0.0/" + pkg;
  const std::string sha = sha256Hex("x");
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json otherEdition = Json::array({Json{{"name", "nodeharbor-update-plan9-mips.zip"},
                                              {"url", base + "v1.0.0/x.zip"},
                                              {"sha256", sha},
                                              {"size", 5}}});
  struct Case {
    const char* name;
    std::string body;
    std::string error;    // empty: an offer
    std::string version;  // of the offer
  };
  const Case cases[] = {
      {"newer", indexWith("1.0.0", Json::array({packageFile(good, sha, 10)})), "", "1.0.0"},
      {"upper_case_digest_passes_here", indexWith("1.0.0", Json::array({packageFile(good, upper, 10)})), "",
       "1.0.0"},
      {"same_version_is_current", indexWith("0.4.4", Json::array()), "", "0.4.4"},
      {"older_is_current", indexWith("0.3.9", Json::array()), "", "0.4.4"},
      {"v_prefix", indexWith("v1.2.3", Json::array()), "发布版本信息无效", ""},
      {"two_numbers", indexWith("1.2", Json::array()), "发布版本信息无效", ""},
      {"four_numbers", indexWith("1.2.3.4", Json::array()), "发布版本信息无效", ""},
      {"empty_number", indexWith("1..3", Json::array()), "发布版本信息无效", ""},
      {"trailing_dot", indexWith("1.2.3.", Json::array()), "发布版本信息无效", ""},
      {"sign", indexWith("1.-2.3", Json::array()), "发布版本信息无效", ""},
      {"eighteen_digits_newer", indexWith("1.0." + std::string(18, '9'), Json::array({})),
       "最新版本尚未提供本平台在线更新包，请使用完整安装包", ""},
      {"nineteen_digits", indexWith("1.0." + std::string(19, '9'), Json::array()), "发布版本信息无效", ""},
      {"thirty_thousand_digits", indexWith(std::string(30000, '9') + ".0.0", Json::array()),
       "发布版本信息无效", ""},
      {"not_json", "{", "发布版本信息无效", ""},
      {"other_directory", indexWith("1.0.0", Json::array({packageFile(base + "v1.0.1/" + pkg, sha, 10)})),
       "更新包来源或校验信息无效", ""},
      {"other_host",
       indexWith("1.0.0", Json::array({packageFile("https://evil.example/v1.0.0/" + pkg, sha, 10)})),
       "更新包来源或校验信息无效", ""},
      {"size_zero", indexWith("1.0.0", Json::array({packageFile(good, sha, 0)})), "更新包来源或校验信息无效",
       ""},
      {"size_over_64_mib", indexWith("1.0.0", Json::array({packageFile(good, sha, 67108865)})),
       "更新包来源或校验信息无效", ""},
      {"short_digest", indexWith("1.0.0", Json::array({packageFile(good, sha.substr(2), 10)})),
       "更新包来源或校验信息无效", ""},
      {"no_package_for_edition", indexWith("1.0.0", otherEdition),
       "最新版本尚未提供本平台在线更新包，请使用完整安装包", ""},
      {"package_only_in_other_release",
       indexWith("1.0.0", Json::array({packageFile(good, sha, 10)}), "0.9.0"),
       "最新版本尚未提供本平台在线更新包，请使用完整安装包", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readReleaseIndex(c.body, base, "0.4.4");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->version, c.version);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ReleaseIndex, FirstPackageOfTheLatestVersionDecides) {
  const std::string base = "http://127.0.0.1:9/";
  const std::string pkg(platform::editionNames().package);
  const std::string sha = sha256Hex("y");
  Json index = {
      {"latest", "2.0.0"},
      {"releases", Json::array({Json{{"version", "2.0.0"},
                                     {"files", Json::array({packageFile(base + "v2.0.0/" + pkg, sha, 7),
                                                            packageFile("https://x/", sha, 1)})}}})}};
  auto r = readReleaseIndex(index.dump(), base, "0.4.4");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file.url, base + "v2.0.0/" + pkg);
  EXPECT_EQ(r->file.sha256, sha);
  EXPECT_EQ(r->file.size, 7);
}

TEST(UpdatePackage, AllowedNames) {
  const std::string exe(platform::editionNames().executable);
  const std::pair<std::string, bool> cases[] = {
      {exe, true},
      {"manifest.json", true},
      {"bin/srss/geoip-cn.srs", true},
      {"bin/srss/sub/x.srs", false},
      {"bin/srss/x.txt", false},
      {"licenses/LICENSE", true},
      {"licenses/a/b", false},
      {"docs/readme.txt", false},
      {"../x", false},
      {exe + ".old", false},
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(allowedUpdateFile(name), allowed) << name;
}

}  // namespace
}  // namespace nodeharbor
