#pragma once
// One table per persisted record: for each member its JSON name, the C++
// member, its default, the values a change must keep (with the text of a
// refusal), how a load repairs it, whether a panel request may set it and
// whether the state document shows it. The readers and writers of
// settings.json, the panel's patch decoder and its checks, the state
// document's settings member and the panel's settings form all walk these
// tables, so a new setting is one row here plus the code that gives it
// meaning.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/settings.h"

namespace nodeharbor {

// The members of a panel settings change: absent ones leave their settings
// alone. Each has a row of kSettingsFields that names it.
struct SettingsPatch {
  std::optional<int64_t> startPort;
  std::optional<bool> autoUpdate;
  std::optional<bool> autoSubscribe;
  std::optional<bool> autostart;
  std::optional<bool> openBrowser;
  std::optional<bool> resumeNodes;
  std::optional<std::string> defaultRoute;
  std::optional<std::string> logLevel;
  std::optional<int64_t> subscribeHours;
  std::optional<std::string> pacBypass;
  std::optional<bool> healthMonitor;
  std::optional<int64_t> healthInterval;
  std::optional<bool> autoDownload;
  std::optional<bool> autoDeploy;
  std::optional<int64_t> maxNodes;
};

// A record without patch members.
struct NoPatch {};

// What a change must keep. Checked members are checked in ascending order,
// the first failure answering its refusal.
struct Check {
  enum Kind : uint8_t { None, Range, OneOf, Rules };
  Kind kind = None;
  int order = 0;
  int64_t min = 0, max = 0;                 // Range
  std::span<const std::string_view> any{};  // OneOf
  std::string_view refusal{};               // Range, OneOf; Rules answer their own text
};

// How a load repairs a value read from the file.
enum class Repair : uint8_t {
  None,
  OutsideRange,  // outside min..max: the default
  BelowMin,      // below min: the default (no upper bound at load)
  Empty,         // empty text: emptyMeans when set, else the default
};

template <class R, class P = NoPatch>
struct Field {
  using Member = std::variant<std::string R::*, bool R::*, int64_t R::*, JsonText R::*,
                              std::vector<Node> R::*, std::vector<Subscription> R::*,
                              std::map<std::string, std::string> R::*, RemoteSettings R::*>;
  using Slot = std::variant<std::monostate, std::optional<std::string> P::*, std::optional<bool> P::*,
                            std::optional<int64_t> P::*>;
  using Default = std::variant<std::monostate, std::string_view, bool, int64_t>;

  std::string_view name;
  Member member;
  Default def{};
  Check check{};
  Repair repair = Repair::None;
  // The meaning of an empty text, as the state document shows it.
  std::string_view emptyMeans{};
  // A panel request may set it: straight into the record, or through this
  // slot of the patch record when there is one.
  bool patch = false;
  Slot slot{};
  bool shown = false;
  // Left out of settings.json when empty.
  bool omitEmpty = false;

