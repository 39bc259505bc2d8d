#pragma once
// Size bounds on what node sources hand in (private to nodes/): every
// source's entry passes makeNode, and every warning list passes
// boundWarnings, so one hostile text cannot grow a node, a warning or an
// answer without end.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/links.h"
#include "util/result.h"

namespace nodeharbor::links {

// A node's name keeps at most this many characters (code points).
inline constexpr size_t kNameLimit = 256;
// Any other text of an entry may hold at most this many bytes; a longer one
// refuses the entry.
inline constexpr size_t kFieldLimit = 4096;
// A warning keeps at most this many characters; a list keeps this many
// warnings and then one line that counts them all.
inline constexpr size_t kWarningLength = 512;
inline constexpr size_t kWarningListLimit = 100;

// The first `limit` code points of s: cut before a lead byte, so that a
// valid UTF-8 text stays valid. s itself when it is not longer.
std::string_view firstCharacters(std::string_view s, size_t limit);

// The first field of spec other than the name that is longer than
// kFieldLimit bytes (extra values measured as their JSON text), as the
// refusal "节点字段 <field> 过长（最多 4096 字节）".
Status checkFieldSizes(const nodeSpec& spec);

// Appends w to warnings while they are fewer than kWarningListLimit, else
// counts it in dropped.
void keepWarning(std::vector<std::string>& warnings, size_t& dropped, std::string w);

// Each warning cut to kWarningLength characters ("…" marks the cut); past
// kWarningListLimit warnings (dropped more were only counted) the list
// keeps the first ones and ends with "…等 <all> 条".
std::vector<std::string> boundWarnings(std::vector<std::string> warnings, size_t dropped = 0);

// boundWarnings, joined by "；".
std::string joinWarnings(std::vector<std::string> warnings, size_t dropped = 0);

}  // namespace nodeharbor::links
