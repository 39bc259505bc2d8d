/*
 * Turns a parsed Beast request into the record handlers work on, and a handler's record back into
 * a Beast response. wellFormedHeader() only inspects the message, while toHttpRequest() consumes
 * it by moving the body out, so the header check has to come first. On the way back,
 * toBeastResponse() takes the Date text from its caller, in the form httpDate() produces. Nothing
 * here keeps state between calls.
 */
#include "http/beast_message.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "platform/local_time.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Returns -1 for anything but a hexadecimal digit, which unescapePath() takes as a broken escape.
// For 'b' the result is 98 - 97 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again; "+" stays a plus.
// On false, out holds the part decoded so far and must not be used.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must exist: in "/a%4" the percent sign is at index 2 and the size is 4, so 4
      // >= 4 refuses it.
      if (i + 2 >= in.size()) return false;
      int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

bool caseBlindEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool wellFormedHeader(const BeastRequest& msg) {
  if (msg.version() != 10 && msg.version() != 11) return false;
  int hosts = 0;
  std::string_view host, length;
  bool lengths = false, encoding = false;
  for (const auto& f : msg) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    const std::string_view value(f.value().data(), f.value().size());
    // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 text, from looking
    // negative and being refused as control characters.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (caseBlindEquals(name, "host")) {
      ++hosts;
      host = value;
    } else if (caseBlindEquals(name, "content-length")) {
      // Lengths are compared as text, so "5" and "05" count as different.
      if (lengths && value != length) return false;
      lengths = true;
      length = value;
    } else if (caseBlindEquals(name, "transfer-encoding")) {
      encoding = true;
    }
  }
  if (hosts > 1 || (lengths && encoding)) return false;
  const std::string_view target(msg.target().data(), msg.target().size());
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !caseBlindEquals(target.substr(0, scheme.size()), scheme)) continue;
    std::string_view authority = target.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The comparison is exact, including case and port. With no Host header, host is empty and any
    // non-empty authority is refused.
    return authority == host;
  }
  return true;
}

std::optional<HttpRequest> toHttpRequest(BeastRequest&& msg,
                                         const std::optional<asio::ip::tcp::endpoint>& peer) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  std::string_view rawPath = std::string_view(req.target).substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  // The decoder runs first and may leave text in req.path even for an absolute-form target; the
  // second call below clears it before writing.
  if (!unescapePath(rawPath, req.path) || (rawPath.empty() || rawPath[0] != '/')) {
    // Absolute-form or asterisk targets and broken escapes are not served.
    if (rawPath.rfind("http://", 0) == 0 || rawPath.rfind("https://", 0) == 0) {
      auto slash = rawPath.find('/', rawPath.find("//") + 2);
      std::string p = slash == std::string_view::npos ? "/" : std::string(rawPath.substr(slash));
      if (!unescapePath(p, req.path)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  if (peer) {
    auto addr = peer->address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    req.remoteAddr = addr.to_string();
    req.remotePort = peer->port();
  }
  return req;
}

bool bodilessStatus(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

BeastResponse toBeastResponse(HttpResponse&& res, bool head, bool keepAlive, const std::string& date) {
  BeastResponse out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  // insert() adds a field where set() would replace it, so a repeated name such as Set-Cookie
  // keeps all its values.
  for (auto& [k, v] : res.headers) out.insert(k, v);
  if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, date);
  const bool noBody = bodilessStatus(res.status);
  if (head || noBody) {
    if (!noBody && out.find(bhttp::field::content_length) == out.end())
      out.set(bhttp::field::content_length, std::to_string(res.body.size()));
  } else {
    if (out.find(bhttp::field::content_type) == out.end() && !res.body.empty())
      out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out.body() = std::move(res.body);
    // Must follow the body move, since it derives Content-Length from the body. Beast throws here
    // for a non-empty body with a bodiless status, which the branch above rules out.
    out.prepare_payload();
  }
  // Beast words the Connection field according to the version, so version() has to be set before
  // this.
  out.keep_alive(keepAlive);
  return out;
}

// The names from %a and %b follow the C locale setting and are English as long as the program
// leaves LC_TIME at "C". The result has 29 characters, well within the buffer.
std::string httpDate(std::time_t t) {
  const std::tm tm = platform::utcTime(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace nodeharbor
