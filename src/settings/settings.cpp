#include "settings/settings.h"

#include <algorithm>
#include <numeric>

#include "util/crypto.h"

namespace nodeharbor {

OrderedJson toJson(const Node& n) {
  OrderedJson j = OrderedJson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  if (!n.originalName.empty()) j["originalName"] = n.originalName;
  j["protocol"] = n.protocol;
  j["engine"] = n.engine;
  j["server"] = n.server;
  j["port"] = n.port;
  j["enabled"] = n.enabled;
  j["route"] = n.route;
  j["source"] = n.source;
  // A Json object iterates sorted, so the stored outbound keeps sorted keys.
  j["outbound"] = toOrderedJson(n.outbound.json());
  return j;
}

OrderedJson toJson(const Subscription& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["url"] = s.url;
  j["updated"] = s.updated;
  j["error"] = s.error;
  j["upload"] = s.upload;
  j["download"] = s.download;
  j["total"] = s.total;
  j["expire"] = s.expire;
  j["updateInterval"] = s.updateInterval;
  return j;
}

OrderedJson toJson(const RemoteSettings& r) {
  OrderedJson j = OrderedJson::object();
  j["scheme"] = r.scheme;
  j["enabled"] = r.enabled;
  j["port"] = r.port;
  j["username"] = r.username;
  j["passwordHash"] = r.passwordHash;
  j["salt"] = r.salt;
  j["certFile"] = r.certFile;
  j["keyFile"] = r.keyFile;
  return j;
}

namespace {

OrderedJson settingsJson(const Settings& s, bool withNodes) {
  OrderedJson j = OrderedJson::object();
  OrderedJson nodes = OrderedJson::array();
  if (withNodes)
    for (const auto& n : s.nodes) nodes.push_back(toJson(n));
  j["nodes"] = std::move(nodes);
  OrderedJson subs = OrderedJson::array();
  for (const auto& sub : s.subscriptions) subs.push_back(toJson(sub));
  j["subscriptions"] = std::move(subs);
  j["startPort"] = s.startPort;
  j["autoUpdate"] = s.autoUpdate;
  j["autoSubscribe"] = s.autoSubscribe;
  j["autostart"] = s.autostart;
  OrderedJson updated = OrderedJson::object();
  for (const auto& [k, v] : s.updated) updated[k] = v;  // std::map: sorted
  j["updated"] = std::move(updated);
  j["openBrowser"] = s.openBrowser;
  j["resumeNodes"] = s.resumeNodes;
  j["defaultRoute"] = s.defaultRoute;
  j["routingMode"] = s.routingMode;
  j["logLevel"] = s.logLevel;
  j["subscribeHours"] = s.subscribeHours;
  j["healthMonitor"] = s.healthMonitor;
  j["healthInterval"] = s.healthInterval;
  j["autoDownload"] = s.autoDownload;
  j["autoDeploy"] = s.autoDeploy;
  j["remote"] = toJson(s.remote);
  j["pacBypass"] = s.pacBypass;
  j["systemProxyMode"] = s.systemProxyMode;
  j["systemProxyNode"] = s.systemProxyNode;
  j["maxNodes"] = s.maxNodes;
  return j;
}

// A node as dumpJSON(toJson(n), 2) writes it inside the settings' node list.
void appendNode(std::string& out, const Node& n) {
  auto key = [&out](std::string_view k) {
    out += "\n      ";
    appendJSONString(out, k);
    out += ": ";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    appendJSONString(out, v);
    out += ',';
  };
  out += '{';
  text("id", n.id);
  text("name", n.name);
  if (!n.originalName.empty()) text("originalName", n.originalName);
  text("protocol", n.protocol);
  text("engine", n.engine);
  text("server", n.server);
  key("port");
  out += std::to_string(n.port);
  out += ',';
  key("enabled");
  out += n.enabled ? "true," : "false,";
  text("route", n.route);
  text("source", n.source);
  key("outbound");
  appendIndentedJSON(out, n.outbound.text(), 2, 3);
  out += "\n    }";
}

}  // namespace

OrderedJson toJson(const Settings& s) { return settingsJson(s, true); }

std::string settingsText(const Settings& s) {
  // Everything but the nodes through the tree; the node list is spliced in.
  std::string rest = dumpJSON(settingsJson(s, false), 2);
  constexpr std::string_view emptyList = "{\n  \"nodes\": []";
  if (s.nodes.empty() || rest.compare(0, emptyList.size(), emptyList) != 0) return rest;
  std::string out;
  out.reserve(rest.size() + s.nodes.size() * 1024);
  out += "{\n  \"nodes\": [";
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    appendNode(out, s.nodes[i]);
  }
  out += "\n  ]";
  out.append(rest, emptyList.size());
  return out;
}

