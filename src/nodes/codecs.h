#pragma once
// One codec per link form, and the table that picks them (private to nodes/).
#include <string>
#include <string_view>

#include "nodes/links.h"

namespace nodeharbor::links {

// A line that no codec can read.
inline constexpr const char* kUnreadableLink = "分享链接无法解析";
// A protocol no node can be built for.
inline constexpr const char* kUnsupportedProtocol =
    "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";
// A Shadowsocks server behind an external plugin.
inline constexpr const char* kPluginRefused = "第一版不支持 Shadowsocks 外部插件；请使用原生 SS 节点";

// Readers take the whole line and give the record for makeNode; writers take
// a record that makeNode accepts.
Result<nodeSpec> readVMess(std::string_view line);
std::string writeVMess(const nodeSpec& spec);

Result<nodeSpec> readShadowsocks(std::string_view line);
std::string writeShadowsocks(const nodeSpec& spec);

// VLESS, Trojan, SOCKS, HTTP, Hysteria2, TUIC and AnyTLS.
Result<nodeSpec> readURLForm(std::string_view line);
std::string writeURLForm(const nodeSpec& spec);

struct LinkCodec {
  std::string_view prefix;    // compared case-sensitively; empty: any line
  std::string_view protocol;  // the protocol written in this form; empty: any other
  Result<nodeSpec> (*read)(std::string_view line);
  std::string (*write)(const nodeSpec& spec);
};

// Tried in order; the URL form, last, takes whatever the others do not.
inline constexpr LinkCodec kLinkCodecs[] = {
    {"vmess://", "vmess", readVMess, writeVMess},
    {"ss://", "shadowsocks", readShadowsocks, writeShadowsocks},
    {"", "", readURLForm, writeURLForm},
};

// The record of a link (VMess, Shadowsocks or the URL form), as parseLink
// reads it before makeNode.
Result<nodeSpec> readLink(std::string_view line);

// The outbound makeNode builds for the record, appended to text as its
// canonical JSON; or the error makeNode gives. The record is left as it is.
Status writeOutbound(const nodeSpec& spec, std::string& text);

// server ":" port, with an IPv6 literal (any server holding ":") in brackets.
std::string hostPart(const nodeSpec& spec);

}  // namespace nodeharbor::links
