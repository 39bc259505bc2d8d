#include "settings/store.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace nodeharbor {

namespace {

// Parses the file with each node turned into its record as soon as the
// parser has finished it, so that the tree of thousands of nodes never
// exists at once: its pieces would stay scattered among the records kept
// and hold the memory. The tree returned has no "nodes" key; nodes gets
// them. Nothing when the file is not plain enough for that (invalid, a
// node that does not read, "nodes" twice or not a list): the caller then
// reads the whole tree as it stands, with its error texts.
std::optional<Json> parseStreamingNodes(std::string_view text, std::vector<Node>& nodes) {
  using Event = Json::parse_event_t;
  std::string key;
  int nodeLists = 0;
  bool inNodes = false;
  bool readable = true;
  auto onEvent = [&](int depth, Event event, Json& parsed) {
    if (depth == 1) {
      if (event == Event::key) {
        key = parsed.get<std::string>();
        inNodes = false;
      } else if (event == Event::array_start && key == "nodes") {
        inNodes = true;
        ++nodeLists;
      } else if (event == Event::array_end) {
        inNodes = false;
      }
      return true;
    }
    if (depth != 2 || event != Event::object_end || !inNodes || !readable) return true;
    Node n;
    if (!fromJson(parsed, n)) {
      readable = false;
      return true;
    }
    nodes.push_back(std::move(n));
    return false;  // not kept in the tree
  };
  auto parsed = parseJSONWithCallback(text, onEvent);
  if (!parsed || !parsed->is_object() || !readable || nodeLists > 1) return std::nullopt;
  Json& tree = *parsed;
  if (auto it = tree.find("nodes"); it != tree.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& left : *it)
      if (!left.is_null()) return std::nullopt;
    tree.erase(it);
  }
  return tree;
}

}  // namespace

Status loadSettings(const std::string& dataDir, Settings& cfg) {
  cfg = Settings();
  const std::string path = joinPath(dataDir, "settings.json");
  if (!fileExists(path)) {
    cfg.routingMode = "bypass-cn";
    return saveSettings(dataDir, cfg);
  }
  auto text = readFile(path);
  if (!text) return fail(text.error());
  std::vector<Node> nodes;
  Status read;
  if (auto streamed = parseStreamingNodes(*text, nodes)) {
    cfg.nodes = std::move(nodes);
    read = fromJson(*streamed, cfg);
  } else {
    auto parsed = parseJSON(*text);
    read = parsed ? fromJson(*parsed, cfg) : Status(fail(parsed.error()));
  }
  if (!read) return fail("配置文件损坏，请保留 data/settings.json 并检查备份: " + read.error().message);
  normalizeSettings(cfg);
  return {};
}

Status saveSettings(const std::string& dataDir, const Settings& cfg) {
  return writeFileAtomic(joinPath(dataDir, "settings.json"), settingsText(cfg));
}

}  // namespace nodeharbor
