#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "nodes/links.h"
#include "temp_dir.h"

namespace nodeharbor::fuzz {

void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n==== property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void checkNode(const Node& node) {
  require(node.engine == "xray" || node.engine == "sing-box", "engine", node.engine);
  require(!node.name.empty(), "empty name");
  require(!node.server.empty(), "empty server");
  require(node.port == 0, "a local port before import");
  require(node.route == "proxy", "route", node.route);
  require(node.outbound.isObject(), "outbound is no object", node.outbound.text());
  const std::string& canonical = node.outbound.text();

  auto link = shareLink(node);
  if (!link) {
    require(link.error().message == "此节点含有无法完整导出的配置，暂不能生成分享链接", "refusal text",
            link.error().message);
    return;
  }
  auto again = parseLink(*link);
  require(again.has_value(), "shared link does not import", *link + "\n" + canonical);
  require(again->outbound.text() == canonical, "shared link changes the outbound",
          *link + "\nbefore: " + canonical + "\nafter:  " + again->outbound.text());
  require(again->name == node.name, "shared link changes the name", *link + "\n" + node.name);
  // Pasted into the import box, the link is one node, the same.
  const ParsedLinks pasted = parseLinks(*link);
  require(pasted.nodes.size() == 1 && pasted.warnings.empty() && pasted.nodes[0].outbound.text() == canonical,
          "a shared link pasted as text reads differently", *link);
  auto twice = shareLink(*again);
  require(twice.has_value() && *twice == *link, "link shares differently the second time",
          *link + "\n" + (twice ? *twice : twice.error().message));
}

void checkWarning(std::string_view warning) {
  require(warning.rfind("第 ", 0) == 0, "warning without its position", warning);
  require(warning.find(" 行：") != std::string_view::npos || warning.find(" 项：") != std::string_view::npos,
          "warning without line or entry", warning);
}

const std::string& scratchDir() {
  static const test::TempDir dir("nh-fuzz");
  return dir.path();
}

}  // namespace nodeharbor::fuzz
