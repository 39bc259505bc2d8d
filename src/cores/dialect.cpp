// The words of the installed core: which settings its version reads, which it
// refuses, and what an older core calls by another name.
#include "cores/dialect.h"

#include <array>

#include "cores/install.h"
#include "util/version.h"

namespace nodeharbor {
namespace {

// Outbound protocols that carry UDP, in either core's naming (Xray
// "protocol", sing-box "type"). AnyTLS carries it as UDP over TCP.
constexpr std::array<std::string_view, 12> kUdpProtocols = {
    "anytls", "direct", "freedom", "hysteria", "hysteria2", "shadowsocks",
    "socks",  "trojan", "tuic",    "vless",    "vmess",     "wireguard"};

// The named member of streamSettings.tlsSettings, or null.
const Json* tlsMember(const Json& outbound, std::string_view member) {
  const Json* at = &outbound;
  for (std::string_view key : {std::string_view("streamSettings"), std::string_view("tlsSettings"), member}) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The node relies on the setting: it is switched on or names something.
bool setsField(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return false;
}

// Whether the text has the member's name as a JSON string, without
// building the quoted name.
bool namesMember(std::string_view text, std::string_view member) {
  for (size_t at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
    const size_t end = at + member.size();
    if (at > 0 && text[at - 1] == '"' && end < text.size() && text[end] == '"') return true;
  }
  return false;
}

}  // namespace

bool xrayHas(std::string_view version, std::string_view since) {
  if (since.empty() || !versionReadable(version)) return true;
  return !newerVersion(since, version);
}

bool xrayRefuses(std::string_view version, std::string_view refusedIn) {
  if (refusedIn.empty() || !versionReadable(version)) return false;
  return !newerVersion(refusedIn, version);
}

XrayDialect::XrayDialect(std::string_view version)
    : version_(version), raw_(xrayHas(version, kXrayRawSince)) {
  for (const XrayTlsField& f : kXrayTlsFields) {
    if (xrayRefuses(version, f.refusedIn)) {
      gaps_.push_back({&f, true});
    } else if (!xrayHas(version, f.since)) {
      gaps_.push_back({&f, false});
    }
  }
}

std::string XrayDialect::cannotServe(const Node& node) const {
  // Most outbounds name none of the fields: no need for their tree.
  const std::string& text = node.outbound.text();
  Json outbound;
  bool parsed = false;
  for (const Gap& g : gaps_) {
    if (!namesMember(text, g.field->member)) continue;
    if (!parsed) {
      outbound = node.outbound.json();
      parsed = true;
    }
    if (!setsField(tlsMember(outbound, g.field->member))) continue;
    if (g.refused) return g.field->refusal;
    return "当前 Xray 核心（" + version_ + "）不支持 " + std::string(g.field->member) + "，需要 Xray " +
           std::string(g.field->since) + " 或更新版本；请在面板更新核心";
  }
  return {};
}

void XrayDialect::rewrite(Json& outbound) const {
  if (raw_) return;
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return;
  if (auto network = stream->find("network");
      network != stream->end() && network->is_string() && network->get_ref<const std::string&>() == "raw") {
    *network = "tcp";
  }
  if (auto raw = stream->find("rawSettings"); raw != stream->end()) {
    Json settings = std::move(*raw);
    stream->erase(raw);
    (*stream)["tcpSettings"] = std::move(settings);
  }
}

bool carriesUdp(std::string_view protocol) {
  for (std::string_view p : kUdpProtocols)
    if (p == protocol) return true;
  return false;
}

}  // namespace nodeharbor
