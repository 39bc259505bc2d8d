#pragma once
// The entries of a Clash document's top-level "proxies" list, read from the
// YAML parser's events (private to nodes/).
//
// The events are followed rather than a whole node graph built: nothing but
// the list and what its entries may alias is kept, the reading stops where
// the list ends, and every value counts against one budget per document,
// aliases once per expansion, so a short text that expands without bound is
// refused as soon as its expansion passes what any real document needs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace nodeharbor::formats {

// Limits of one document (every value, expanded aliases included) and of
// one entry.
struct ClashLimits {
  size_t documentValues = 1'000'000;
  size_t documentBytes = size_t{64} << 20;  // scalar bytes, keys included
  size_t entryValues = 10'000;
  int entryDepth = 16;
  size_t anchoredValues = 100'000;  // kept for later aliases, in all
};

// One entry: its value as JSON (every scalar a text, null for YAML nulls,
// pairs with keys that are not texts left out), or nullopt when it passes
// the entry's limits. line counts from 1.
using ClashEntrySink = std::function<void(std::optional<Json> entry, int line)>;

struct ClashScan {
  bool clash = false;  // the text is a Clash document (it has the list)
  // Set when the document as a whole is refused (unreadable YAML, budget
  // spent): where and why; entries already given are void.
  struct Refusal {
    int line = 1;
    std::string why;
  };
  std::optional<Refusal> refused;
};

ClashScan scanClashEntries(std::string_view text, const ClashEntrySink& sink, const ClashLimits& limits = {});

}  // namespace nodeharbor::formats
