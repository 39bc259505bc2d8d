/*
 * Splits HTTP/1.x heads and host:port texts into fields and answers malformed input with nullopt.
 * A caller collects bytes until headLength() gives a nonzero size, then hands that many to
 * parseRequestHead() or parseResponseHead(), which share parseLines() for the header fields and
 * differ in how they read the first line. Results are copied strings, so the input buffer may
 * change once a parser has returned.
 */
#include "httphead.h"

#include <algorithm>
#include <cctype>

namespace nodeharbor::testcore {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the head into its first line and header fields.
bool parseLines(std::string_view head, std::string_view& first, HttpHead& out) {
  auto end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  first = head.substr(0, end);
  head.remove_prefix(end + 2);
  while (!head.empty()) {
    auto e = head.find("\r\n");
    if (e == std::string_view::npos) return false;
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    // A colon at position 0 would mean an empty field name. Later colons stay in the value, so
    // "Host: a:80" gives "Host" and "a:80".
    if (colon == std::string_view::npos || colon == 0) return false;
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

const std::string* HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return &v;
  return nullptr;
}

std::size_t headLength(std::string_view text) {
  auto pos = text.find("\r\n\r\n");
  // The 4 takes in the blank line: "GET / HTTP/1.1" is 14 characters, so that head alone is 18
  // bytes.
  return pos == std::string_view::npos ? 0 : pos + 4;
}

std::optional<HttpHead> parseRequestHead(std::string_view head) {
  HttpHead h;
  std::string_view first;
  if (!parseLines(head, first, h)) return std::nullopt;
  auto s1 = first.find(' ');
  // Searching from the end leaves extra spaces inside the target. With a single space s2 equals
  // s1, a part is missing and the line is refused.
  auto s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  h.method = std::string(first.substr(0, s1));
  h.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  h.version = std::string(first.substr(s2 + 1));
  if (h.method.empty() || h.target.empty() || h.version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  return h;
}

std::optional<HttpHead> parseResponseHead(std::string_view head) {
  HttpHead h;
  std::string_view first;
  if (!parseLines(head, first, h)) return std::nullopt;
  auto s1 = first.find(' ');
  // Three characters must follow the space, because code[0] to code[2] are read below. "HTTP/1.1
  // 200" has s1 = 8 and just passes with 12.
  if (s1 == std::string_view::npos || first.size() < s1 + 4) return std::nullopt;
  h.version = std::string(first.substr(0, s1));
  std::string_view code = first.substr(s1 + 1, 3);
  if (h.version.rfind("HTTP/1.", 0) != 0 ||
      !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return h;
}

std::optional<std::pair<std::string, unsigned short>> splitHostPort(std::string_view text,
                                                                    unsigned short defaultPort) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return std::nullopt;  // bare IPv6 needs brackets
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  // A default of 0 makes the port mandatory, since the range check below refuses it.
  unsigned long value = defaultPort;
  // The last character tells "host:" from "host": the first is refused for its empty port, the
  // second takes the default. A non-empty host guarantees that text has a last character.
  if (!port.empty() || text.back() == ':') {
    // The five-digit limit keeps std::stoul from overflowing; 65536 to 99999 are left to the range
    // check.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    value = std::stoul(std::string(port));
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return std::make_pair(std::string(host), static_cast<unsigned short>(value));
}

}  // namespace nodeharbor::testcore
