#include "net/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "settings/settings.h"
#include "version.h"

namespace nodeharbor {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlDeleter>;

void initCurlOnce() {
  // curl_global_init is not safe to race with itself; every download passes here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Redirects one download follows at most.
constexpr int kMaxRedirects = 10;

// The hosts GitHub sends its release downloads on to.
constexpr std::array<std::string_view, 2> kGitHubDownloadHosts = {"objects.githubusercontent.com",
                                                                  "release-assets.githubusercontent.com"};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parts of an absolute URL a redirect is judged by.
struct URLParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 in brackets
  std::string port;  // the scheme's default when absent
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Result<URLParts> parseURL(std::string_view url) {
  CurlURL parsed(curl_url());
  const std::string text(url);
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(std::string(kFetchInvalidURL));
  URLParts p{lowerASCII(urlPart(parsed.get(), CURLUPART_SCHEME)),
             lowerASCII(urlPart(parsed.get(), CURLUPART_HOST)),
             urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (p.host.empty()) return fail(std::string(kFetchInvalidURL));
  return p;
}

bool thisMachineV4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 127 || (b[0] == 169 && b[1] == 254) || a.is_unspecified();
}

// Collects the body of a 200 answer, keeping at most limit + 1 bytes so an
// oversized body is recognised without holding more of it.
struct BodySink {
  CURL* handle = nullptr;
  uint64_t keep = 0;  // limit + 1
  std::string body;
  bool sized = false;
  bool over = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 answer has a body worth reading; anything else (a redirect
  // too: its target is known from the header) ends the transfer.
  if (status != 200) return 0;
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      sink->body.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), sink->keep)));
  }
  const uint64_t room = sink->keep - sink->body.size();
  sink->body.append(data, static_cast<size_t>(std::min<uint64_t>(n, room)));
  if (sink->body.size() >= sink->keep) {
    sink->over = true;
    return 0;
  }
  return n;
}

// Keeps the header fields of the latest answer: a status line starts a new
// answer (a redirect or an interim 1xx), so only the final one remains.
size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<ResponseHeaders*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::move(name), std::string(value));
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled() ? 1 : 0;
}

enum class Outcome { Body, TooLarge, Failed, Cancelled, Refused };

bool redirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a redirect's Location names, relative ones resolved
// against the URL that was answered; nothing when there is none.
std::optional<std::string> redirectTarget(const std::string& answered, const ResponseHeaders& headers) {
  auto location =
      std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "location"; });
  if (location == headers.end() || location->second.empty()) return std::nullopt;
  CurlURL u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, answered.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location->second.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string out = urlPart(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

struct Attempt {
  const std::string& proxy;
  const std::string& url;
  uint64_t keep;
  std::chrono::milliseconds timeout;
  const curl_slist* headers;
  const std::function<bool()>& cancelled;
  const FetchPolicy& policy;
};

// One attempt: the URL and each redirect it leads to, every hop a fresh
// handle and connection on the same proxy, all within the attempt's time.
// Redirects are followed here rather than by libcurl so that each target is
// judged before anything is sent to it.
Outcome attempt(const Attempt& a, std::string& body, ResponseHeaders& answerHeaders, Error& refusal) {
  const auto deadline = std::chrono::steady_clock::now() + a.timeout;
  std::string current = a.url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (hop > 0 && left.count() <= 0) return Outcome::Failed;
    CurlHandle h(curl_easy_init());
    if (!h) return Outcome::Failed;
    BodySink sink;
    sink.handle = h.get();
    sink.keep = a.keep;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // An explicit (possibly empty) proxy and an empty exception list keep the
    // environment's http_proxy / no_proxy variables out of the decision.
    curl_easy_setopt(c, CURLOPT_PROXY, a.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!a.policy.trustedCA.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, a.policy.trustedCA.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, a.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    ResponseHeaders received;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
    if (a.cancelled) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a.cancelled);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (sink.over) return Outcome::TooLarge;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Outcome::Cancelled;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (redirectStatus(status)) {
      // The transfer ended at the redirect's body; its target is in the
      // header, resolved against the URL it answered.
      auto target = redirectTarget(current, received);
      if (!target) return Outcome::Failed;
      if (auto allowed = checkRedirect(a.url, *target, a.policy.redirects); !allowed) {
        refusal = allowed.error();
        return Outcome::Refused;
      }
      current = std::move(*target);
      continue;
    }
    if (rc != CURLE_OK || status != 200) return Outcome::Failed;
    body = std::move(sink.body);
    answerHeaders = std::move(received);
    return Outcome::Body;
  }
  return Outcome::Failed;  // more redirects than followed
}

}  // namespace

