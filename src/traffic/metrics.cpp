#include "traffic/metrics.h"

#include <curl/curl.h>

#include <algorithm>

#include "traffic/decode.h"

namespace nodeharbor {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The DOM builder of the JSON library, keeping the parser's message instead
// of throwing, for a parse that reads one value and ignores what follows.
class OneValue : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit OneValue(Json& out) : json_sax_dom_parser(out, false) {}
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;
};

}  // namespace

namespace traffic_detail {

Result<Json> parseOneValue(const std::string& text) {
  Json out;
  OneValue sax(out);
  // Not strict: text after the first complete value is not read.
  const bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json, false);
  if (!ok || !sax.message.empty()) return fail(sax.message.empty() ? "invalid JSON" : sax.message);
  return out;
}

}  // namespace traffic_detail

struct MetricsClient::Impl {
  CURL* handle = nullptr;
  std::string body;
  bool truncated = false;
  long connections = 5;
  char errors[CURL_ERROR_SIZE] = {};

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    long status = 0;
    curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a 200 answer is read; anything else closes the body.
    if (status != 200) return 0;
    const size_t n = size * count;
    const size_t room = kBodyLimit - self->body.size();
    if (n > room) {
      self->body.append(data, room);
      self->truncated = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

MetricsClient::MetricsClient() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->handle = curl_easy_init();
  CURL* h = impl_->handle;
  if (!h) return;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // No proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errors);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, impl_->connections);
}

MetricsClient::~MetricsClient() {
  if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

void MetricsClient::keepConnections(std::size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  const long want = static_cast<long>(std::max<std::size_t>(n, 2));
  if (want == impl_->connections || !impl_->handle) return;
  impl_->connections = want;
  curl_easy_setopt(impl_->handle, CURLOPT_MAXCONNECTS, want);
}

Result<Json> MetricsClient::get(const std::string& url, const std::string& secret) {
  std::lock_guard<std::mutex> l(mu_);
  CURL* h = impl_->handle;
  if (!h) return fail("metrics client unavailable");
  impl_->body.clear();
  impl_->truncated = false;
  impl_->errors[0] = '\0';
  curl_slist* headers = nullptr;
  if (!secret.empty()) headers = curl_slist_append(nullptr, ("Authorization: Bearer " + secret).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A write refusal is ours: a status other than 200 or a body past the limit.
  const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (status != 200 || impl_->truncated));
  if (!answered)
    return fail(impl_->errors[0] ? std::string(impl_->errors) : std::string(curl_easy_strerror(rc)));
  if (status != 200) return fail("metrics HTTP " + std::to_string(status));
  return traffic_detail::parseOneValue(impl_->body);
}

namespace traffic_detail {

Status decodeMetrics(const Json& doc, XrayVars& out) {
  Decoder d;
  if (!d.expectObject(doc, "")) return d.status();
  for (const auto& [key, stats] : doc.items()) {
    if (!sameMember(key, "stats") || !d.expectObject(stats, "stats")) continue;
    for (const auto& [skey, inbound] : stats.items()) {
      if (!sameMember(skey, "inbound") || !d.expectObject(inbound, "stats.inbound")) continue;
      for (const auto& [tag, counters] : inbound.items()) {
        // Every listed tag gets an entry, as a map element is stored even
        // when its value cannot be read.
        LinkCounters& c = out.inbound[tag];
        if (!d.expectObject(counters, "stats.inbound")) continue;
        for (const auto& [field, value] : counters.items()) {
          if (sameMember(field, "uplink")) {
            d.readUnsigned(value, c.uplink, "uplink");
          } else if (sameMember(field, "downlink")) {
            d.readUnsigned(value, c.downlink, "downlink");
          }
        }
      }
    }
  }
  return d.status();
}

Status decodeMetrics(const Json& doc, SingBoxTotals& out) {
  Decoder d;
  if (!d.expectObject(doc, "")) return d.status();
  for (const auto& [key, value] : doc.items()) {
    if (sameMember(key, "uploadTotal")) {
      d.readUnsigned(value, out.uploadTotal, "uploadTotal");
    } else if (sameMember(key, "downloadTotal")) {
      d.readUnsigned(value, out.downloadTotal, "downloadTotal");
    }
  }
  return d.status();
}

}  // namespace traffic_detail

}  // namespace nodeharbor
