#include "util/version.h"

#include <gtest/gtest.h>

#include <string>

namespace nodeharbor {
namespace {

TEST(NewerVersion, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"25.8.3", "v25.8.3.0", false},
      {"v25.8.3.0", "25.8.3", false},
      {"v25.8.4", "25.8.3", true},
      {"25.8.3", "v25.8.4", false},
      {"1.12.0-rc.1", "1.12.0", true},
      {"1.12.0", "1.12.0-rc.1", false},
      {"v26.1.1", "未检测到", true},
      {"v26.1.1", "未知", true},
      {"未检测到", "v26.1.1", false},
      {"未检测到", "未知", false},
      {" v1.10 ", "1.9.9", true},
      {"1.10", "1.9", true},  // numbers, not text
      {"2", "1.0", false},    // one part is not a version
      {"1.0", "2", true},
      {"1.x.0", "1.0", false},
      {"1.2", "1.x", true},
      {"vv1.2", "0.1", false},  // only one v is removed
      {"1.-2", "1.-3", true},   // signed parts
      {"1.+2", "1.1", true},
      {"1..2", "1.0.2", false},                  // an empty part is unreadable
      {"1.99999999999999999999", "1.0", false},  // out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer);
  }
}

}  // namespace
}  // namespace nodeharbor
