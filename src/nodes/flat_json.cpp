#include "nodes/flat_json.h"

#include "nodes/text.h"

namespace nodeharbor::links {
namespace {

// Outbounds nest a few levels; text nested past the readers' limit goes to
// the tree reader, which refuses it.
constexpr int kMaxDepth = kJsonDepthLimit - 1;

// The contents of the text at the front of s, which is consumed; nullopt when
// unterminated. escaped tells whether it holds a backslash.
std::optional<std::string_view> quoted(std::string_view& s, bool& escaped) {
  escaped = false;
  size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\') {
      escaped = true;
      ++i;
    }
    ++i;
  }
  if (i >= s.size()) return std::nullopt;
  const std::string_view contents = s.substr(1, i - 1);
  s.remove_prefix(i + 1);
  return contents;
}

}  // namespace

std::optional<FlatJson> FlatJson::read(std::string_view text) {
  FlatJson doc;
  doc.items_.reserve(48);
  if (text.empty() || text[0] != '{' || !doc.parse(text, {}, 0) || !text.empty()) return std::nullopt;
  return doc;
}

bool FlatJson::parse(std::string_view& s, std::string_view key, int depth) {
  if (s.empty() || depth > kMaxDepth) return false;
  const int self = static_cast<int>(items_.size());
  items_.push_back({s[0], key, {}, 0});
  const char c = s[0];
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    s.remove_prefix(1);
    if (!s.empty() && s[0] == close) {
      s.remove_prefix(1);
    } else {
      while (true) {
        std::string_view memberKey;
        if (c == '{') {
          bool escaped = false;
          auto k = s.empty() || s[0] != '"' ? std::nullopt : quoted(s, escaped);
          if (!k || escaped || s.empty() || s[0] != ':') return false;
          memberKey = *k;
          s.remove_prefix(1);
        }
        if (!parse(s, memberKey, depth + 1) || s.empty()) return false;
        const char after = s[0];
        s.remove_prefix(1);
        if (after == close) break;
        if (after != ',') return false;
      }
    }
  } else if (c == '"') {
    bool escaped = false;
    auto contents = quoted(s, escaped);
    if (!contents) return false;
    items_[self].kind = escaped ? '\\' : '"';
    items_[self].raw = *contents;
  } else {
    const size_t end = s.find_first_of(",}]");
    const std::string_view token = s.substr(0, end);
    if (token == "true" || token == "false" || token == "null") {
      items_[self].kind = token[0];
    } else if (!token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) {
      items_[self].kind = '0';
    } else {
      return false;
    }
    items_[self].raw = token;
    s.remove_prefix(token.size());
  }
  items_[self].next = static_cast<int>(items_.size());
  return true;
}

FlatJson::Value FlatJson::member(Value object, std::string_view key) const {
  if (object == kAbsent || items_[object].kind != '{') return kAbsent;
  Value found = kAbsent;  // the last of repeated keys, as the tree keeps it
  for (int i = object + 1; i < items_[object].next; i = items_[i].next)
    if (items_[i].key == key) found = i;
  return found;
}

FlatJson::Value FlatJson::objectMember(Value object, std::string_view key) const {
  const Value v = member(object, key);
  return v != kAbsent && items_[v].kind == '{' ? v : kAbsent;
}

FlatJson::Value FlatJson::firstObject(Value object, std::string_view key) const {
  const Value list = member(object, key);
  if (list == kAbsent || items_[list].kind != '[' || items_[list].next == list + 1) return kAbsent;
  return items_[list + 1].kind == '{' ? list + 1 : kAbsent;
}

std::optional<std::string> FlatJson::plainText(Value v) {
  if (v == kAbsent || items_[v].kind == 'n') return std::string();
  if (items_[v].kind == '"') return std::string(items_[v].raw);
  unsure_ = true;
  return std::nullopt;
}

std::string FlatJson::text(Value object, std::string_view key) {
  return plainText(member(object, key)).value_or(std::string());
}

int64_t FlatJson::integer(Value object, std::string_view key) {
  const Value v = member(object, key);
  if (v == kAbsent || items_[v].kind == 'n') return 0;
  const std::string_view raw = items_[v].raw;
  if (items_[v].kind == '"') return parseInt64(raw).value_or(0);
  // Below 1e6 a number's %g text is its digits; larger ones and fractions
  // are left to the tree.
  if (items_[v].kind == '0' && !raw.empty() && raw.size() <= 6 &&
      raw.find_first_not_of("0123456789") == std::string_view::npos)
    return parseInt64(raw).value_or(0);
  unsure_ = true;
  return 0;
}

std::string FlatJson::joinedList(Value object, std::string_view key) {
  const Value list = member(object, key);
  std::string out;
  if (list == kAbsent || items_[list].kind != '[') return out;
  for (int i = list + 1; i < items_[list].next; i = items_[i].next) {
    if (i > list + 1) out += ',';
    auto piece = plainText(i);
    if (!piece) return {};
    out += *piece;
  }
  return out;
}

void FlatJson::readBool(Value object, std::string_view key, bool& out) const {
  const Value v = member(object, key);
  if (v != kAbsent && (items_[v].kind == 't' || items_[v].kind == 'f')) out = items_[v].kind == 't';
}

std::optional<Json> FlatJson::given(Value object, std::string_view key) {
  const Value v = member(object, key);
  if (v == kAbsent) return std::nullopt;
  if (items_[v].kind == '"') return Json(std::string(items_[v].raw));
  unsure_ = true;
  return std::nullopt;
}

}  // namespace nodeharbor::links
