// Reading texts of share links: the whole-body rules and the per-line dispatch.
#include <algorithm>

#include "nodes/codecs.h"
#include "nodes/formats.h"
#include "nodes/text.h"

namespace nodeharbor {

namespace links {

Result<nodeSpec> readLink(std::string_view line) {
  for (const auto& codec : kLinkCodecs)
    if (line.substr(0, codec.prefix.size()) == codec.prefix) return codec.read(line);
  return fail(kUnreadableLink);  // unreachable: the last codec takes any line
}

}  // namespace links

Result<Node> parseLink(std::string_view line) {
  auto spec = links::readLink(line);
  if (!spec) return fail(spec.error());
  return makeNode(std::move(*spec));
}

ParsedLinks parseLinks(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A subscription body is often one base64 blob; a text that already looks
  // like links (or like JSON) is never decoded as a whole. A text read as it
  // stands keeps its leading blank lines so that warnings name the lines the
  // user sees.
  const std::string_view trimmed = links::trimSpace(text);
  // Clash, SIP008 and sing-box documents are told apart by their content;
  // links fail that test on their first characters.
  if (auto document = formats::readDocument(text)) return std::move(*document);
  std::string decoded;
  if (trimmed.find("://") == std::string_view::npos && (trimmed.empty() || trimmed[0] != '{')) {
    if (auto body = b64(trimmed)) {
      if (auto document = formats::readDocument(*body)) return std::move(*document);
      // Every link holds "://": a decoding without one only happened to be
      // base64 (a word such as "not-a-link"), and its bytes would name no
      // line the user wrote.
      if (body->find("://") != std::string::npos) {
        decoded = std::move(*body);
        text = decoded;
      }
    }
  }

  ParsedLinks out;
  // One allocation up front instead of a string of ever larger moves.
  out.nodes.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::string cleaned;
  int number = 0;
  while (true) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    ++number;
    if (line.find('\r') != std::string_view::npos) {
      cleaned.clear();
      for (char c : line)
        if (c != '\r') cleaned += c;
      line = cleaned;
    }
    line = links::trimSpace(line);
    if (!line.empty() && line[0] != '#') {
      if (auto node = parseLink(line)) {
        out.nodes.push_back(std::move(*node));
      } else {
        out.warn("第 " + std::to_string(number) + " 行：" + node.error().message);
      }
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace nodeharbor
