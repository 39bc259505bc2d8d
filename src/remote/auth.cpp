#include "remote/auth.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "util/base64.h"
#include "util/crypto.h"

namespace nodeharbor {

namespace {
constexpr auto kFailureWindow = std::chrono::seconds(60);
constexpr int kMaxFailures = 10;
constexpr auto kCacheLifetime = std::chrono::seconds(300);
constexpr size_t kMaxPassword = 1024;
constexpr size_t kFailureMapPrune = 4096;
constexpr size_t kCacheLimit = 128;
constexpr size_t kFailureMapLimit = 1024;

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Fails at once on a length difference; over equal lengths it looks at every
// byte before deciding.
bool sameText(std::string_view a, std::string_view b) { return constantTimeEquals(a, b); }
}  // namespace

std::string passwordHash(std::string_view password, std::string_view salt) {
  return hexEncode(pbkdf2Sha256(password, salt, 600000, 32));
}

bool loopbackRequest(const HttpRequest& req) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(req.remoteAddr, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

bool forwardedRequest(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (lowerEquals(name, "forwarded") || lowerEquals(name, "x-real-ip")) return true;
    if (name.size() >= 12 && lowerEquals(std::string_view(name).substr(0, 12), "x-forwarded-")) return true;
  }
  return false;
}

bool localAccess(const HttpRequest& req) { return req.localAccess; }

bool basicCredentials(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size() || !lowerEquals(header.substr(0, prefix.size()), prefix)) return false;
  auto decoded = base64Decode(header.substr(prefix.size()), B64Alphabet::Std, true, false);
  if (!decoded) return false;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

Authenticator::Authenticator(std::function<RemoteSettings()> credentials, std::function<TimePoint()> now,
                             Hasher hash)
    : credentials_(std::move(credentials)), now_(std::move(now)), hash_(std::move(hash)) {}

bool Authenticator::admitHash(TimePoint now) {
  if (hashing_ >= kMaxHashing) return false;
  // A token bucket over the clock; a clock that went back tops up nothing.
  if (now > allowanceAt_) {
    const double seconds = std::chrono::duration<double>(now - allowanceAt_).count();
    allowance_ = std::min<double>(kUnverifiedPerSecond, allowance_ + seconds * kUnverifiedPerSecond);
    allowanceAt_ = now;
  }
  if (allowance_ < 1) return false;
  allowance_ -= 1;
  ++hashing_;
  return true;
}

bool Authenticator::authenticated(const HttpRequest& req) {
  const std::string_view header = req.header("Authorization");
  std::string user, password;
  if (!basicCredentials(header, user, password) || password.size() > kMaxPassword) return false;
  const RemoteSettings stored = credentials_();
  if (stored.passwordHash.empty() || stored.username.empty()) return false;

  std::string keyText = stored.passwordHash;
  keyText += '\0';
  keyText += stored.username;
  keyText += '\0';
  keyText += header;
  const std::string key = sha256Hex(keyText);
  const std::string& client = req.remoteAddr;

  std::unique_lock<std::mutex> lock(authMu_);
  const TimePoint now = now_();
  if (authFailures_.size() > kFailureMapPrune) {
    for (auto it = authFailures_.begin(); it != authFailures_.end();) {
      if (now - it->second.since > kFailureWindow) {
        it = authFailures_.erase(it);
      } else {
        ++it;
      }
    }
    if (authFailures_.size() > kFailureMapPrune && !authFailures_.count(client)) return false;
  }
  if (auto it = authCache_.find(key); it != authCache_.end() && it->second > now) return true;

  {
    auto& failures = authFailures_[client];
    if (failures.since == TimePoint{} || now - failures.since > kFailureWindow) failures = Failures{0, now};
    if (failures.count >= kMaxFailures) return false;
    if (!admitHash(now)) return false;
    // Counted before the hash, so that attempts hashing side by side cannot
    // pass the client's limit; taken back when it turns out right.
    ++failures.count;
  }

  lock.unlock();
  // Both checks always run: the hash is computed even for a wrong user name.
  const bool userOK = sameText(user, stored.username);
  const bool passOK = sameText(hash_(password, stored.salt), stored.passwordHash);
  lock.lock();
  --hashing_;
  if (!userOK || !passOK) return false;
  // The map may have been cleared or pruned while the hash ran.
  if (auto it = authFailures_.find(client); it != authFailures_.end() && it->second.count > 0)
    --it->second.count;
  if (authCache_.size() > kCacheLimit) authCache_.clear();
  if (authFailures_.size() > kFailureMapLimit) authFailures_.clear();
  authCache_[key] = now + kCacheLifetime;
  return true;
}

}  // namespace nodeharbor
