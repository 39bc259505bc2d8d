#include "config.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "platform/fs.h"

namespace nodeharbor::testcore {

namespace ip = boost::asio::ip;

namespace {

// Whether the version is at least the wanted one. Dotted numbers, compared
// part by part; anything after a part's digits (a "-beta" suffix) is
// ignored. A version that does not begin with digits is a build from
// source, newer than any release.
bool atLeast(const std::string& version, std::initializer_list<long> wanted) {
  std::size_t pos = version.rfind('v', 0) == 0 ? 1 : 0;
  if (pos >= version.size() || !std::isdigit(static_cast<unsigned char>(version[pos]))) return true;
  for (long w : wanted) {
    long part = 0;
    bool digits = false;
    while (pos < version.size() && std::isdigit(static_cast<unsigned char>(version[pos]))) {
      part = part * 10 + (version[pos++] - '0');
      digits = true;
      if (part > 1000000) break;
    }
    if (!digits || part < w) return false;
    if (part > w) return true;
    while (pos < version.size() && version[pos] != '.') ++pos;
    if (pos < version.size()) ++pos;
  }
  return true;
}

}  // namespace

CheckRules rulesForVersion(Dialect dialect, const std::string& version) {
  CheckRules rules;
  if (dialect != Dialect::Xray) return rules;
  rules.refuseAllowInsecure = atLeast(version, {26, 1, 31});
  rules.knowsRaw = atLeast(version, {24, 9, 30});
  return rules;
}

Result<CoreConfig> loadConfig(Dialect dialect, const Json& doc, const CheckRules& rules) {
  if (!doc.is_object()) return fail("configuration: the document is not a JSON object");
  return dialect == Dialect::Xray ? detail::loadXray(doc, rules) : detail::loadSingBox(doc);
}

Result<CoreConfig> loadConfigFile(Dialect dialect, const std::string& path, const CheckRules& rules) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return fail("decode " + path + ": " + doc.error().text());
  auto cfg = loadConfig(dialect, *doc, rules);
  if (!cfg) return fail(path + ": " + cfg.error().text());
  return cfg;
}

namespace detail {

std::string at(const std::string& where, const std::string& key) { return where + "." + key; }

std::string idx(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Optional member of a given JSON type; null counts as absent.
Result<const Json*> optional(const Json& obj, const char* key, Json::value_t type, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  bool ok = it->type() == type || (type == Json::value_t::number_integer && it->is_number_integer());
  if (!ok) {
    const char* want = type == Json::value_t::object    ? "an object"
                       : type == Json::value_t::array   ? "a list"
                       : type == Json::value_t::string  ? "a string"
                       : type == Json::value_t::boolean ? "a boolean"
                                                        : "an integer";
    return fail(at(where, key) + ": expected " + want);
  }
  return &*it;
}

Result<std::string> optionalString(const Json& obj, const char* key, const std::string& where) {
  auto v = optional(obj, key, Json::value_t::string, where);
  if (!v) return fail(v.error());
  return *v ? (*v)->get<std::string>() : std::string();
}

Result<bool> optionalBool(const Json& obj, const char* key, const std::string& where) {
  auto v = optional(obj, key, Json::value_t::boolean, where);
  if (!v) return fail(v.error());
  return *v && (*v)->get<bool>();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const std::string* stringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Result<uint16_t> portValue(const Json& v, const std::string& where) {
  if (!v.is_number_integer()) return fail(where + ": port must be an integer");
  // Unsigned and signed integers both arrive here; compare without narrowing.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n < 1 || n > 65535) return fail(where + ": port " + std::to_string(n) + " out of range 1-65535");
    return static_cast<uint16_t>(n);
  }
  auto n = v.get<int64_t>();
  if (n < 1 || n > 65535) return fail(where + ": port " + std::to_string(n) + " out of range 1-65535");
  return static_cast<uint16_t>(n);
}

Result<ip::address> ipValue(const std::string& text, const std::string& where) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return fail(where + ": invalid IP address \"" + text + "\"");
  return a;
}

Result<std::pair<ip::address, uint16_t>> hostPort(const std::string& text, const std::string& where) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail(where + ": missing port in address \"" + text + "\"");
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addr = ipValue(host, where);
  if (!addr) return fail(addr.error());
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
    return fail(where + ": invalid port in address \"" + text + "\"");
  int port = std::stoi(portText);
  if (port < 1 || port > 65535) return fail(where + ": port out of range in \"" + text + "\"");
  return std::make_pair(*addr, static_cast<uint16_t>(port));
}

Result<IpMatcher> cidrMatcher(const std::string& text, const std::string& where) {
  IpMatcher m;
  m.kind = IpMatcher::Kind::Cidr;
  auto slash = text.find('/');
  auto addr = ipValue(text.substr(0, slash), where);
  if (!addr) return fail(addr.error());
  m.net = *addr;
  int maxBits = m.net.is_v4() ? 32 : 128;
  m.prefix = maxBits;
  if (slash != std::string::npos) {
    std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](unsigned char c) { return std::isdigit(c); }))
      return fail(where + ": invalid CIDR \"" + text + "\"");
    m.prefix = std::stoi(bits);
    if (m.prefix > maxBits) return fail(where + ": invalid CIDR \"" + text + "\"");
  }
  return m;
}

Result<DomainMatcher> regexMatcher(const std::string& pattern, const std::string& where) {
  DomainMatcher m;
  m.kind = DomainMatcher::Kind::Regex;
  m.value = pattern;
  try {
    m.re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return fail(where + ": invalid regular expression \"" + pattern + "\": " + e.what());
  }
  return m;
}

Result<std::vector<std::string>> stringList(const Json& v, const std::string& where, bool allowSingle) {
  std::vector<std::string> out;
  if (v.is_string() && allowSingle) {
    out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) return fail(where + ": expected a list of strings");
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return fail(where + ": expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool isUUID(const std::string& s) {
  // 8-4-4-4-12 hexadecimal digits, also accepted without dashes.
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (s[i] != '-') return false;
      } else {
        hex.push_back(s[i]);
      }
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return false;
  }
  return std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace detail
}  // namespace nodeharbor::testcore