namespace {

const char* typeName(const Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

Error typeError(const Json& v, const char* record, const std::string& key, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + typeName(v) + " into field " + record + "." + key +
               " of type " + want);
}

// Each reader leaves the target alone for a missing key or null (as a decoder
// over an existing record does).
Status readText(const Json& j, const char* record, const std::string& key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(typeError(*it, record, key, "string"));
  out = it->get<std::string>();
  return {};
}

Status readBool(const Json& j, const char* record, const std::string& key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(typeError(*it, record, key, "bool"));
  out = it->get<bool>();
  return {};
}

Status readInt(const Json& j, const char* record, const std::string& key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    out = it->get<int64_t>();
    return {};
  }
  return fail(typeError(*it, record, key, "int64"));
}

Status expectObject(const Json& j, const char* record) {
  if (j.is_object()) return {};
  return fail(Error(std::string("json: cannot unmarshal ") + typeName(j) + " into record " + record));
}

#define NH_TRY(expr)                      \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

}  // namespace

Status fromJson(const Json& j, Node& n) {
  NH_TRY(expectObject(j, "Node"));
  NH_TRY(readText(j, "Node", "id", n.id));
  NH_TRY(readText(j, "Node", "name", n.name));
  NH_TRY(readText(j, "Node", "originalName", n.originalName));
  NH_TRY(readText(j, "Node", "protocol", n.protocol));
  NH_TRY(readText(j, "Node", "engine", n.engine));
  NH_TRY(readText(j, "Node", "server", n.server));
  NH_TRY(readInt(j, "Node", "port", n.port));
  NH_TRY(readBool(j, "Node", "enabled", n.enabled));
  NH_TRY(readText(j, "Node", "route", n.route));
  NH_TRY(readText(j, "Node", "source", n.source));
  if (auto it = j.find("outbound"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(typeError(*it, "Node", "outbound", "object"));
    n.outbound = *it;
  }
  return {};
}

Status fromJson(const Json& j, Subscription& s) {
  NH_TRY(expectObject(j, "Subscription"));
  NH_TRY(readText(j, "Subscription", "id", s.id));
  NH_TRY(readText(j, "Subscription", "name", s.name));
  NH_TRY(readText(j, "Subscription", "url", s.url));
  NH_TRY(readText(j, "Subscription", "updated", s.updated));
  NH_TRY(readText(j, "Subscription", "error", s.error));
  NH_TRY(readInt(j, "Subscription", "upload", s.upload));
  NH_TRY(readInt(j, "Subscription", "download", s.download));
  NH_TRY(readInt(j, "Subscription", "total", s.total));
  NH_TRY(readInt(j, "Subscription", "expire", s.expire));
  NH_TRY(readInt(j, "Subscription", "updateInterval", s.updateInterval));
  return {};
}

Status fromJson(const Json& j, RemoteSettings& r) {
  NH_TRY(expectObject(j, "RemoteSettings"));
  NH_TRY(readText(j, "RemoteSettings", "scheme", r.scheme));
  NH_TRY(readBool(j, "RemoteSettings", "enabled", r.enabled));
  NH_TRY(readInt(j, "RemoteSettings", "port", r.port));
  NH_TRY(readText(j, "RemoteSettings", "username", r.username));
  NH_TRY(readText(j, "RemoteSettings", "passwordHash", r.passwordHash));
  NH_TRY(readText(j, "RemoteSettings", "salt", r.salt));
  NH_TRY(readText(j, "RemoteSettings", "certFile", r.certFile));
  NH_TRY(readText(j, "RemoteSettings", "keyFile", r.keyFile));
  return {};
}

namespace {

// A list of records; a null list keeps the empty default and a null element
// is skipped, as hand-edited files and other writers leave them.
template <class T>
Status readList(const Json& j, const char* key, const char* want, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_null()) {
    out.clear();
    return {};
  }
  if (!it->is_array()) return fail(typeError(*it, "Settings", key, want));
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& element : *it) {
    if (element.is_null()) continue;
    NH_TRY(fromJson(element, items.emplace_back()));
  }
  out = std::move(items);
  return {};
}

}  // namespace

