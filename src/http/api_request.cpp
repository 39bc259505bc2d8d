// Decoding of the panel's request record and of the typed commands in it.
#include <nlohmann/json.hpp>
#include <variant>

#include "cores/install.h"
#include "http/api.h"
#include "util/json.h"
#include "util/overload.h"

namespace nodeharbor {

namespace {

// Turns a panel POST body into a PanelRequest, with one fixed message for every rejected input.
// decodePanelRequest checks the size, parses the text and passes the members one by one to assign,
// which picks a field by name and leaves the type check to a setter or to decodeRemote. A false
// from a setter goes straight back up and the half-filled record is dropped, so the caller gets a
// complete record or an error.
constexpr size_t kBodyLimit = 8u << 20;
constexpr const char* kInvalid = "请求内容不是有效 JSON";

// The length test keeps b[i] in range. The casts are needed because tolower is undefined for
// negative values, which UTF-8 bytes can be where char is signed.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Each setter checks the JSON type; null leaves the member alone.
// Texts are moved out of the decoded tree: an import's text is most of a body.
bool setText(OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}
bool setText(OrderedJson& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}
bool setBool(const OrderedJson& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool setBool(const OrderedJson& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool setInt(const OrderedJson& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return false;
  out = v.get<int64_t>();
  return true;
}
bool setInt(const OrderedJson& v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  int64_t x = 0;
  if (!setInt(v, x)) return false;
  out = x;
  return true;
}

// The remote record's members, each by its row.
bool decodeRemote(OrderedJson& v, RemoteSettings& r) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (const auto& f : kRemoteFields) {
      if (!f.patch || !sameName(it.key(), f.name)) continue;
      auto& x = it.value();
      const bool ok = std::visit(
          Overload{[&](std::string RemoteSettings::*m) { return setText(x, r.*m); },
                   [&](bool RemoteSettings::*m) { return setBool(x, r.*m); },
                   [&](int64_t RemoteSettings::*m) { return setInt(x, r.*m); }, [](auto) { return true; }},
          f.member);
      if (!ok) return false;
      break;
    }
  }
  return true;
}

// A settings member of the patch, by its row; true for a name that is none.
bool assignSetting(SettingsPatch& patch, const std::string& k, OrderedJson& x) {
  for (const auto& f : kSettingsFields) {
    if (f.slot.index() == 0 || !sameName(k, f.name)) continue;
    return std::visit(
        Overload{[&](std::optional<std::string> SettingsPatch::*p) { return setText(x, patch.*p); },
                 [&](std::optional<bool> SettingsPatch::*p) { return setBool(x, patch.*p); },
                 [&](std::optional<int64_t> SettingsPatch::*p) { return setInt(x, patch.*p); },
                 [](std::monostate) { return true; }},
        f.slot);
  }
  return true;  // unknown members are ignored
}

bool assign(PanelRequest& r, const std::string& k, OrderedJson& x) {
  if (sameName(k, "id")) return setText(x, r.id);
  if (sameName(k, "action")) return setText(x, r.action);
  if (sameName(k, "text")) return setText(x, r.text);
  if (sameName(k, "path")) return setText(x, r.path);
  if (sameName(k, "route")) return setText(x, r.route);
  if (sameName(k, "name")) return setText(x, r.name);
  if (sameName(k, "url")) return setText(x, r.url);
  if (sameName(k, "engine")) return setText(x, r.engine);
  if (sameName(k, "mode")) return setText(x, r.mode);
  if (sameName(k, "password")) return setText(x, r.password);
  if (sameName(k, "deploy")) return setBool(x, r.deploy);
  if (sameName(k, "remote")) return decodeRemote(x, r.remote);
  return assignSetting(r.settings, k, x);
}

}  // namespace

Result<PanelRequest> decodePanelRequest(std::string_view body) {
  if (body.size() > kBodyLimit) return fail(kInvalid);
  // Only the first JSON value counts; what follows it is not read.
  // Only "remote" has members that are read; the rest of a large body
  // (unknown or nested members) is never built.
  auto parsed =
      parseShallowOrderedJSON(body, false, [](std::string_view k) { return sameName(k, "remote"); });
  if (!parsed) return fail(kInvalid);
  return decodePanelRequest(*parsed);
}

Result<PanelRequest> decodePanelRequest(OrderedJson& value) {
  PanelRequest r;
  if (value.is_null()) return r;  // "null" decodes into nothing, as an empty record
  if (!value.is_object()) return fail(kInvalid);
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!assign(r, it.key(), it.value())) return fail(kInvalid);
  return r;
}

NodeCommand nodeCommand(const PanelRequest& r) {
  return NodeCommand{r.id, parseNodeAction(r.action), parseRoute(r.route)};
}

RoutingCommand routingCommand(const PanelRequest& r) { return RoutingCommand{parseRoutingMode(r.mode)}; }

ProxyCommand proxyCommand(const PanelRequest& r) {
  ProxyCommand c;
  c.nodeId = r.id;
  if (r.action == "restore")
    c.restore = true;
  else if (r.action == "mode")
    c.mode = parseProxyMode(r.mode);
  else if (r.action == "set-pac")
    c.mode = ProxyMode::Pac;
  else if (r.action == "clear")
    c.mode = ProxyMode::Clear;
  else
    c.mode = ProxyMode::Auto;  // the AI API's "set" among them
  return c;
}

ImportCommand importCommand(const PanelRequest& r) { return ImportCommand{r.text, r.path, r.deploy}; }

Result<Engine> coreEngine(const PanelRequest& r) { return parseEngine(r.engine, kUnknownEngine); }

Result<Engine> logEngine(const PanelRequest& r) { return parseEngine(r.engine, "无效核心"); }

}  // namespace nodeharbor
