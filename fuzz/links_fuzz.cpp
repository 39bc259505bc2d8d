// A text of share links, as pasted into the import box or served by a
// subscription: the reader never fails, and every node it gives shares back
// to itself.
#include "fuzz_support.h"
#include "nodes/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nodeharbor;
  const ParsedLinks read = parseLinks(fuzz::text(data, size));
  for (const Node& node : read.nodes) fuzz::checkNode(node);
  for (const std::string& warning : read.warnings) fuzz::checkWarning(warning);
  return 0;
}
