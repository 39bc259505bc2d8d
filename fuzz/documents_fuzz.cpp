// Subscription documents told apart by their content (Clash YAML, SIP008
// and sing-box JSON): reading never throws or crashes, and every node they
// give is sound and shares back to itself.
#include "fuzz_support.h"
#include "nodes/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nodeharbor;
  const auto read = formats::readDocument(fuzz::text(data, size));
  if (!read) return 0;
  for (const Node& node : read->nodes) fuzz::checkNode(node);
  for (const std::string& warning : read->warnings) fuzz::checkWarning(warning);
  return 0;
}
