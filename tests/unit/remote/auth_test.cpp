#include "remote/auth.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

HttpRequest withAuth(const std::string& user, const std::string& password,
                     const std::string& addr = "203.0.113.7") {
  HttpRequest r;
  r.remoteAddr = addr;
  r.headers.emplace_back("Authorization", "Basic " + base64Encode(user + ":" + password));
  return r;
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : auth_([this] { return stored_; }, [this] { return now_; }) {
    stored_.username = "admin";
    stored_.salt = "0123456789abcdef0123456789abcdef0123456789abcdef";
    stored_.passwordHash = passwordHash("right", stored_.salt);
  }
  RemoteSettings stored_;
  TimePoint now_ = TimePoint(std::chrono::hours(24 * 365 * 50));
  Authenticator auth_;
};

TEST_F(AuthTest, LockOutAfterTenFailuresUntilWindowEnds) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(auth_.authenticated(withAuth("admin", "wrong" + std::to_string(i))));
    now_ += 1s;
  }
  // Locked: even the right password is refused for the rest of the window.
  EXPECT_FALSE(auth_.authenticated(withAuth("admin", "right")));
  // Another client is not affected.
  EXPECT_TRUE(auth_.authenticated(withAuth("admin", "right", "198.51.100.1")));
  now_ += 51s;  // 61 s after the window began
  EXPECT_TRUE(auth_.authenticated(withAuth("admin", "right")));
}

TEST_F(AuthTest, CachedSuccessOutlivesLockOutUntilExpiry) {
  auto good = withAuth("admin", "right");
  ASSERT_TRUE(auth_.authenticated(good));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(auth_.authenticated(withAuth("admin", "bad")));
  EXPECT_FALSE(auth_.authenticated(withAuth("admin", "right ")));  // other value: locked
  now_ += 299s;
  EXPECT_TRUE(auth_.authenticated(good));
  now_ += 2s;
  // Expired; the window from the failures has ended too, so the full check
  // runs again and succeeds.
  EXPECT_TRUE(auth_.authenticated(good));
}

TEST_F(AuthTest, ChangedPasswordInvalidatesCacheAtOnce) {
  auto old = withAuth("admin", "right");
  ASSERT_TRUE(auth_.authenticated(old));
  stored_.passwordHash = passwordHash("new", stored_.salt);
  EXPECT_FALSE(auth_.authenticated(old));
  EXPECT_TRUE(auth_.authenticated(withAuth("admin", "new")));
}

TEST_F(AuthTest, RefusalsThatCountNothing) {
  // 1025-byte passwords are refused before hashing and never counted.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(auth_.authenticated(withAuth("admin", std::string(1025, 'x'))));
  HttpRequest none;
  none.remoteAddr = "203.0.113.7";
  EXPECT_FALSE(auth_.authenticated(none));
  HttpRequest bearer = none;
  bearer.headers.emplace_back("Authorization", "Bearer abc");
  EXPECT_FALSE(auth_.authenticated(bearer));
  EXPECT_TRUE(auth_.authenticated(withAuth("admin", "right")));
  // A 1024-byte password is checked (and is wrong).
  EXPECT_FALSE(auth_.authenticated(withAuth("admin", std::string(1024, 'x'))));
}

TEST_F(AuthTest, NoUserConfiguredRefusesEverything) {
  stored_.username.clear();
  EXPECT_FALSE(auth_.authenticated(withAuth("", "right")));
  stored_.username = "admin";
  stored_.passwordHash.clear();
  EXPECT_FALSE(auth_.authenticated(withAuth("admin", "right")));
}

TEST_F(AuthTest, WrongUserCounts) {
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(auth_.authenticated(withAuth("root", "right")));
  EXPECT_FALSE(auth_.authenticated(withAuth("admin", "right")));
}

TEST(PasswordHash, SaltMattersAndIsStable) {
  auto a = passwordHash("pw", "salt-one");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, passwordHash("pw", "salt-one"));
  EXPECT_NE(a, passwordHash("pw", "salt-two"));
  // Independently computed (Python hashlib.pbkdf2_hmac).
  EXPECT_EQ(passwordHash("password", "salt"),
            "669cfe52482116fda1aa2cbe409b2f56c8e4563752b7a28f6eaab614ee005178");
}

struct RequestCase {
  const char* name;
  const char* addr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool loopback, forwarded;
};

TEST(RequestClass, LoopbackAndForwarding) {
  const RequestCase cases[] = {
      {"v4_loopback", "127.0.0.1", {}, true, false},
      {"v4_loopback_net", "127.5.6.7", {}, true, false},
      {"v6_loopback", "::1", {}, true, false},
      {"v4_mapped", "::ffff:127.0.0.1", {}, true, false},
      {"lan", "192.168.1.2", {}, false, false},
      {"garbage", "not-an-ip", {}, false, false},
      {"xff", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, true, true},
      {"forwarded", "127.0.0.1", {{"FORWARDED", "for=x"}}, true, true},
      {"real_ip", "127.0.0.1", {{"x-real-ip", ""}}, true, true},
      {"x_forwarded_any", "127.0.0.1", {{"X-Forwarded-Proto", "https"}}, true, true},
      {"x_forwarded_short", "127.0.0.1", {{"X-Forwarded", "x"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.remoteAddr = c.addr;
    r.headers = c.headers;
    EXPECT_EQ(loopbackRequest(r), c.loopback);
    EXPECT_EQ(forwardedRequest(r), c.forwarded);
  }
}

}  // namespace
}  // namespace nodeharbor
