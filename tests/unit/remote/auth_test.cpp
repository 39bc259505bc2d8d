#include "remote/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

// The same rules with a hash that a test can count and hold.
class AuthBudgetTest : public ::testing::Test {
 protected:
  AuthBudgetTest()
      : auth_([this] { return stored_; }, [this] { return now_.load(); },
              [this](std::string_view password, std::string_view salt) { return hash(password, salt); }) {
    stored_.username = "admin";
    stored_.salt = "salt";
    stored_.passwordHash = "hash:right:salt";
  }

  std::string hash(std::string_view password, std::string_view salt) {
    ++hashes_;
    if (password.starts_with("slow")) {
      ++held_;
      release_.wait();
    }
    return "hash:" + std::string(password) + ":" + std::string(salt);
  }
  // The right credentials in a header text the cache has not seen (the
  // scheme's name is read in any case).
  static HttpRequest uncachedRight(const std::string& addr) {
    HttpRequest r;
    r.remoteAddr = addr;
    r.headers.emplace_back("Authorization", "basic " + base64Encode("admin:right"));
    return r;
  }
  // Attempts from n other addresses, each with a wrong password.
  void flood(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i)
      EXPECT_FALSE(auth_.authenticated(withAuth("admin", "x", prefix + std::to_string(i))));
  }

  RemoteSettings stored_;
  std::atomic<TimePoint> now_{TimePoint(std::chrono::hours(24 * 365 * 50))};
  std::atomic<int> hashes_{0}, held_{0};
  std::shared_future<void> release_;
  Authenticator auth_;
};

TEST_F(AuthBudgetTest, AttemptsPastTheRateAreRefusedWithoutHashing) {
  auto good = withAuth("admin", "right", "198.51.100.1");
  ASSERT_TRUE(auth_.authenticated(good));
  flood(Authenticator::kUnverifiedPerSecond + 10, "203.0.113.");
  // The rate allowed the first attempts only, whatever their addresses.
  EXPECT_EQ(hashes_, Authenticator::kUnverifiedPerSecond);
  // A right password not in the cache waits for the rate like any other...
  EXPECT_FALSE(auth_.authenticated(uncachedRight("198.51.100.2")));
  EXPECT_EQ(hashes_, Authenticator::kUnverifiedPerSecond);
  // ...while accepted credentials are still answered from the cache.
  EXPECT_TRUE(auth_.authenticated(good));
  // The refusals without a hash counted nothing against their addresses.
  now_ = now_.load() + std::chrono::seconds(1);
  EXPECT_TRUE(auth_.authenticated(uncachedRight("203.0.113.25")));
  EXPECT_EQ(hashes_, Authenticator::kUnverifiedPerSecond + 1);
}

TEST_F(AuthBudgetTest, CachedCredentialsNeverWaitForARunningHash) {
  auto good = withAuth("admin", "right", "198.51.100.1");
  ASSERT_TRUE(auth_.authenticated(good));
  std::promise<void> release;
  release_ = release.get_future().share();
  std::vector<std::future<bool>> slow;
  for (int i = 0; i < Authenticator::kMaxHashing; ++i)
    slow.push_back(std::async(std::launch::async, [this, i] {
      return auth_.authenticated(withAuth("admin", "slow", "203.0.113." + std::to_string(i)));
    }));
  for (int i = 0; i < 500 && held_ < Authenticator::kMaxHashing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held_, Authenticator::kMaxHashing);

  // Both hashing slots are taken: a cached credential is answered, and any
  // other attempt is refused at once without a hash of its own.
  auto cached = std::async(std::launch::async, [&] { return auth_.authenticated(good); });
  ASSERT_EQ(cached.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(cached.get());
  const int before = hashes_;
  auto other =
      std::async(std::launch::async, [&] { return auth_.authenticated(uncachedRight("198.51.100.9")); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(other.get());
  EXPECT_EQ(hashes_, before);

  release.set_value();
  for (auto& f : slow) EXPECT_FALSE(f.get());
  EXPECT_TRUE(auth_.authenticated(uncachedRight("198.51.100.9")));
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
