#pragma once
// Share links in and out, and the one builder of a node's outbound definition.
//
// Everything here is a pure function of its arguments: no shared state, no
// locks, no I/O. Callers may hold App's mutex or not.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

// The flat record every node source fills before makeNode validates it and
// builds the outbound. Fields not set stay empty, zero or false.
struct nodeSpec {
  std::string name;
  std::string protocol;  // vmess vless trojan shadowsocks socks http hysteria2 tuic anytls
  std::string server;    // host name or IP literal, no brackets
  std::string credential;
  std::string user;  // SOCKS/HTTP user name; TUIC UUID
  std::string method;
  std::string flow;
  std::string network;   // "tcp"/"raw" (or empty), "ws", "grpc", "xhttp", "httpupgrade"
  std::string security;  // "tls", "reality", "none" or empty
  std::string sni;
  std::string clientFingerprint;
  std::string publicKey;
  std::string shortID;
  std::string path;
  std::string host;
  std::string serviceName;
  std::string alpn;  // comma-separated
  std::string encryption;
  // Xray TLS: SHA-256 digests of the peer certificate (hex, "," between
  // several) and the name the certificate is verified by instead of sni.
  std::string pinnedCert;
  std::string verifyName;
  int64_t port = 0;
  int64_t alterID = 0;
  bool insecure = false;
  // "obfs", "obfs_password" (Hysteria2), "congestion_control",
  // "udp_relay_mode" (TUIC); values are kept as given.
  std::map<std::string, Json> extra;

  bool operator==(const nodeSpec&) const = default;
};

// Outcome of reading a whole text of links: nodes and numbered warnings, both
// in line order.
struct ParsedLinks {
  std::vector<Node> nodes;
  std::vector<std::string> warnings;  // "第 %d 行：%s", the first ones of a read
  size_t droppedWarnings = 0;         // counted past those, their texts never kept

  // Keeps w while the list has room for what an answer shows, else only
  // counts it: a text of millions of bad entries costs a counter.
  void warn(std::string w);
};

// Validates the record and builds the node: name (derived when empty, cut
// to 256 characters), protocol, server, engine ("xray" or "sing-box"),
// route "proxy" and the outbound. The first failing check returns its
// message and no node; the first is that no other text is longer than
// 4096 bytes ("节点字段 <field> 过长（最多 4096 字节）").
Result<Node> makeNode(nodeSpec spec);

// Text of a loosely typed value (absent/null -> "", texts as they are, JSON
// floats in shortest %g form, integers in decimal, booleans "true"/"false",
// lists as their elements' texts joined with "," (a nested list as compact
// JSON), objects as compact JSON).
std::string stringVal(const Json& value);

// stringVal of the value read as a decimal integer with an optional sign and
// nothing else; 0 when it does not read so (or does not fit in 64 bits).
int64_t intVal(const Json& value);

// The member `key` of an object, or null when absent (or not an object):
// the "absent" value for stringVal and intVal.
const Json& member(const Json& object, std::string_view key);

// Lenient base64: trimmed, CR/LF skipped, URL-safe then standard alphabet,
// unpadded then padded. Error "Base64 格式不正确".
Result<std::string> b64(std::string_view text);

// Reads a JSON object as loosely typed data arrives: every number becomes a
// 64-bit float and invalid UTF-8 turns into U+FFFD. Anything but an object,
// or nesting deeper than kJsonDepthLimit, is an error.
Result<Json> decodeJSONObject(std::string_view text);
// Every number of a decoded value as a 64-bit float, as decodeJSONObject
// gives them; false (and partly converted) when nested too deep.
bool numbersToFloat(Json& root);

// Reads a whole text (one link per line, or a base64 body of such lines).
// Never fails: a bad line becomes a numbered warning.
ParsedLinks parseLinks(std::string_view text);

// Reads one link (VMess, Shadowsocks or the URL form) into a node.
Result<Node> parseLink(std::string_view line);

// Writes the node as a share link and proves that it reads back to the same
// outbound and name; anything else is refused with one message.
Result<std::string> shareLink(const Node& node);

}  // namespace nodeharbor
