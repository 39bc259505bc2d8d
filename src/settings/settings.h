#pragma once
// The persisted settings records, their JSON form and defaults.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "settings/limits.h"
#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

// The answer to an operation on a node id that the settings do not hold.
inline constexpr const char* kNodeNotFound = "节点不存在";

struct Node {
  std::string id;
  std::string name;
  std::string originalName;  // left out of JSON when empty
  std::string protocol;
  std::string engine;  // "xray" or "sing-box"
  std::string server;
  int64_t port = 0;
  bool enabled = false;
  std::string route;
  std::string source;
  JsonText outbound;  // the core's outbound definition, kept as its canonical text
};

struct Subscription {
  std::string id;
  std::string name;
  std::string url;
  std::string updated;  // "2025-03-01 08:05"
  std::string error;
  // The provider's Subscription-Userinfo of the last refresh that carried a
  // readable one: bytes used and allowed, and the expiry in Unix seconds.
  // 0 means not given.
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  // The provider's suggested refresh period in hours (profile-update-interval);
  // 0 when not given.
  int64_t updateInterval = 0;
};

struct RemoteSettings {
  std::string scheme;
  bool enabled = false;
  int64_t port = 0;
  std::string username;
  std::string passwordHash;
  std::string salt;
  std::string certFile;
  std::string keyFile;
};

struct Settings {
  std::vector<Node> nodes;
  std::vector<Subscription> subscriptions;
  int64_t startPort = 5060;
  bool autoUpdate = false;
  bool autoSubscribe = false;
  bool autostart = false;
  std::map<std::string, std::string> updated;
  bool openBrowser = true;
  bool resumeNodes = true;
  std::string defaultRoute = "inherit";
  std::string routingMode;  // "bypass-cn" on first run
  std::string logLevel = "warning";
  int64_t subscribeHours = 6;
  bool healthMonitor = true;
  int64_t healthInterval = 60;
  bool autoDownload = true;
  bool autoDeploy = false;
  RemoteSettings remote;
  std::string pacBypass;
  std::string systemProxyMode;  // empty reads as "unchanged"
  std::string systemProxyNode;
  // The most nodes the list may hold: an import or refresh that would pass
  // it is refused, so a hostile source cannot grow the file and the state
  // document without end.
  int64_t maxNodes = kDefaultMaxNodes;
};

// JSON in record order (dictionaries sorted).
OrderedJson toJson(const Node& n);
OrderedJson toJson(const Subscription& s);
OrderedJson toJson(const RemoteSettings& r);
OrderedJson toJson(const Settings& s);

// The settings file's text: dumpJSON(toJson(s), 2), with each outbound
// written from its stored text rather than through a tree.
std::string settingsText(const Settings& s);

// Reads JSON over an existing record: missing keys keep their values, unknown
// keys are ignored, a value of the wrong type is an error.
Status fromJson(const Json& j, Node& n);
Status fromJson(const Json& j, Subscription& s);
Status fromJson(const Json& j, RemoteSettings& r);
Status fromJson(const Json& j, Settings& s);

// Load normalisation of a freshly parsed file (ranges, empty texts, the
// one-time migration to the global routing mode).
void normalizeSettings(Settings& s);

// Deep copy, used as the roll-back snapshot of `cfg`.
Settings cloneSettings(const Settings& s);

// The indices of nodes in ascending byte order of their ids, equal ids in
// list order (what a stable sort gives), and for each entry whether its id
// is the one before it again. order may hold an earlier answer: it is checked
// in one pass and sorted again only when it no longer fits.
void orderById(const std::vector<Node>& nodes, std::vector<uint32_t>& order, std::vector<uint8_t>& repeated);

// SHA-256 hex over the engine followed by the canonical outbound text.
std::string fingerprint(const Node& n);

}  // namespace nodeharbor