Status fromJson(const Json& j, Settings& s) {
  NH_TRY(expectObject(j, "Settings"));
  NH_TRY(readList(j, "nodes", "[]Node", s.nodes));
  NH_TRY(readList(j, "subscriptions", "[]Subscription", s.subscriptions));
  NH_TRY(readInt(j, "Settings", "startPort", s.startPort));
  NH_TRY(readBool(j, "Settings", "autoUpdate", s.autoUpdate));
  NH_TRY(readBool(j, "Settings", "autoSubscribe", s.autoSubscribe));
  NH_TRY(readBool(j, "Settings", "autostart", s.autostart));
  if (auto it = j.find("updated"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(typeError(*it, "Settings", "updated", "map[string]string"));
    std::map<std::string, std::string> updated;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (e.value().is_null()) continue;  // null reads as absent
      if (!e.value().is_string()) return fail(typeError(e.value(), "Settings", "updated", "string"));
      updated[e.key()] = e.value().get<std::string>();
    }
    s.updated = std::move(updated);
  }
  NH_TRY(readBool(j, "Settings", "openBrowser", s.openBrowser));
  NH_TRY(readBool(j, "Settings", "resumeNodes", s.resumeNodes));
  NH_TRY(readText(j, "Settings", "defaultRoute", s.defaultRoute));
  NH_TRY(readText(j, "Settings", "routingMode", s.routingMode));
  NH_TRY(readText(j, "Settings", "logLevel", s.logLevel));
  NH_TRY(readInt(j, "Settings", "subscribeHours", s.subscribeHours));
  NH_TRY(readBool(j, "Settings", "healthMonitor", s.healthMonitor));
  NH_TRY(readInt(j, "Settings", "healthInterval", s.healthInterval));
  NH_TRY(readBool(j, "Settings", "autoDownload", s.autoDownload));
  NH_TRY(readBool(j, "Settings", "autoDeploy", s.autoDeploy));
  if (auto it = j.find("remote"); it != j.end() && !it->is_null()) NH_TRY(fromJson(*it, s.remote));
  NH_TRY(readText(j, "Settings", "pacBypass", s.pacBypass));
  NH_TRY(readText(j, "Settings", "systemProxyMode", s.systemProxyMode));
  NH_TRY(readText(j, "Settings", "systemProxyNode", s.systemProxyNode));
  NH_TRY(readInt(j, "Settings", "maxNodes", s.maxNodes));
  return {};
}

void normalizeSettings(Settings& s) {
  if (s.startPort < kStartPortMin || s.startPort > kStartPortMax) s.startPort = 5060;
  // `updated` cannot be null in memory: an absent or null value keeps the
  // empty dictionary of the defaults.
  if (s.subscribeHours <= 0) s.subscribeHours = 6;
  if (s.healthInterval < kHealthIntervalMin || s.healthInterval > kHealthIntervalMax) s.healthInterval = 60;
  if (s.defaultRoute.empty()) s.defaultRoute = "inherit";
  if (s.routingMode.empty()) {
    // A file from before the global mode: "proxy" used to be the default
    // route, so such nodes now follow the global mode instead.
    s.routingMode = "bypass-cn";
    if (s.defaultRoute == "proxy") s.defaultRoute = "inherit";
    for (auto& n : s.nodes)
      if (n.route.empty() || n.route == "proxy") n.route = "inherit";
  }
  if (s.logLevel.empty()) s.logLevel = "warning";
  if (s.systemProxyMode.empty()) s.systemProxyMode = "unchanged";
  if (s.maxNodes < kMaxNodesMin || s.maxNodes > kMaxNodesLimit) s.maxNodes = kDefaultMaxNodes;
}

Settings cloneSettings(const Settings& s) {
  // The records hold values only (no shared pointers), so a member-wise copy
  // is the same deep copy a JSON round trip gives, without the text work.
  return s;
}

void orderById(const std::vector<Node>& nodes, std::vector<uint32_t>& order, std::vector<uint8_t>& repeated) {
  // A permutation of the indices in which every neighbour pair is ordered
  // by (id, index) is the stable order itself.
  bool fits = order.size() == nodes.size();
  repeated.assign(nodes.size(), 0);
  for (size_t k = 0; fits && k < order.size(); ++k) {
    const uint32_t b = order[k];
    fits = b < nodes.size();
    if (!fits || k == 0) continue;
    const uint32_t a = order[k - 1];
    const int c = nodes[a].id.compare(nodes[b].id);
    fits = c < 0 || (c == 0 && a < b);
    repeated[k] = c == 0;
  }
  if (fits) return;
  order.resize(nodes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return nodes[a].id < nodes[b].id; });
  for (size_t k = 1; k < order.size(); ++k) repeated[k] = nodes[order[k - 1]].id == nodes[order[k]].id;
}

std::string fingerprint(const Node& n) { return sha256Hex(n.engine + n.outbound.text()); }

}  // namespace nodeharbor
