#include "nodes/url.h"

#include <algorithm>

#include "nodes/text.h"

namespace nodeharbor::links {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr ByteSet kUserInfoChars = makeByteSet("-._~!$&'()*+,;=:@%");
constexpr ByteSet kHostChars = makeByteSet("-._~!$&'()*+,;=<>");
constexpr ByteSet kZoneChars = makeByteSet("-._~");

// Appends s with percent-escapes decoded. plusAsSpace: form decoding.
// hostRules: only escapes of non-ASCII bytes are allowed. False on a
// malformed (or, for hosts, forbidden) escape; out then holds a partial text.
bool unescapeInto(std::string_view s, bool plusAsSpace, bool hostRules, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (hostRules && hi < 8) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view s, bool plusAsSpace, bool hostRules) {
  std::string out;
  out.reserve(s.size());
  if (!unescapeInto(s, plusAsSpace, hostRules, out)) return std::nullopt;
  return out;
}

// Every "%" starts a well-formed escape.
bool validEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
  return true;
}

bool onlyDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// One dotted IPv4 quad with no leading zeros.
bool validIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !onlyDigits(part)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (parsePortDigits(part) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool validIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && s[end] != ':') ++end;
    std::string_view piece = s.substr(i, end - i);
    if (piece.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the text and counts as two groups.
      if (end != s.size() || !validIPv4(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece)
      if (hexValue(c) < 0) return false;
    ++groups;
    if (end == s.size()) break;
    // end is at ':'
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      if (i == s.size()) return false;  // trailing single ':'
    }
  }
  return ellipsis ? groups <= 7 : groups == 8;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  return colonPort[0] == ':' && onlyDigits(colonPort.substr(1));
}

bool parseHost(std::string_view host, LinkURL& url) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return false;
    std::string_view inside = host.substr(1, close - 1);
    std::string zone;
    if (size_t z = inside.find("%25"); z != std::string_view::npos) {
      std::string_view rawZone = inside.substr(z + 3);
      if (rawZone.empty()) return false;
      for (size_t i = 0; i < rawZone.size(); ++i)
        if (!kZoneChars[static_cast<unsigned char>(rawZone[i])] && rawZone[i] != '%') return false;
      auto decoded = unescape(rawZone, false, false);
      if (!decoded) return false;
      for (unsigned char c : *decoded)
        if (c < 0x20 || c == 0x7F) return false;
      zone = "%" + *decoded;
      inside = inside.substr(0, z);
    }
    if (!validIPv6(inside)) return false;
    url.hostname.assign(inside);
    url.hostname += zone;
    if (!colonPort.empty()) url.port = colonPort.substr(1);
    return true;
  }
  std::string_view name = host;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
    url.port = host.substr(colon + 1);
    name = host.substr(0, colon);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80 && !kHostChars[c] && c != '%') return false;
  }
  auto decoded = unescape(name, false, true);
  if (!decoded) return false;
  url.hostname = std::move(*decoded);
  return true;
}

bool parseAuthority(std::string_view authority, LinkURL& url) {
  const size_t at = authority.rfind('@');
  if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url)) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo)
    if (!kUserInfoChars[static_cast<unsigned char>(c)]) return false;
  url.hasUser = true;
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), false, false);
  if (!user) return false;
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), false, false);
    if (!password) return false;
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) { return unescape(s, false, false); }

std::optional<LinkURL> parseLinkURL(std::string_view text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  LinkURL url;
  std::string_view rest = text;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      url.scheme.assign(rest.substr(0, i));
      for (char& s : url.scheme)
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  bool opaque = false;
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // "scheme:rest" without "//": no authority, nothing more to read.
      opaque = true;
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // A colon in the first segment of a scheme-less text reads as a bad scheme.
      return std::nullopt;
    }
  }
  if (!opaque) {
    if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view authority = rest.substr(2);
      const size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      if (!parseAuthority(authority, url)) return std::nullopt;
    }
    // The path is not used, but a malformed escape in it still rejects the link.
    if (!validEscapes(rest)) return std::nullopt;
  }
  if (hasFragment) {
    auto decoded = unescape(fragment, false, false);
    if (!decoded) return std::nullopt;
    url.fragment = std::move(*decoded);
  }
  return url;
}

namespace {

// Form-decodes s, viewing it as it is when it holds nothing to decode and
// appending to `arena` otherwise; false on a malformed escape.
bool formDecode(std::string_view s, std::string& arena, std::string_view& out) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out = s;
    return true;
  }
  const size_t at = arena.size();
  if (!unescapeInto(s, true, false, arena)) {  // never grows past the reserved capacity
    arena.resize(at);
    return false;
  }
  out = std::string_view(arena).substr(at);
  return true;
}

}  // namespace

Query::Query(std::string_view raw) {
  // Decoding never lengthens text, so the arena never reallocates.
  if (raw.find_first_of("%+") != std::string_view::npos) decoded_.reserve(raw.size());
  pairs_.reserve(static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    Pair pair;
    if (!formDecode(piece.substr(0, eq), decoded_, pair.key)) continue;
    if (eq != std::string_view::npos && !formDecode(piece.substr(eq + 1), decoded_, pair.value)) continue;
    pairs_.push_back(pair);
  }
}

std::string_view Query::first(std::string_view key) const {
  for (const auto& p : pairs_)
    if (p.key == key) return p.value;
  return {};
}

bool Query::has(std::string_view key) const {
  for (const auto& p : pairs_)
    if (p.key == key) return true;
  return false;
}

}  // namespace nodeharbor::links
