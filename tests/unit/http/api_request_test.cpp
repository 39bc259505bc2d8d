#include <gtest/gtest.h>

#include "http/api.h"

namespace nodeharbor {
namespace {

TEST(PanelRequest, DecodingTable) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"empty_body", "", false},
      {"empty_object", "{}", true},
      {"null", "null", true},
      {"array", "[1]", false},
      {"string", "\"x\"", false},
      {"malformed", "{\"id\":", false},
      {"number_for_id", "{\"id\":5}", false},
      {"float_for_port", "{\"startPort\":5060.5}", false},
      {"float_whole_for_port", "{\"startPort\":5060.0}", false},
      {"string_for_bool", "{\"deploy\":\"yes\"}", false},
      {"unknown_member", "{\"whatever\":[1,{\"a\":2}]}", true},
      {"trailing_garbage", "{\"id\":\"a\"} trailing }}}", true},
      {"remote_wrong_type", "{\"remote\":{\"port\":\"x\"}}", false},
      {"remote_not_object", "{\"remote\":3}", false},
      {"null_member", "{\"id\":null,\"deploy\":null}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodePanelRequest(c.body);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message, "请求内容不是有效 JSON");
    }
  }
}

TEST(PanelRequest, MembersMatchWithoutCase) {
  auto r = decodePanelRequest(
      R"({"ID":"n1","Action":"route","ROUTE":"proxy","startport":6000,"AutoStart":true,"deploy":false,
          "remote":{"Scheme":"http","PORT":15062,"userName":"u"},"password":"p","pacBypass":"a.com"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "n1");
  EXPECT_EQ(r->action, "route");
  EXPECT_EQ(r->route, "proxy");
  EXPECT_EQ(r->settings.startPort, 6000);
  EXPECT_EQ(r->settings.autostart, true);
  EXPECT_FALSE(r->settings.logLevel.has_value());
  EXPECT_EQ(r->deploy, false);
  EXPECT_EQ(r->remote.scheme, "http");
  EXPECT_EQ(r->remote.port, 15062);
  EXPECT_EQ(r->remote.username, "u");
  EXPECT_EQ(r->password, "p");
  EXPECT_EQ(r->settings.pacBypass, "a.com");
  auto absent = decodePanelRequest("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->deploy.has_value());
}

TEST(PanelRequest, BodyLimit) {
  std::string big = "{\"text\":\"" + std::string((8u << 20) - 11, 'a') + "\"}";
  EXPECT_EQ(big.size(), 8u << 20);  // exactly the limit
  EXPECT_TRUE(decodePanelRequest(big));
  big.insert(9, "a");
  EXPECT_FALSE(decodePanelRequest(big));
}

}  // namespace
}  // namespace nodeharbor
