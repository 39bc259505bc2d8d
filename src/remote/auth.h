#pragma once
// Remote-access authentication: HTTP Basic credentials checked against the
// stored PBKDF2 hash, a short-lived success cache, and per-client failure
// windows that lock a guessing client out.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http_message.h"
#include "settings/settings.h"
#include "util/timefmt.h"

namespace nodeharbor {

// PBKDF2-HMAC-SHA256 of the password with the salt text's bytes, 600000
// iterations, 32 bytes, as 64 lowercase hexadecimal characters.
std::string passwordHash(std::string_view password, std::string_view salt);

// The peer address is a loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool loopbackRequest(const HttpRequest& req);
// A header named "forwarded", "x-real-ip" or "x-forwarded-*" (any case).
bool forwardedRequest(const HttpRequest& req);
// The flag the access guard attached to the request.
bool localAccess(const HttpRequest& req);

// User name and password of a Basic "Authorization" value; false when the
// value is not valid Basic authentication.
bool basicCredentials(std::string_view header, std::string& user, std::string& password);

class Authenticator {
 public:
  using Hasher = std::function<std::string(std::string_view password, std::string_view salt)>;

  // At most this many password hashes run at once in the whole program, and
  // credentials not in the cache are checked at most kUnverifiedPerSecond
  // times a second (a burst of as many): beyond that an attempt is refused
  // at once without hashing, whatever address it comes from.
  static constexpr int kMaxHashing = 2;
  static constexpr int kUnverifiedPerSecond = 20;

  // credentials returns a copy of the stored RemoteSettings (taking App's
  // mutex briefly); now is the clock; hash is passwordHash unless a test
  // gives another.
  explicit Authenticator(
      std::function<RemoteSettings()> credentials,
      std::function<TimePoint()> now = [] { return Clock::now(); }, Hasher hash = passwordHash);

  // True when the request's Basic credentials are accepted. Takes the
  // credentials first, then authMu for the book-keeping only: the hash runs
  // with no lock held, so a cached credential never waits for one.
  bool authenticated(const HttpRequest& req);

 private:
  struct Failures {
    int count = 0;
    TimePoint since;
  };
  // Caller holds authMu_. Whether an unverified attempt may hash now; takes
  // a hashing slot and a unit of the rate when it may.
  bool admitHash(TimePoint now);

  std::function<RemoteSettings()> credentials_;
  std::function<TimePoint()> now_;
  Hasher hash_;
  std::mutex authMu_;
  std::map<std::string, TimePoint> authCache_;
  std::map<std::string, Failures> authFailures_;
  int hashing_ = 0;                          // hashes running now
  double allowance_ = kUnverifiedPerSecond;  // attempts the rate still allows
  TimePoint allowanceAt_;                    // when allowance_ was last topped up
};

}  // namespace nodeharbor
