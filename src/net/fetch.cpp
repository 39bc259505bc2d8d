#include "net/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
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
  // Only a 200 answer has a body worth reading; anything else ends the attempt.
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

enum class Outcome { Body, TooLarge, Failed, Cancelled };

Outcome attempt(const std::string& proxy, const std::string& url, uint64_t keep,
                std::chrono::milliseconds timeout, const curl_slist* headers,
                const std::function<bool()>& cancelled, std::string& body, ResponseHeaders& answerHeaders) {
  // A fresh handle per attempt: no connection survives into the next one.
  CurlHandle h(curl_easy_init());
  if (!h) return Outcome::Failed;
  BodySink sink;
  sink.handle = h.get();
  sink.keep = keep;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An explicit (possibly empty) proxy and an empty exception list keep the
  // environment's http_proxy / no_proxy variables out of the decision.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  ResponseHeaders received;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  if (cancelled) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.over) return Outcome::TooLarge;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Outcome::Cancelled;
  if (rc != CURLE_OK) return Outcome::Failed;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Outcome::Failed;
  body = std::move(sink.body);
  answerHeaders = std::move(received);
  return Outcome::Body;
}

}  // namespace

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
                             ResponseHeaders* headers) {
  initCurlOnce();
  {
    CurlURL parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return fail(std::string(kFetchInvalidURL));
  }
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
  for (const auto& proxy : attempts) {
    if (cancelled && cancelled()) break;
    std::string body;
    ResponseHeaders received;
    switch (attempt(proxy, url, keep, timeout, requestHeaders.get(), cancelled, body, received)) {
      case Outcome::Body:
        if (headers) *headers = std::move(received);
        return body;
      case Outcome::TooLarge:
        return fail(std::string(kFetchTooLarge));
      case Outcome::Cancelled:
        return fail(std::string(kFetchFailed));
      case Outcome::Failed:
        break;
    }
  }
  return fail(std::string(kFetchFailed));
}

}  // namespace nodeharbor
