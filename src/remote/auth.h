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
  // credentials returns a copy of the stored RemoteSettings (taking App's
  // mutex briefly); now is the clock.
  explicit Authenticator(
      std::function<RemoteSettings()> credentials,
      std::function<TimePoint()> now = [] { return Clock::now(); });

  // True when the request's Basic credentials are accepted. Takes the
  // credentials first, then authMu for the rest, so the two locks are never
  // held together.
  bool authenticated(const HttpRequest& req);

 private:
  struct Failures {
    int count = 0;
    TimePoint since;
  };
  std::function<RemoteSettings()> credentials_;
  std::function<TimePoint()> now_;
  std::mutex authMu_;
  std::map<std::string, TimePoint> authCache_;
  std::map<std::string, Failures> authFailures_;
};

}  // namespace nodeharbor