  // The index of each kind of member in Member.
  enum Kind : uint8_t { Text, Flag, Number, Object, Nodes, Subscriptions, Dictionary, Remote };
  constexpr Kind kind() const { return static_cast<Kind>(member.index()); }
};

template <class R, class P>
struct Schema {
  std::string_view record;  // the name in a decoder's error text
  std::span<const Field<R, P>> fields;
};

using NodeField = Field<Node>;
using SubscriptionField = Field<Subscription>;
using RemoteField = Field<RemoteSettings>;
using SettingsField = Field<Settings, SettingsPatch>;

inline constexpr std::string_view kRoutes[] = {"inherit", "bypass-cn", "blacklist", "proxy"};
inline constexpr std::string_view kLogLevels[] = {"warning", "error", "info", "debug"};

using namespace std::string_view_literals;

// Node: every member in the order of settings.json.
inline constexpr NodeField kNodeFields[] = {
    {.name = "id", .member = &Node::id, .shown = true},
    {.name = "name", .member = &Node::name, .shown = true},
    {.name = "originalName", .member = &Node::originalName, .omitEmpty = true},
    {.name = "protocol", .member = &Node::protocol, .shown = true},
    {.name = "engine", .member = &Node::engine, .shown = true},
    {.name = "server", .member = &Node::server, .shown = true},
    {.name = "port", .member = &Node::port, .def = int64_t{0}, .shown = true},
    {.name = "enabled", .member = &Node::enabled, .def = false, .shown = true},
    {.name = "route", .member = &Node::route, .shown = true},
    {.name = "source", .member = &Node::source, .shown = true},
    {.name = "outbound", .member = &Node::outbound},
};

inline constexpr SubscriptionField kSubscriptionFields[] = {
    {.name = "id", .member = &Subscription::id, .shown = true},
    {.name = "name", .member = &Subscription::name, .shown = true},
    {.name = "url", .member = &Subscription::url},
    {.name = "updated", .member = &Subscription::updated, .shown = true},
    {.name = "error", .member = &Subscription::error, .shown = true},
    {.name = "upload", .member = &Subscription::upload, .def = int64_t{0}, .shown = true},
    {.name = "download", .member = &Subscription::download, .def = int64_t{0}, .shown = true},
    {.name = "total", .member = &Subscription::total, .def = int64_t{0}, .shown = true},
    {.name = "expire", .member = &Subscription::expire, .def = int64_t{0}, .shown = true},
    {.name = "updateInterval", .member = &Subscription::updateInterval, .def = int64_t{0}, .shown = true},
};

// The remote record: a panel request carries all of it (the password hash
// and salt are then kept from the stored record). The state document shows
// the port 0 as the default port, an empty scheme as "https" and the hash
// only as whether one is set.
inline constexpr RemoteField kRemoteFields[] = {
    {.name = "scheme",
     .member = &RemoteSettings::scheme,
     .emptyMeans = "https",
     .patch = true,
     .shown = true},
    {.name = "enabled", .member = &RemoteSettings::enabled, .def = false, .patch = true, .shown = true},
    {.name = "port",
     .member = &RemoteSettings::port,
     .def = int64_t{0},
     .check = {.kind = Check::Range,
               .order = 1,
               .min = kRemotePortMin,
               .max = kRemotePortMax,
               .refusal = "远程端口必须在 1024–65000，且不能与面板或节点重复"},
     .patch = true,
     .shown = true},
    {.name = "username", .member = &RemoteSettings::username, .patch = true, .shown = true},
    {.name = "passwordHash", .member = &RemoteSettings::passwordHash, .patch = true, .shown = true},
    {.name = "salt", .member = &RemoteSettings::salt, .patch = true},
    {.name = "certFile", .member = &RemoteSettings::certFile, .patch = true, .shown = true},
    {.name = "keyFile", .member = &RemoteSettings::keyFile, .patch = true, .shown = true},
};

// The whole settings file.
inline constexpr SettingsField kSettingsFields[] = {
    {.name = "nodes", .member = &Settings::nodes},
    {.name = "subscriptions", .member = &Settings::subscriptions},
    {.name = "startPort",
     .member = &Settings::startPort,
     .def = int64_t{5060},
     .check = {.kind = Check::Range,
               .order = 1,
               .min = kStartPortMin,
               .max = kStartPortMax,
               .refusal = "起始端口必须在 1024–65000"},
     .repair = Repair::OutsideRange,
     .patch = true,
     .slot = &SettingsPatch::startPort,
     .shown = true},
    {.name = "autoUpdate",
     .member = &Settings::autoUpdate,
     .def = false,
     .patch = true,
     .slot = &SettingsPatch::autoUpdate,
     .shown = true},
    {.name = "autoSubscribe",
     .member = &Settings::autoSubscribe,
     .def = false,
     .patch = true,
     .slot = &SettingsPatch::autoSubscribe,
     .shown = true},
    {.name = "autostart",
     .member = &Settings::autostart,
     .def = false,
     .patch = true,
     .slot = &SettingsPatch::autostart,
     .shown = true},
    {.name = "updated", .member = &Settings::updated},
    {.name = "openBrowser",
     .member = &Settings::openBrowser,
     .def = true,
     .patch = true,
     .slot = &SettingsPatch::openBrowser,
     .shown = true},
    {.name = "resumeNodes",
     .member = &Settings::resumeNodes,
     .def = true,
     .patch = true,
     .slot = &SettingsPatch::resumeNodes,
     .shown = true},
    {.name = "defaultRoute",
     .member = &Settings::defaultRoute,
     .def = "inherit"sv,
     .check = {.kind = Check::OneOf, .order = 4, .any = kRoutes, .refusal = "无效默认出口策略"},
     .repair = Repair::Empty,
     .patch = true,
     .slot = &SettingsPatch::defaultRoute,
     .shown = true},
    // Empty in a file from before the global mode: the load migrates it.
    {.name = "routingMode", .member = &Settings::routingMode, .shown = true},
    {.name = "logLevel",
     .member = &Settings::logLevel,
     .def = "warning"sv,
     .check = {.kind = Check::OneOf, .order = 5, .any = kLogLevels, .refusal = "无效日志等级"},
     .repair = Repair::Empty,
     .patch = true,
     .slot = &SettingsPatch::logLevel,
     .shown = true},
    {.name = "subscribeHours",
     .member = &Settings::subscribeHours,
     .def = int64_t{6},
     .check = {.kind = Check::Range,
               .order = 2,
               .min = kSubscribeHoursMin,
               .max = kSubscribeHoursMax,
               .refusal = "订阅更新间隔必须在 1–168 小时"},
     .repair = Repair::BelowMin,
     .patch = true,
     .slot = &SettingsPatch::subscribeHours,
     .shown = true},
    {.name = "healthMonitor",
     .member = &Settings::healthMonitor,
     .def = true,
     .patch = true,
     .slot = &SettingsPatch::healthMonitor,
     .shown = true},
    {.name = "healthInterval",
     .member = &Settings::healthInterval,
     .def = int64_t{60},
     .check = {.kind = Check::Range,
               .order = 3,
               .min = kHealthIntervalMin,
               .max = kHealthIntervalMax,
               .refusal = "可用性检测间隔必须在 30–3600 秒"},
     .repair = Repair::OutsideRange,
     .patch = true,
     .slot = &SettingsPatch::healthInterval,
     .shown = true},
    {.name = "autoDownload",
     .member = &Settings::autoDownload,
     .def = true,
     .patch = true,
     .slot = &SettingsPatch::autoDownload,
     .shown = true},
    {.name = "autoDeploy",
     .member = &Settings::autoDeploy,
     .def = false,
     .patch = true,
     .slot = &SettingsPatch::autoDeploy,
     .shown = true},
    {.name = "remote", .member = &Settings::remote},
    // One domain or wildcard per line, as the PAC script reads them.
    {.name = "pacBypass",
     .member = &Settings::pacBypass,
     .check = {.kind = Check::Rules, .order = 6},
     .patch = true,
     .slot = &SettingsPatch::pacBypass,
     .shown = true},
    // Written empty on a first run; empty means "unchanged".
    {.name = "systemProxyMode",
     .member = &Settings::systemProxyMode,
     .repair = Repair::Empty,
     .emptyMeans = "unchanged",
     .shown = true},
    {.name = "systemProxyNode", .member = &Settings::systemProxyNode, .shown = true},
    {.name = "maxNodes",
     .member = &Settings::maxNodes,
     .def = kDefaultMaxNodes,
     .check = {.kind = Check::Range,
               .order = 7,
               .min = kMaxNodesMin,
               .max = kMaxNodesLimit,
               .refusal = "节点数量上限必须在 1–1000000"},
     .repair = Repair::OutsideRange,
     .patch = true,
     .slot = &SettingsPatch::maxNodes,
     .shown = true},
};

inline constexpr Schema<Node, NoPatch> kNodeSchema{"Node", kNodeFields};
inline constexpr Schema<Subscription, NoPatch> kSubscriptionSchema{"Subscription", kSubscriptionFields};
inline constexpr Schema<RemoteSettings, NoPatch> kRemoteSchema{"RemoteSettings", kRemoteFields};
inline constexpr Schema<Settings, SettingsPatch> kSettingsSchema{"Settings", kSettingsFields};

// The rows of fields with a check, in the order they are checked.
template <class R, class P, size_t N>
constexpr auto checkOrder(const Field<R, P> (&fields)[N]) {
  size_t count = 0;
  for (const auto& f : fields) count += f.check.kind != Check::None;
  std::array<uint8_t, N> order{};
  size_t at = 0;
  for (int rank = 1; at < count; ++rank)
    for (size_t i = 0; i < N; ++i)
      if (fields[i].check.kind != Check::None && fields[i].check.order == rank)
        order[at++] = static_cast<uint8_t>(i);
  return std::pair{order, count};
}

// Each checked row has its own rank, 1, 2, 3, ...: a repeated or missing one
// would leave a check out of the order.
template <class R, class P, size_t N>
constexpr bool ranksAreDistinct(const Field<R, P> (&fields)[N]) {
  size_t count = 0;
  for (const auto& f : fields) count += f.check.kind != Check::None;
  for (const auto& f : fields) {
    if (f.check.kind == Check::None) continue;
    if (f.check.order < 1 || static_cast<size_t>(f.check.order) > count) return false;
    for (const auto& g : fields)
      if (&g != &f && g.check.kind != Check::None && g.check.order == f.check.order) return false;
  }
  return true;
}
static_assert(ranksAreDistinct(kSettingsFields));
static_assert(ranksAreDistinct(kRemoteFields));

// A patch slot of the member's own type, and only on rows a patch may set.
template <class R, class P, size_t N>
constexpr bool slotsFit(const Field<R, P> (&fields)[N]) {
  for (const auto& f : fields) {
    if (f.slot.index() != 0 && !f.patch) return false;
    if (f.slot.index() != 0 && static_cast<size_t>(f.member.index()) + 1 != f.slot.index()) return false;
  }
  return true;
}
static_assert(slotsFit(kSettingsFields));

inline constexpr auto kSettingsChecks = checkOrder(kSettingsFields);

// The row named name, or null.
template <class R, class P>
constexpr const Field<R, P>* findField(const Schema<R, P>& schema, std::string_view name) {
  for (const auto& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// A number's or text's value outside what its row allows: the refusal text,
// nothing when it is allowed (or the row checks no values). Rules rows are
// the caller's to check.
std::optional<std::string_view> refusalOf(const Check& c, int64_t v);
std::optional<std::string_view> refusalOf(const Check& c, std::string_view v);

// The first refusal of the settings' checks in their order; rules checks a
// Rules row's text (the PAC rules, read above this folder) and answers its
// error text when it is not accepted.
using RulesCheck = std::optional<std::string> (*)(std::string_view text);
std::optional<std::string> refusalOf(const Settings& s, RulesCheck rules);

// Sets every member present in patch.
void applyPatch(const SettingsPatch& patch, Settings& s);

// The `settings` member of the state document: the shown members in record
// order, compact.
void appendShownSettings(std::string& out, const Settings& s);
// A subscription object of the state document: its shown members.
void appendShownSubscription(std::string& out, const Subscription& s);

}  // namespace nodeharbor
