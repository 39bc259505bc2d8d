#include "nodes/clash_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <exception>
#include <istream>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nodes/text.h"

namespace nodeharbor::formats {
namespace {

constexpr const char* kUnreadableYAML = "YAML 格式不正确";
constexpr const char* kTooLarge = "YAML 内容过大或别名展开过多，已拒绝整个文档";

ClashScan::Refusal refusal(const YAML::Mark& mark, std::string why) {
  return {mark.is_null() ? 1 : mark.line + 1, std::move(why)};
}

// The text read in place, without the copy a string stream makes.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // only ever read
    setg(begin, begin, begin + text.size());
  }
};

// Ends the reading early; thrown out of the parser from the handler.
struct NotClash {};
struct ListDone {};
struct BudgetSpent {
  YAML::Mark mark;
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

class EntryReader final : public YAML::EventHandler {
 public:
  EntryReader(const ClashEntrySink& sink, const ClashLimits& limits) : sink_(sink), limits_(limits) {}

  bool foundList() const { return found_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const size_t startValues = values_, startBytes = bytes_;
    charge(mark, 1, 0);
    Value v;
    v.built = true;
    v.json = nullptr;
    finish(std::move(v), mark, anchor, startValues, startBytes);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "unknown anchor");
    const Anchored& a = it->second;
    const size_t startValues = values_, startBytes = bytes_;
    charge(mark, a.values, a.bytes);
    Value v;
    v.isText = a.value.isText;
    v.isList = a.value.isList;
    v.height = a.value.height;
    if (a.value.built && wanted()) {
      v.json = a.value.json;
      v.built = true;
    }
    finish(std::move(v), mark, YAML::NullAnchor, startValues, startBytes);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& text) override {
    const size_t startValues = values_, startBytes = bytes_;
    charge(mark, atKey() ? 0 : 1, text.size());
    Value v;
    v.isText = true;
    if (wanted() || anchor != YAML::NullAnchor) {
      v.json = links::toValidUTF8(text);
      v.built = true;
    }
    finish(std::move(v), mark, anchor, startValues, startBytes);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, false);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  enum class Role { Plain, Root, List, Entry };

  struct Frame {
    bool isMap = false;
    Role role = Role::Plain;
    bool keep = false;  // its value is built
    bool whole = true;  // nothing of it was left unbuilt
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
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
  // A plain value is built where its text is read: inside what is built, as
  // a key, as the list or as an entry.
  bool wanted() const {
    return keeping() || atKey() || atListValue() || (!frames_.empty() && frames_.back().role == Role::List);
  }
  // The value of the root's "proxies" key.
  bool atListValue() const {
    return frames_.size() == 1 && frames_.back().role == Role::Root && !frames_.back().wantKey &&
           !frames_.back().skipPair && frames_.back().key == "proxies";
  }

  void charge(const YAML::Mark& mark, size_t values, size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.documentValues || bytes_ > limits_.documentBytes) throw BudgetSpent{mark};
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool isMap) {
    Frame f;
    f.isMap = isMap;
    f.anchor = anchor;
    f.mark = mark;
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
    f.keep = f.role == Role::Entry || inKept || anchor != YAML::NullAnchor;
    if (f.role == Role::List) f.keep = false;  // entries leave one by one
    if (f.keep) f.json = isMap ? Json::object() : Json::array();
    charge(mark, atKey() ? 0 : 1, 0);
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
    finish(std::move(v), f.mark, f.anchor, f.startValues, f.startBytes);
  }

  // A value is complete: it is kept for its anchor, then handed to its place.
  void finish(Value v, const YAML::Mark& mark, YAML::anchor_t anchor, size_t startValues, size_t startBytes) {
    const size_t values = values_ - startValues, bytes = bytes_ - startBytes;
    if (v.built && (v.height > limits_.entryDepth || values > limits_.entryValues)) {
      // Too large for any entry: measured, never built further.
      v.json = Json();
      v.built = false;
    }
    if (anchor != YAML::NullAnchor) remember(anchor, v, values, bytes);
    if (frames_.empty()) throw NotClash{};  // a root that is not a map
    Frame& parent = frames_.back();
    parent.height = std::max(parent.height, v.height + 1);
    if (parent.role == Role::List) {
      sink_(v.built ? std::optional<Json>(std::move(v.json)) : std::nullopt, mark.line + 1);
      return;
    }
    if (parent.isMap) {
      if (parent.wantKey) {
        parent.wantKey = false;
        parent.skipPair = !(v.built && v.isText);
        if (!parent.skipPair) parent.key = v.json.get<std::string>();
        return;
      }
      parent.wantKey = true;
      if (parent.role == Role::Root && !parent.skipPair && parent.key == "proxies") {
        // The list given by an alias (a scalar or map there is no list).
        if (!v.isList) throw NotClash{};
        found_ = true;
        if (!v.built) {
          sink_(std::nullopt, mark.line + 1);
        } else {
          for (Json& entry : v.json) sink_(std::move(entry), mark.line + 1);
        }
        throw ListDone{};
      }
      if (parent.skipPair || !parent.keep) return;
      if (!v.built) {
        parent.whole = false;
        parent.json = Json();
        return;
      }
      if (parent.whole) parent.json[parent.key] = std::move(v.json);
      return;
    }
    if (!parent.keep) return;
    if (!v.built) {
      parent.whole = false;
      parent.json = Json();
      return;
    }
    if (parent.whole) parent.json.push_back(std::move(v.json));
  }

  void remember(YAML::anchor_t anchor, const Value& v, size_t values, size_t bytes) {
    Anchored a;
    a.values = std::max<size_t>(values, 1);
    a.bytes = bytes;
    a.value.isText = v.isText;
    a.value.isList = v.isList;
    a.value.height = v.height;
    // Every copy kept for later aliases counts; past the limit an anchor is
    // only measured (an entry aliasing it is then refused).
    if (v.built && anchoredValues_ + a.values <= limits_.anchoredValues) {
      anchoredValues_ += a.values;
      a.value.json = v.json;
      a.value.built = true;
    }
    anchors_[anchor] = std::move(a);
  }

  const ClashEntrySink& sink_;
  const ClashLimits& limits_;
  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  size_t values_ = 0, bytes_ = 0, anchoredValues_ = 0;
  bool found_ = false;
};

bool namesProxiesKey(std::string_view text) {
  return text.starts_with("proxies:") || text.find("\nproxies:") != std::string_view::npos;
}

}  // namespace

ClashScan scanClashEntries(std::string_view text, const ClashEntrySink& sink, const ClashLimits& limits) {
  ClashScan scan;
  EntryReader reader(sink, limits);
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(reader);
    // A document that ends inside the root map reads as one that ended it.
  } catch (const ListDone&) {
    scan.clash = true;
  } catch (const NotClash&) {
  } catch (const BudgetSpent& spent) {
    scan.clash = true;
    scan.refused = refusal(spent.mark, kTooLarge);
  } catch (const YAML::Exception& e) {
    // A document that breaks off still says it was meant as Clash when a
    // top-level "proxies" key stands in it; anything else is read as links.
    scan.clash = reader.foundList() || namesProxiesKey(text);
    if (scan.clash) scan.refused = refusal(e.mark, std::string(kUnreadableYAML) + "：" + e.msg);
  } catch (const std::exception&) {
    scan.clash = true;
    scan.refused = refusal(YAML::Mark::null_mark(), kUnreadableYAML);
  }
  return scan;
}

}  // namespace nodeharbor::formats
