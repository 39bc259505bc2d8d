// The header fields a subscription provider sends beside the body: quota and
// expiry, the suggested refresh period and the file name.
#include <charconv>
#include <cmath>
#include <string>

#include "nodes/import.h"
#include "nodes/text.h"
#include "nodes/url.h"

namespace nodeharbor {
namespace {

// Changes only A to Z, whatever the locale, and leaves bytes above 0x7F alone. Parameter names,
// usage keys and charsets pass through it before being compared with lower-case literals.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A non-negative number as providers write byte counts: digits, sometimes
// with a fraction or an exponent (1.5E10). nullopt for anything else.
std::optional<int64_t> amount(std::string_view text) {
  text = links::trimSpace(text);
  // Signs are refused here because parseInt64 would accept "+5" and from_chars would accept "-5".
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  // Whole numbers go first, since a double would round values above 2^53. Digits too large for
  // int64_t fall through and are refused by the range check below.
  if (auto whole = links::parseInt64(text)) return whole;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "10GB" reads as 10 with text left
  // over; the end check refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // 2^63: the first double that no longer fits in int64_t.
  if (!std::isfinite(value) || value < 0 || value >= 9223372036854775808.0) return std::nullopt;
  // The fraction is cut off, not rounded: 1.5E10 gives 15000000000 and 1.9 gives 1.
  return static_cast<int64_t>(value);
}

// The value of parameter `key` in a header value of "; "-separated
// parameters, unquoted; nullopt when absent.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  while (!value.empty()) {
    size_t end = 0;
    bool quoted = false;
    // A semicolon inside quotes belongs to the value, so filename="a;b.txt" stays one part. A
    // quote that is not closed runs to the end of the header.
    while (end < value.size() && (quoted || value[end] != ';')) {
      if (value[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view part = links::trimSpace(value.substr(0, end));
    // Steps over the semicolon too, except at the end of the text, where end + 1 would pass the
    // view's size.
    value.remove_prefix(end < value.size() ? end + 1 : end);
    const size_t eq = part.find('=');
    // Only the header's side is lowered, so callers must pass `key` in lower case. Parts without
    // "=", such as a leading "attachment", are skipped.
    if (eq == std::string_view::npos || lowerASCII(links::trimSpace(part.substr(0, eq))) != key) continue;
    std::string_view v = links::trimSpace(part.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

// Returns nullopt unless at least one known field held a readable amount, so a useless header
// leaves the stored usage as it was. Fields the header omits keep the defaults of
// SubscriptionUsage.
std::optional<SubscriptionUsage> parseSubscriptionUserinfo(std::string_view value) {
  SubscriptionUsage usage;
  bool any = false;
  while (!value.empty()) {
    const size_t end = value.find_first_of(";,");
    const std::string_view part = value.substr(0, end);
    value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = lowerASCII(links::trimSpace(part.substr(0, eq)));
    // Points at the member to fill; unknown keys give null and are skipped. When a key repeats,
    // the last readable amount wins.
    int64_t* field = key == "upload"     ? &usage.upload
                     : key == "download" ? &usage.download
                     : key == "total"    ? &usage.total
                     : key == "expire"   ? &usage.expire
                                         : nullptr;
    if (!field) continue;
    if (auto n = amount(part.substr(eq + 1))) {
      *field = *n;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return usage;
}

std::optional<int64_t> parseUpdateInterval(std::string_view value) {
  auto hours = links::parseInt64(links::trimSpace(value));
  // Zero and negative periods count as no answer, so applyProviderHeaders keeps the interval it
  // has.
  if (!hours || *hours < 1) return std::nullopt;
  return hours;
}

// Tries the extended "filename*" first and falls back to plain "filename" when that is absent, in
// another charset or not decodable. An empty result means that no usable name was found.
std::string attachmentName(std::string_view value) {
  std::string name;
  if (auto extended = parameter(value, "filename*")) {
    // charset'language'percent-encoded; only UTF-8 (or plain ASCII) is read.
    const size_t first = extended->find('\'');
    // Without a first quote the search must not go on: npos + 1 wraps to 0 and would start over.
    // For UTF-8'en'a%20b.yaml the quotes sit at 5 and 8, and the text after the second decodes to
    // "a b.yaml".
    const size_t second = first == std::string::npos ? first : extended->find('\'', first + 1);
    if (second != std::string::npos) {
      const std::string charset = lowerASCII(extended->substr(0, first));
      if (charset == "utf-8" || charset == "us-ascii") {
        if (auto decoded = links::percentDecode(std::string_view(*extended).substr(second + 1)))
          name = std::move(*decoded);
      }
    }
  }
  if (name.empty()) {
    if (auto plain = parameter(value, "filename")) name = std::move(*plain);
  }
  // A provider's path is no part of the name.
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  auto checked = checkNodeName(name);
  return checked ? std::move(*checked) : std::string();
}

void applyProviderHeaders(Subscription& s, const ResponseHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // Names are compared exactly, so the headers must carry them in lower case.
    if (name == "subscription-userinfo") {
      if (auto usage = parseSubscriptionUserinfo(value)) {
        s.upload = usage->upload;
        s.download = usage->download;
        s.total = usage->total;
        s.expire = usage->expire;
      }
    } else if (name == "profile-update-interval") {
      if (auto hours = parseUpdateInterval(value)) s.updateInterval = *hours;
    } else if (name == "content-disposition") {
      // A name is taken only while the subscription still has the default one, so a name already
      // set survives later refreshes.
      if (s.name != kDefaultSubscriptionName) continue;
      if (std::string file = attachmentName(value); !file.empty()) s.name = std::move(file);
    }
  }
}

}  // namespace nodeharbor
