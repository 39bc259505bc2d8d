// The release base and the release index: which newer version is offered,
// and where its package for this edition lies.
#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "platform/environment.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/version.h"
#include "version.h"

namespace nodeharbor {
namespace {

// The maker's release storage; NODEHARBOR_RELEASE_BASE replaces it.
constexpr const char* kDefaultReleaseBase = "https://releases.nodeharbor.app/nodeharbor/";

constexpr const char* kBadBase = "无效发布源";
constexpr const char* kBadIndex = "发布版本信息无效";
constexpr const char* kBadPackage = "更新包来源或校验信息无效";

// Lets unique_ptr release the URL handle on every return path of parseReleaseBase.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; empty when it is absent.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  // libcurl reports an absent part as an error code, which becomes empty text here. The caller
  // therefore can't tell an absent part from an empty one.
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  // The text belongs to libcurl's allocator, so it is copied first and then released with
  // curl_free.
  curl_free(text);
  return out;
}

bool loopbackHost(std::string host) {
  if (host == "localhost") return true;
  // libcurl returns an IPv6 host in its square brackets, which make_address does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // No name is resolved: anything but "localhost" must be a literal address, otherwise ec is set
  // and the host does not count as loopback.
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// 64 digits are the 32 bytes of a SHA-256. Both letter cases are accepted.
bool hexDigest32(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A text member of an object, or nothing when absent or of another type.
std::string textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string digestBytes(std::string_view bytes) { return sha256Hex(bytes); }

bool releaseVersionText(std::string_view v) {
  // A plain scan (a release index is outside input; a backtracking matcher
  // recurses per character). Each number stays within an int64 so that the
  // comparison of versions reads it.
  constexpr size_t kMaxDigits = 18;
  if (v.size() > 3 * kMaxDigits + 2) return false;
  int numbers = 0;
  size_t digits = 0;
  for (const char c : v) {
    if (c >= '0' && c <= '9') {
      if (++digits > kMaxDigits) return false;
    } else if (c == '.' && digits > 0 && numbers < 2) {
      ++numbers;
      digits = 0;
    } else {
      return false;
    }
  }
  return numbers == 2 && digits > 0;
}

Result<std::string> parseReleaseBase(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  const std::string s(text);
  // The flag lets libcurl parse schemes it does not support, so they reach the scheme check below
  // and get the HTTPS error instead of the general one.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(kBadBase);
  // The raw text is searched as well, because a base ending in a bare "?" or "#" has an empty part
  // that urlPart can't show.
  if (!urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty() ||
      !urlPart(u.get(), CURLUPART_QUERY).empty() || !urlPart(u.get(), CURLUPART_FRAGMENT).empty() ||
      s.find('?') != std::string::npos || s.find('#') != std::string::npos)
    return fail(kBadBase);
  // libcurl reads "https:///x" as the host "x"; the base has no host there.
  const auto authority = s.find("://");
  const std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (host.empty() || authority == std::string::npos || authority + 3 >= s.size() || s[authority + 3] == '/')
    return fail(kBadBase);
  const std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  // Plain http is accepted only for this machine itself, as with a local test server.
  if (scheme != "https" && !(scheme == "http" && loopbackHost(host))) return fail("发布源必须使用 HTTPS");
  // The base keeps the caller's spelling apart from its end: "p//" becomes "p/". The host was
  // found non-empty, so the trimming can't reach the slashes after the scheme.
  std::string base = s;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/";
}

Result<std::string> releaseBase() {
  auto env = platform::environmentVariable("NODEHARBOR_RELEASE_BASE");
  return parseReleaseBase(env && !env->empty() ? *env : std::string(kDefaultReleaseBase));
}

Result<AppUpdateOffer> readReleaseIndex(std::string_view body, std::string_view base,
                                        std::string_view current) {
  auto index = parseJSON(body);
  if (!index || !index->is_object()) return fail(kBadIndex);
  auto latestIt = index->find("latest");
  if (latestIt == index->end() || !latestIt->is_string()) return fail(kBadIndex);
  const std::string latest = latestIt->get<std::string>();
  if (!releaseVersionText(latest)) return fail(kBadIndex);
  // Without a newer version the release list is not looked at, so defects in it do not matter. The
  // empty file tells the caller that there is nothing to install.
  if (!newerVersion(latest, current)) return AppUpdateOffer{std::string(current), {}};

  const std::string_view packageName = platform::editionNames().package;
  auto releases = index->find("releases");
  if (releases != index->end() && releases->is_array()) {
    for (const auto& r : *releases) {
      // textMember gives empty text for a missing or mistyped version, which can't equal latest,
      // as that has passed releaseVersionText.
      if (!r.is_object() || textMember(r, "version") != latest) continue;
      auto files = r.find("files");
      // The search goes on, since a later entry for the same version may still carry the files.
      if (files == r.end() || !files->is_array()) continue;
      for (const auto& f : *files) {
        // The first file with this edition's package name decides: it is either offered or
        // reported as invalid, and later ones are not tried.
        if (!f.is_object() || textMember(f, "name") != packageName) continue;
        AppUpdateFile file{textMember(f, "name"), textMember(f, "url"), textMember(f, "sha256"), 0};
        auto size = f.find("size");
        // A size that is absent, text or a fraction leaves 0, which the range check below refuses.
        if (size != f.end() && size->is_number_integer()) file.size = size->get<int64_t>();
        // The URL must equal this text exactly, for version 1.4.0 the base followed by "v1.4.0/"
        // and the package name. An index therefore can't send the download to another host or
        // path. The base must already end in "/".
        const std::string expectedURL = std::string(base) + "v" + latest + "/" + file.name;
        if (!hexDigest32(file.sha256) || file.size < 1 || file.size > kAppPackageLimit ||
            file.url != expectedURL)
          return fail(kBadPackage);
        return AppUpdateOffer{latest, std::move(file)};
      }
    }
  }
  return fail("最新版本尚未提供本平台在线更新包，请使用完整安装包");
}

Result<AppUpdateOffer> findAppUpdate(const Fetcher& fetch) {
  auto base = releaseBase();
  if (!base) return fail(base.error());
  auto key = releasePublicKey();
  if (!key) return fail(key.error());
  auto body =
      fetch(*base + "releases.json", kReleaseIndexLimit, std::chrono::seconds(20), RedirectScope::SameHost);
  if (!body) return fail(body.error());
  auto signature = fetch(*base + "releases.json.sig", kReleaseSignatureLimit, std::chrono::seconds(20),
                         RedirectScope::SameHost);
  if (!signature) return fail(std::string(kUnsignedReleaseIndex));
  if (auto verified = verifyReleaseIndex(*body, *signature, *key); !verified) return fail(verified.error());
  return readReleaseIndex(*body, *base, kVersion);
}

}  // namespace nodeharbor
