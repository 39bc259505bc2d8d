#include <gtest/gtest.h>

#include <string>

#include "http/api_v1.h"
#include "platform/proxy_store.h"

namespace nodeharbor {
namespace {

// The guide tells an assistant what this edition can do: the note that the
// Linux server has no system proxy is there exactly when that is so, and the
// rest of the guide is the same on both.
TEST(ApiV1Guide, SystemProxyNoteFollowsTheEdition) {
  const std::string guide(apiV1Guide());
  const bool noted = guide.find("本 Linux 服务器版没有系统代理") != std::string::npos;
  EXPECT_EQ(noted, !platform::kSystemProxy);
  // Without the note, the section starts with what the system proxy does.
  const bool sectionOpensWithBehaviour =
      guide.find("## 11. 系统代理\n\n- 除非明确要求，程序不会改动 Windows 代理设置") != std::string::npos;
  EXPECT_EQ(sectionOpensWithBehaviour, !noted);
  EXPECT_NE(guide.find("## 12. 流量字段"), std::string::npos);
}

}  // namespace
}  // namespace nodeharbor
