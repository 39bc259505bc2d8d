#include "settings/settings.h"

#include <algorithm>
#include <numeric>

#include "settings/schema.h"
#include "util/crypto.h"
#include "util/json_out.h"
#include "util/overload.h"

namespace nodeharbor {

namespace {

// The record's members in its table's order; with withNodes false a node
// list is written empty.
template <class R, class P>
OrderedJson recordJson(const R& r, const Schema<R, P>& schema, bool withNodes = true) {
  OrderedJson j = OrderedJson::object();
  for (const auto& f : schema.fields) {
    OrderedJson& v = j[std::string(f.name)];
    if (!withNodes && f.kind() == Field<R, P>::Nodes) {
      v = OrderedJson::array();
      continue;
    }
    std::visit(Overload{[&](std::string R::*m) { v = r.*m; }, [&](bool R::*m) { v = r.*m; },
                        [&](int64_t R::*m) { v = r.*m; },
                        // A Json object iterates sorted, so the stored outbound keeps sorted keys.
                        [&](JsonText R::*m) { v = toOrderedJson((r.*m).json()); },
                        [&](std::vector<Node> R::*m) {
                          v = OrderedJson::array();
                          for (const auto& n : r.*m) v.push_back(toJson(n));
                        },
                        [&](std::vector<Subscription> R::*m) {
                          v = OrderedJson::array();
                          for (const auto& sub : r.*m) v.push_back(toJson(sub));
                        },
                        [&](std::map<std::string, std::string> R::*m) {
                          v = OrderedJson::object();
                          for (const auto& [k, x] : r.*m) v[k] = x;  // std::map: sorted
                        },
                        [&](RemoteSettings R::*m) { v = toJson(r.*m); }},
               f.member);
    if (f.omitEmpty && v.is_string() && v.get_ref<const std::string&>().empty()) j.erase(std::string(f.name));
  }
  return j;
}

}  // namespace

OrderedJson toJson(const Node& n) { return recordJson(n, kNodeSchema); }
OrderedJson toJson(const Subscription& s) { return recordJson(s, kSubscriptionSchema); }
OrderedJson toJson(const RemoteSettings& r) { return recordJson(r, kRemoteSchema); }

namespace {

// A node as dumpJSON(toJson(n), 2) writes it inside the settings' node list.
void appendNode(std::string& out, const Node& n) {
  out += '{';
  bool first = true;
  for (const auto& f : kNodeFields) {
    if (f.omitEmpty && f.kind() == NodeField::Text && (n.*std::get<std::string Node::*>(f.member)).empty())
      continue;
    if (!first) out += ',';
    first = false;
    out += "\n      ";
    appendJSONString(out, f.name);
    out += ": ";
    std::visit(
        Overload{[&](std::string Node::*m) { appendJSONString(out, n.*m); },
                 [&](bool Node::*m) { out += n.*m ? "true" : "false"; },
                 [&](int64_t Node::*m) { out += std::to_string(n.*m); },
                 [&](JsonText Node::*m) { appendIndentedJSON(out, (n.*m).text(), 2, 3); }, [&](auto) {}},
        f.member);
  }
  out += "\n    }";
}

}  // namespace
OrderedJson toJson(const Settings& s) { return recordJson(s, kSettingsSchema); }

std::string settingsText(const Settings& s) {
  // Everything but the nodes through the tree; the node list is spliced in.
  std::string rest = dumpJSON(recordJson(s, kSettingsSchema, false), 2);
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

Error typeError(const Json& v, std::string_view record, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(typeName(v)) + " into field " + std::string(record) +
               "." + std::string(key) + " of type " + std::string(want));
}

Status expectObject(const Json& j, std::string_view record) {
  if (j.is_object()) return {};
  return fail(
      Error("json: cannot unmarshal " + std::string(typeName(j)) + " into record " + std::string(record)));
}

#define NH_TRY(expr)                      \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// A list of records; a null list keeps the empty default and a null element
// is skipped, as hand-edited files and other writers leave them.
template <class T>
Status readList(const Json& v, std::string_view key, std::string_view want, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, "Settings", key, want));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    if (element.is_null()) continue;
    NH_TRY(fromJson(element, items.emplace_back()));
  }
  out = std::move(items);
  return {};
}

// Reads each member of the table over r: a missing key leaves the member
// alone, and so does null (as a decoder over an existing record does),
// except that a null list empties it.
template <class R, class P>
Status readRecord(const Json& j, R& r, const Schema<R, P>& schema) {
  NH_TRY(expectObject(j, schema.record));
  for (const auto& f : schema.fields) {
    auto it = j.find(f.name);
    if (it == j.end()) continue;
    const Json& v = *it;
    if (v.is_null() && f.kind() != Field<R, P>::Nodes && f.kind() != Field<R, P>::Subscriptions) continue;
    auto wrong = [&](std::string_view want) {
      return Status(fail(typeError(v, schema.record, f.name, want)));
    };
    Status read = std::visit(
        Overload{[&](std::string R::*m) {
                   if (!v.is_string()) return wrong("string");
                   r.*m = v.get<std::string>();
                   return Status();
                 },
                 [&](bool R::*m) {
                   if (!v.is_boolean()) return wrong("bool");
                   r.*m = v.get<bool>();
                   return Status();
                 },
                 [&](int64_t R::*m) {
                   if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
                     return wrong("int64");
                   r.*m = v.get<int64_t>();
                   return Status();
                 },
                 [&](JsonText R::*m) {
                   if (!v.is_object()) return wrong("object");
                   r.*m = v;
                   return Status();
                 },
                 [&](std::vector<Node> R::*m) { return readList(v, f.name, "[]Node", r.*m); },
                 [&](std::vector<Subscription> R::*m) { return readList(v, f.name, "[]Subscription", r.*m); },
                 [&](std::map<std::string, std::string> R::*m) {
                   if (!v.is_object()) return wrong("map[string]string");
                   std::map<std::string, std::string> entries;
                   for (auto e = v.begin(); e != v.end(); ++e) {
                     if (e.value().is_null()) continue;  // null reads as absent
                     if (!e.value().is_string())
                       return Status(fail(typeError(e.value(), schema.record, f.name, "string")));
                     entries[e.key()] = e.value().get<std::string>();
                   }
                   r.*m = std::move(entries);
                   return Status();
                 },
                 [&](RemoteSettings R::*m) { return fromJson(v, r.*m); }},
        f.member);
    if (!read) return read;
  }
  return {};
}

}  // namespace

