// The header fields of a subscription answer: Subscription-Userinfo,
// profile-update-interval and the Content-Disposition file name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nodes/import.h"

namespace nodeharbor {
namespace {

TEST(ProviderHeaders, SubscriptionUserinfo) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<SubscriptionUsage> want;
  };
  const Case cases[] = {
      {"full", "upload=455727941; download=6174315083; total=1073741824000; expire=1671815872",
       SubscriptionUsage{455727941, 6174315083, 1073741824000, 1671815872}},
      {"any_order_case_and_spaces", " Total = 100 ;EXPIRE=5;download=7", SubscriptionUsage{0, 7, 100, 5}},
      {"partial_only_total", "total=1024", SubscriptionUsage{0, 0, 1024, 0}},
      {"comma_separated", "upload=1, download=2, total=3", SubscriptionUsage{1, 2, 3, 0}},
      {"fraction_and_exponent_cut_off", "download=12.7; total=1.5E10",
       SubscriptionUsage{0, 12, 15000000000, 0}},
      {"expire_zero_means_none", "upload=1; download=2; total=3; expire=0", SubscriptionUsage{1, 2, 3, 0}},
      {"negative_member_is_absent", "upload=-5; download=2; total=-1; expire=-100",
       SubscriptionUsage{0, 2, 0, 0}},
      {"all_negative_is_garbage", "upload=-1; download=-2", std::nullopt},
      {"garbage", "unlimited", std::nullopt},
      {"unknown_keys_only", "plan=gold; region=hk", std::nullopt},
      {"numbers_with_junk", "upload=12kb; download=0x10; total=inf; expire=nan", std::nullopt},
      {"beyond_64_bits", "total=99999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseSubscriptionUserinfo(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->upload, c.want->upload);
    EXPECT_EQ(got->download, c.want->download);
    EXPECT_EQ(got->total, c.want->total);
    EXPECT_EQ(got->expire, c.want->expire);
  }
}

TEST(ProviderHeaders, UpdateInterval) {
  EXPECT_EQ(parseUpdateInterval("24"), 24);
  EXPECT_EQ(parseUpdateInterval(" 6 "), 6);
  for (const char* bad : {"0", "-3", "1.5", "daily", ""})
    EXPECT_EQ(parseUpdateInterval(bad), std::nullopt) << bad;
}

TEST(ProviderHeaders, AttachmentName) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"extended_utf8_wins",
       "attachment; filename=\"plain.yaml\"; filename*=UTF-8''%E6%88%91%E7%9A%84%20%E6%9C%BA%E5%9C%BA",
       "我的 机场"},
      {"quoted_plain", "attachment; filename=\"Provider; Pro\"", "Provider; Pro"},
      {"bare_plain", "inline;filename=sub.txt", "sub.txt"},
      {"directories_dropped", "attachment; filename=\"../etc/name.yaml\"", "name.yaml"},
      {"other_charset_falls_back", "attachment; filename*=GBK''%C4%E3; filename=fallback", "fallback"},
      {"control_characters_refused", "attachment; filename*=UTF-8''a%0Ab", ""},
      {"invalid_utf8_refused", "attachment; filename*=UTF-8''%FF", ""},
      {"no_file_name", "attachment", ""},
      {"blank_name", "attachment; filename=\"  \"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachmentName(c.value), c.want);
  }
}

// What the record shows after each answer in turn: a readable header
// replaces all four values, an unreadable or missing one leaves them.
TEST(ProviderHeaders, AppliedInTurn) {
  Subscription s;
  s.name = "Mine";
  struct Step {
    const char* name;
    ResponseHeaders headers;
    int64_t upload, download, total, expire, interval;
  };
  const Step steps[] = {
      {"first_full",
       {{"subscription-userinfo", "upload=1; download=2; total=30; expire=99"},
        {"profile-update-interval", "8"}},
       1,
       2,
       30,
       99,
       8},
      {"missing_keeps", {}, 1, 2, 30, 99, 8},
      {"garbage_keeps",
       {{"subscription-userinfo", "???"}, {"profile-update-interval", "0"}},
       1,
       2,
       30,
       99,
       8},
      {"partial_replaces", {{"subscription-userinfo", "download=5; total=40"}}, 0, 5, 40, 0, 8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    applyProviderHeaders(s, step.headers);
    EXPECT_EQ(s.upload, step.upload);
    EXPECT_EQ(s.download, step.download);
    EXPECT_EQ(s.total, step.total);
    EXPECT_EQ(s.expire, step.expire);
    EXPECT_EQ(s.updateInterval, step.interval);
  }
  // A name the user chose is never replaced by the file name.
  applyProviderHeaders(s, {{"content-disposition", "attachment; filename=x.yaml"}});
  EXPECT_EQ(s.name, "Mine");
}

}  // namespace
}  // namespace nodeharbor
