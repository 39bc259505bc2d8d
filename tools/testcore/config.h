#pragma once
// The stand-in core's reading of a configuration document: the same parse
// serves the check call and the run call, so a document that fails the check
// also fails to run, with the same message.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nodeharbor::testcore {

enum class Dialect { Xray, SingBox };

struct InboundSpec {
  std::string tag;
  boost::asio::ip::address listen;
  uint16_t port = 0;
  // User and password pairs a client must present; empty: no authentication.
  std::vector<std::pair<std::string, std::string>> accounts;
};

enum class OutboundKind {
  Direct,       // freedom / direct: connect to the destination
  Block,        // blackhole / block: close the client connection
  Socks,        // chain through an upstream SOCKS5 server
  Http,         // chain through an upstream HTTP proxy (CONNECT)
  Unsupported,  // accepted by the check, fails when a connection is routed to it
};

struct OutboundSpec {
  std::string tag;
  std::string protocol;  // as written in the document
  OutboundKind kind = OutboundKind::Unsupported;
  std::string server;
  uint16_t port = 0;
  bool hasAuth = false;
  std::string user;
  std::string pass;
  std::string unsupportedReason;  // logged when a connection reaches it
};

struct DomainMatcher {
  enum class Kind { Full, Suffix, Keyword, Regex, NoData };
  Kind kind = Kind::NoData;
  std::string value;  // lower case
  std::shared_ptr<const std::regex> re;
};

struct IpMatcher {
  enum class Kind { Cidr, Private, NoData };
  Kind kind = Kind::NoData;
  boost::asio::ip::address net;
  int prefix = 0;
};

struct RuleSpec {
  enum class Action { Route, Reject, Resolve };
  Action action = Action::Route;
  std::vector<std::string> inbound;  // empty: any inbound
  // Destination conditions; an absent kind places no condition.
  bool hasDomain = false;
  std::vector<DomainMatcher> domains;
  bool hasIp = false;
  std::vector<IpMatcher> ips;
  std::size_t outbound = 0;  // index into outbounds, for Route
  std::string text;          // short description for logs and the clash API
};

struct StatsSpec {
  bool enabled = false;
  boost::asio::ip::address address;
  uint16_t port = 0;
  std::string secret;  // sing-box: required as a bearer token when non-empty
  // Xray: which per-inbound and per-outbound counters are switched on.
  bool inboundUplink = false;
  bool inboundDownlink = false;
  bool outboundUplink = false;
  bool outboundDownlink = false;
  bool statsObject = false;  // Xray: the document has a "stats" object
};

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, None = 4 };

struct CoreConfig {
  Dialect dialect = Dialect::Xray;
  LogLevel logLevel = LogLevel::Warning;
  std::vector<InboundSpec> inbounds;
  std::vector<OutboundSpec> outbounds;
  std::vector<RuleSpec> rules;
  // Outbound for connections no rule decides; none when the list is empty.
  std::optional<std::size_t> finalOutbound;
  // Xray: destination domains are resolved when an address rule is reached.
  bool resolveForAddressRules = false;
  // sing-box joins all destination conditions of a rule with "or"; Xray
  // requires each kind that is present.
  bool destinationAny = false;
  StatsSpec stats;
};

// What the check refuses beyond the document's shape, by the version the
// core reports.
struct CheckRules {
  // Xray from 26.1.31 on: TLS settings with "allowInsecure": true.
  bool refuseAllowInsecure = false;
  // Xray before 24.9.30 knows the plain transport only as "tcp".
  bool knowsRaw = true;
};

// The rules of a core of this dialect reporting this version ("26.2.6").
CheckRules rulesForVersion(Dialect dialect, const std::string& version);

// Validates the document the way the dialect's core would and builds the
// model; the error names the offending member ("outbounds[2].settings: ...").
// An Xray outbound error begins as Xray's does: "infra/conf: failed to build
// outbound config with tag <tag> > ".
Result<CoreConfig> loadConfig(Dialect dialect, const Json& doc, const CheckRules& rules = {});

// Reads and parses the file, then loadConfig.
Result<CoreConfig> loadConfigFile(Dialect dialect, const std::string& path, const CheckRules& rules = {});

// Internal pieces shared by the two dialect readers.
namespace detail {
Result<CoreConfig> loadXray(const Json& doc, const CheckRules& rules);
Result<CoreConfig> loadSingBox(const Json& doc);

// Port from a JSON integer in 1..65535.
Result<uint16_t> portValue(const Json& v, const std::string& where);
Result<boost::asio::ip::address> ipValue(const std::string& text, const std::string& where);
// "host:port" with an IP literal host (IPv6 in brackets).
Result<std::pair<boost::asio::ip::address, uint16_t>> hostPort(const std::string& text,
                                                               const std::string& where);
// "1.2.3.0/24", "::1" or "10.0.0.1" as a CIDR matcher.
Result<IpMatcher> cidrMatcher(const std::string& text, const std::string& where);
Result<DomainMatcher> regexMatcher(const std::string& pattern, const std::string& where);
// Texts of a string or (when allowed) a list of strings.
Result<std::vector<std::string>> stringList(const Json& v, const std::string& where, bool allowSingle);
const std::string* stringMember(const Json& obj, const char* key);
// "where.key" and "where[i]" for messages.
std::string at(const std::string& where, const std::string& key);
std::string idx(const std::string& where, std::size_t i);
// Optional member of the given type (integers of either sign for
// number_integer); absent or null gives nullptr, another type an error.
Result<const Json*> optional(const Json& obj, const char* key, Json::value_t type, const std::string& where);
Result<std::string> optionalString(const Json& obj, const char* key, const std::string& where);
Result<bool> optionalBool(const Json& obj, const char* key, const std::string& where);
bool isUUID(const std::string& s);
std::string lower(std::string s);
}  // namespace detail

}  // namespace nodeharbor::testcore