Status fromJson(const Json& j, Node& n) { return readRecord(j, n, kNodeSchema); }
Status fromJson(const Json& j, Subscription& s) { return readRecord(j, s, kSubscriptionSchema); }
Status fromJson(const Json& j, RemoteSettings& r) { return readRecord(j, r, kRemoteSchema); }
Status fromJson(const Json& j, Settings& s) { return readRecord(j, s, kSettingsSchema); }

void normalizeSettings(Settings& s) {
  for (const auto& f : kSettingsFields) {
    if (f.repair == Repair::None) continue;
    if (auto m = std::get_if<int64_t Settings::*>(&f.member)) {
      int64_t& v = s.**m;
      const bool below = v < f.check.min;
      if (below || (f.repair == Repair::OutsideRange && v > f.check.max)) v = std::get<int64_t>(f.def);
    } else if (auto t = std::get_if<std::string Settings::*>(&f.member)) {
      std::string& v = s.**t;
      if (v.empty()) v = f.emptyMeans.empty() ? std::get<std::string_view>(f.def) : f.emptyMeans;
    }
  }
  // `updated` cannot be null in memory: an absent or null value keeps the
  // empty dictionary of the defaults.
  if (s.routingMode.empty()) {
    // A file from before the global mode: "proxy" used to be the default
    // route, so such nodes now follow the global mode instead.
    s.routingMode = "bypass-cn";
    if (s.defaultRoute == "proxy") s.defaultRoute = "inherit";
    for (auto& n : s.nodes)
      if (n.route.empty() || n.route == "proxy") n.route = "inherit";
  }
}

std::optional<std::string_view> refusalOf(const Check& c, int64_t v) {
  if (c.kind == Check::Range && (v < c.min || v > c.max)) return c.refusal;
  return std::nullopt;
}

std::optional<std::string_view> refusalOf(const Check& c, std::string_view v) {
  if (c.kind != Check::OneOf) return std::nullopt;
  for (auto allowed : c.any)
    if (v == allowed) return std::nullopt;
  return c.refusal;
}

std::optional<std::string> refusalOf(const Settings& s, RulesCheck rules) {
  const auto& [order, count] = kSettingsChecks;
  for (size_t k = 0; k < count; ++k) {
    const SettingsField& f = kSettingsFields[order[k]];
    std::optional<std::string_view> refused;
    if (auto m = std::get_if<int64_t Settings::*>(&f.member)) {
      refused = refusalOf(f.check, s.**m);
    } else if (auto t = std::get_if<std::string Settings::*>(&f.member)) {
      if (f.check.kind == Check::Rules) {
        if (auto error = rules(s.**t)) return error;
      } else {
        refused = refusalOf(f.check, s.**t);
      }
    }
    if (refused) return std::string(*refused);
  }
  return std::nullopt;
}

void applyPatch(const SettingsPatch& patch, Settings& s) {
  for (const auto& f : kSettingsFields)
    std::visit(Overload{[&](std::optional<std::string> SettingsPatch::*p) {
                          if (patch.*p) s.*std::get<std::string Settings::*>(f.member) = *(patch.*p);
                        },
                        [&](std::optional<bool> SettingsPatch::*p) {
                          if (patch.*p) s.*std::get<bool Settings::*>(f.member) = *(patch.*p);
                        },
                        [&](std::optional<int64_t> SettingsPatch::*p) {
                          if (patch.*p) s.*std::get<int64_t Settings::*>(f.member) = *(patch.*p);
                        },
                        [](std::monostate) {}},
               f.slot);
}

namespace {

// The shown members of a record, as a compact object.
template <class R, class P>
void appendShown(std::string& out, const R& r, const Schema<R, P>& schema) {
  JsonOut w(out);
  w.beginObject();
  for (const auto& f : schema.fields) {
    if (!f.shown) continue;
    std::visit(Overload{[&](std::string R::*m) {
                          const std::string& v = r.*m;
                          if (v.empty() && !f.emptyMeans.empty())
                            w.member(f.name, f.emptyMeans);
                          else
                            w.member(f.name, v);
                        },
                        [&](bool R::*m) { w.member(f.name, r.*m); },
                        [&](int64_t R::*m) { w.member(f.name, r.*m); }, [](auto) {}},
               f.member);
  }
  w.endObject();
}

}  // namespace

void appendShownSettings(std::string& out, const Settings& s) { appendShown(out, s, kSettingsSchema); }
void appendShownSubscription(std::string& out, const Subscription& s) {
  appendShown(out, s, kSubscriptionSchema);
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