bool directOnlyHost(std::string_view hostText) {
  std::string host = lowerASCII(hostText);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone names the interface of a link-local address.
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4()) return thisMachineV4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return thisMachineV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_link_local() || v6.is_unspecified();
}

Status checkRedirect(std::string_view url, std::string_view target, RedirectScope scope) {
  auto from = parseURL(url);
  if (!from) return fail(from.error());
  auto to = parseURL(target);
  if (!to) return fail(to.error());
  if (from->scheme == "https" && to->scheme != "https") return fail(std::string(kFetchInsecureRedirect));
  if (directOnlyHost(from->host) != directOnlyHost(to->host)) return fail(std::string(kFetchRedirectRefused));
  const bool sameHost = from->host == to->host && from->port == to->port;
  switch (scope) {
    case RedirectScope::AnyHost:
      return {};
    case RedirectScope::SameHost:
      if (sameHost) return {};
      break;
    case RedirectScope::CoreRelease:
      if (sameHost ||
          (to->scheme == "https" && std::find(kGitHubDownloadHosts.begin(), kGitHubDownloadHosts.end(),
                                              to->host) != kGitHubDownloadHosts.end()))
        return {};
      break;
  }
  return fail(std::string(kFetchRedirectRefused));
}

int64_t firstRunningNodePort(const Settings& cfg, const std::function<bool(const Node&)>& running) {
  for (const auto& n : cfg.nodes)
    if (running(n)) return n.port;
  return 0;
}

std::vector<std::string> fetchAttempts(int64_t nodePort, const SystemProxySetting& system) {
  std::vector<std::string> attempts;
  attempts.reserve(3);
  if (nodePort > 0) attempts.push_back("http://127.0.0.1:" + std::to_string(nodePort));
  // Only a loopback proxy can be one of ours or another local tool; a remote
  // or per-protocol system proxy is not trusted with the download.
  if (system.enable == 1 && system.server.size() >= 10 && system.server.starts_with("127.0.0.1:")) {
    std::string viaSystem = "http://" + system.server;
    if (attempts.empty() || attempts.front() != viaSystem) attempts.push_back(std::move(viaSystem));
  }
  attempts.emplace_back();
  return attempts;
}

Result<std::string> fetchVia(const std::vector<std::string>& attempts, const std::string& url, int64_t limit,
                             std::chrono::milliseconds timeout, const std::function<bool()>& cancelled,
                             ResponseHeaders* headers, const FetchPolicy& policy) {
  initCurlOnce();
  auto parts = parseURL(url);
  if (!parts) return fail(parts.error());
  // This machine is asked directly: through a node it would be the node's
  // upstream that answers.
  static const std::vector<std::string> kDirectOnly = {""};
  const auto& tries = directOnlyHost(parts->host) ? kDirectOnly : attempts;
  const std::string userAgent = std::string("User-Agent: nodeharbor/") + kVersion;
  curl_slist* list = nullptr;
  for (const char* h : {userAgent.c_str(), "Accept: application/vnd.github+json, */*"}) {
    curl_slist* next = curl_slist_append(list, h);
    if (!next) {
      curl_slist_free_all(list);
      return fail(std::string(kFetchFailed));
    }
    list = next;
  }
  CurlList requestHeaders(list);
  // Room for one byte past the limit tells an oversized body from an exact one.
  const uint64_t keep = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + 1;
  for (const auto& proxy : tries) {
    if (cancelled && cancelled()) break;
    std::string body;
    ResponseHeaders received;
    Error refusal;
    switch (attempt(Attempt{proxy, url, keep, timeout, requestHeaders.get(), cancelled, policy}, body,
                    received, refusal)) {
      case Outcome::Body:
        if (headers) *headers = std::move(received);
        return body;
      case Outcome::TooLarge:
        return fail(std::string(kFetchTooLarge));
      case Outcome::Cancelled:
        return fail(std::string(kFetchFailed));
      case Outcome::Refused:
        // The server's own answer: another way to it would be sent the same.
        return fail(std::move(refusal));
      case Outcome::Failed:
        break;
    }
  }
  return fail(std::string(kFetchFailed));
}

}  // namespace nodeharbor
