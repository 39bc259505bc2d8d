// An answer of a core's statistics endpoint, read as Xray's /debug/vars and
// as sing-box's /connections: never a crash, whatever the core sends.
#include <string>

#include "fuzz_support.h"
#include "traffic/metrics.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nodeharbor;
  using namespace nodeharbor::traffic_detail;
  // Read as the program reads an answer: its first value only.
  auto doc = parseFirstJSON(fuzz::text(data, size));
  if (!doc) return 0;
  XrayVars xray;
  const Status readXray = decodeMetrics(*doc, xray);
  SingBoxTotals singBox;
  const Status readSingBox = decodeMetrics(*doc, singBox);
  // A document that is not an object fills nothing.
  if (!doc->is_object() && !doc->is_null()) {
    fuzz::require(!readXray && xray.inbound.empty(), "a non-object filled the Xray counters");
    fuzz::require(!readSingBox && singBox.uploadTotal == 0 && singBox.downloadTotal == 0,
                  "a non-object filled the sing-box totals");
  }
  return 0;
}
