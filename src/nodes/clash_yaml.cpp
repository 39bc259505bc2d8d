#include "nodes/clash_yaml.h"

#include <yaml.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nodes/text.h"

namespace nodeharbor::formats {
namespace {

constexpr const char* kUnreadableYAML = "YAML 格式不正确";
constexpr const char* kTooLarge = "YAML 内容过大或别名展开过多，已拒绝整个文档";
constexpr const char* kTooDeep = "YAML 嵌套层数过多，已拒绝整个文档";

// Far deeper than any Clash document nests; the reader's own stack of open
// collections stays small whatever the text holds.
constexpr size_t kMaxNesting = 64;

// Ends the reading early.
struct NotClash {};
struct ListDone {};
struct Refused {
  int line;
  std::string why;
};

// A finished value: built as JSON where it is needed (inside an entry or an
// anchor), else only measured.
struct Value {
  Json json;
  bool built = false;
  bool isText = false;
  bool isList = false;
  int height = 0;  // levels below it
};

struct Anchored {
  Value value;
  size_t values = 0, bytes = 0;  // what one expansion costs
};

// YAML's plain null words (YAML 1.2 core schema).
bool nullWord(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string_view viewOf(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Builds the entries from the parser's events, one budget for the whole
// document. Anchored values are kept (within their own limit) so that an
// alias costs what its expansion costs, counted at once.
class EntryReader {
 public:
  EntryReader(const ClashEntrySink& sink, const ClashLimits& limits) : sink_(sink), limits_(limits) {}

  bool foundList() const { return found_; }

  void event(const yaml_event_t& e) {
    const int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        return alias(line, viewOf(e.data.alias.anchor));
      case YAML_SCALAR_EVENT: {
        const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        const bool null =
            e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr && nullWord(text);
        return scalar(line, viewOf(e.data.scalar.anchor), text, null);
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(line, viewOf(e.data.sequence_start.anchor), false);
      case YAML_MAPPING_START_EVENT:
        return open(line, viewOf(e.data.mapping_start.anchor), true);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        throw NotClash{};  // only the first document is read
      default:
        return;
    }
  }

 private:
  enum class Role { Plain, Root, List, Entry };

  struct Frame {
    bool isMap = false;
    Role role = Role::Plain;
    bool keep = false;  // its value is built
    bool whole = true;  // nothing of it was left unbuilt
    std::string anchor;
    int line = 1;
    size_t startValues = 0, startBytes = 0;
    int height = 0;
    Json json;
    // Pairs of a map: the key read, or a pair left out for its key.
    bool wantKey = true;
    bool skipPair = false;
    std::string key;
  };

  bool keeping() const { return !frames_.empty() && frames_.back().keep; }
  bool atKey() const { return !frames_.empty() && frames_.back().isMap && frames_.back().wantKey; }
  // The value of the root's "proxies" key.
  bool atListValue() const {
    return frames_.size() == 1 && frames_.back().role == Role::Root && !frames_.back().wantKey &&
           !frames_.back().skipPair && frames_.back().key == "proxies";
  }
  // A plain value is built where its text is read: inside what is built, as
  // a key, as the list or as an entry.
  bool wanted() const {
    return keeping() || atKey() || atListValue() || (!frames_.empty() && frames_.back().role == Role::List);
  }

  void charge(int line, size_t values, size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.documentValues || bytes_ > limits_.documentBytes) throw Refused{line, kTooLarge};
  }

  void alias(int line, std::string_view name) {
    auto it = anchors_.find(std::string(name));
    // An alias of an anchor not yet complete (one inside itself) is as
    // undefined as one never set.
    if (it == anchors_.end()) throw Refused{line, std::string(kUnreadableYAML) + "：found undefined alias"};
    const Anchored& a = it->second;
    const size_t startValues = values_, startBytes = bytes_;
    charge(line, atKey() ? 0 : a.values, a.bytes);
    Value v;
    v.isText = a.value.isText;
    v.isList = a.value.isList;
    v.height = a.value.height;
    if (a.value.built && wanted()) {
      v.json = a.value.json;
      v.built = true;
    }
    finish(std::move(v), line, {}, startValues, startBytes);
  }

  void scalar(int line, std::string_view anchor, std::string_view text, bool null) {
    const size_t startValues = values_, startBytes = bytes_;
    charge(line, atKey() ? 0 : 1, text.size());
    Value v;
    if (null) {
      v.built = true;
      v.json = nullptr;
    } else {
      v.isText = true;
      if (wanted() || !anchor.empty()) {
        v.json = std::string(text);
        v.built = true;
      }
    }
    finish(std::move(v), line, anchor, startValues, startBytes);
  }

  void open(int line, std::string_view anchor, bool isMap) {
    if (frames_.size() >= kMaxNesting) throw Refused{line, kTooDeep};
    Frame f;
    f.isMap = isMap;
    f.anchor = std::string(anchor);
    f.line = line;
    f.startValues = values_;
    f.startBytes = bytes_;
    if (frames_.empty()) {
      if (!isMap) throw NotClash{};
      f.role = Role::Root;
    } else if (atListValue()) {
      if (isMap) throw NotClash{};
      f.role = Role::List;
      found_ = true;
    } else if (frames_.back().role == Role::List) {
      f.role = Role::Entry;
    }
    const bool inKept = keeping() && frames_.back().whole;
    f.keep = f.role == Role::Entry || inKept || !anchor.empty();
    if (f.role == Role::List) f.keep = false;  // entries leave one by one
    if (f.keep) f.json = isMap ? Json::object() : Json::array();
    charge(line, atKey() ? 0 : 1, 0);
    frames_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.role == Role::List) throw ListDone{};
    if (f.role == Role::Root) throw NotClash{};  // the map ended without the list
    Value v;
    v.isList = !f.isMap;
    v.height = f.height;
    if (f.keep && f.whole) {
      v.json = std::move(f.json);
      v.built = true;
    }
    finish(std::move(v), f.line, f.anchor, f.startValues, f.startBytes);
  }

  // A value is complete: it is kept for its anchor, then handed to its place.
  void finish(Value v, int line, std::string_view anchor, size_t startValues, size_t startBytes) {
    const size_t values = values_ - startValues, bytes = bytes_ - startBytes;
    if (v.built && (v.height > limits_.entryDepth || values > limits_.entryValues)) {
      // Too large for any entry: measured, never built further.
      v.json = Json();
      v.built = false;
    }
    if (!anchor.empty()) remember(line, anchor, v, values, bytes);
    if (frames_.empty()) throw NotClash{};  // a root that is not a map
    Frame& parent = frames_.back();
    parent.height = std::max(parent.height, v.height + 1);
    if (parent.role == Role::List) {
      sink_(v.built ? std::optional<Json>(std::move(v.json)) : std::nullopt, line);
      return;
    }
    if (parent.isMap && parent.wantKey) {
      parent.wantKey = false;
      parent.skipPair = !(v.built && v.isText);
      if (!parent.skipPair) parent.key = std::move(v.json.get_ref<std::string&>());
      return;
    }
    if (parent.isMap) {
      parent.wantKey = true;
      if (parent.role == Role::Root && !parent.skipPair && parent.key == "proxies")
        return listByAlias(v, line);
      if (parent.skipPair) return;
    }
    if (!parent.keep) return;
    if (!v.built) {
      parent.whole = false;
      parent.json = Json();
      return;
    }
    if (!parent.whole) return;
    if (parent.isMap) {
      parent.json[parent.key] = std::move(v.json);
    } else {
      parent.json.push_back(std::move(v.json));
    }
  }

  // The list given by an alias; a text or a map there is no list.
  [[noreturn]] void listByAlias(Value& v, int line) {
    if (!v.isList) throw NotClash{};
    found_ = true;
    if (!v.built) {
      sink_(std::nullopt, line);
    } else {
      for (Json& entry : v.json) sink_(std::move(entry), line);
    }
    throw ListDone{};
  }

  void remember(int line, std::string_view anchor, const Value& v, size_t values, size_t bytes) {
    Anchored a;
    a.values = std::max<size_t>(values, 1);
    a.bytes = bytes;
    a.value.isText = v.isText;
    a.value.isList = v.isList;
    a.value.height = v.height;
    // Every copy kept for later aliases counts (anchors nested in anchors
    // are copies too); past the limit an anchor is only measured (an entry
    // aliasing it is then refused).
    if (v.built && anchoredValues_ + a.values <= limits_.anchoredValues) {
      anchoredValues_ += a.values;
      charge(line, 0, bytes);
      a.value.json = v.json;
      a.value.built = true;
    }
    anchors_[std::string(anchor)] = std::move(a);
  }

  const ClashEntrySink& sink_;
  const ClashLimits& limits_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t values_ = 0, bytes_ = 0, anchoredValues_ = 0;
  bool found_ = false;
};

bool namesProxiesKey(std::string_view text) {
  return text.starts_with("proxies:") || text.find("\nproxies:") != std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : ready_(yaml_parser_initialize(&parser_) != 0) {
    if (ready_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_;
};

struct Event {
  yaml_event_t e{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&e); }
};

}  // namespace

ClashScan scanClashEntries(std::string_view text, const ClashEntrySink& sink, const ClashLimits& limits) {
  // The parser refuses bytes that are not UTF-8; they are read as U+FFFD, as
  // everywhere else.
  std::string valid;
  if (!links::isValidUTF8(text)) {
    valid = links::toValidUTF8(text);
    text = valid;
  }
  ClashScan scan;
  Parser parser(text);
  if (!parser.ready()) {
    scan.clash = namesProxiesKey(text);
    if (scan.clash) scan.refused = ClashScan::Refusal{1, kUnreadableYAML};
    return scan;
  }
  EntryReader reader(sink, limits);
  try {
    while (true) {
      Event event;
      if (!yaml_parser_parse(&parser.get(), &event.e)) {
        // A document that breaks off still says it was meant as Clash when
        // a top-level "proxies" key stands in it; anything else is read as
        // links.
        scan.clash = reader.foundList() || namesProxiesKey(text);
        if (scan.clash) {
          // The line where the broken construct began, when the parser
          // names one: the problem itself may only show at the text's end.
          const yaml_parser_t& p = parser.get();
          const yaml_mark_t& at = p.context ? p.context_mark : p.problem_mark;
          scan.refused =
              ClashScan::Refusal{static_cast<int>(at.line) + 1,
                                 std::string(kUnreadableYAML) + "：" + (p.problem ? p.problem : "")};
        }
        return scan;
      }
      reader.event(event.e);
    }
  } catch (const ListDone&) {
    scan.clash = true;
  } catch (const NotClash&) {
  } catch (const Refused& r) {
    scan.clash = true;
    scan.refused = ClashScan::Refusal{r.line, r.why};
  } catch (const std::exception&) {
    scan.clash = true;
    scan.refused = ClashScan::Refusal{1, kUnreadableYAML};
  }
  return scan;
}

}  // namespace nodeharbor::formats
