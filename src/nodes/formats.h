#pragma once
// Subscription documents that are not lists of links (private to nodes/):
// Clash / mihomo YAML, SIP008 JSON and sing-box JSON. Each entry is mapped
// onto the nodeSpec that the equivalent share link gives and handed to
// makeNode, so a node reads the same whichever form brought it in.
#include <optional>
#include <string>
#include <string_view>

#include "nodes/links.h"

namespace nodeharbor::formats {

// Reads text as a document when its content says it is one: a JSON object
// with a "servers" list (SIP008) or an "outbounds" list (sing-box), or YAML
// whose first line that is neither blank nor a comment is a mapping key and
// whose top level holds "proxies" (Clash). nullopt: not such a document, the
// caller reads it as links. The test on the first character or line is
// cheap, so a text of links pays nearly nothing for it. White space around
// the document is allowed; the lines of YAML are numbered in the text as
// given, blank lines in front included.
std::optional<ParsedLinks> readDocument(std::string_view text);

// The Clash reading alone (nullopt when the text has no "proxies" list).
// Entries that cannot become a node are warnings "第 %d 行：%s" with the
// entry's line, the text's first line numbered firstLine; YAML that cannot
// be read at all, or that expands past what a document may, is one such
// warning and no node. No exception of the YAML library leaves this
// function.
std::optional<ParsedLinks> readClash(std::string_view text, int firstLine = 1);

// One entry of each form, as JSON (a Clash entry converted from YAML holds
// every scalar as a text) -> the node the equivalent share link gives.
Result<Node> clashProxy(const Json& entry);
Result<Node> sip008Server(const Json& entry);
// nullopt for outbounds that are no node (selector, urltest, direct, block,
// dns).
std::optional<Result<Node>> singBoxOutbound(const Json& entry);

// A flag of loosely typed data: JSON true, or a text equal to "true" in any
// letter case.
bool flagVal(const Json& value);

// Warning text of the entry at position `number` (from 1) of a JSON list.
std::string entryWarning(size_t number, std::string_view why);

}  // namespace nodeharbor::formats
