// data/traffic.json as anything may have left it: loading never crashes,
// and records that load are written and read back to the same file.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "health/health.h"
#include "platform/fs.h"
#include "program_state.h"
#include "traffic/traffic.h"

namespace {

using namespace nodeharbor;

// The meter with what it reads, as the traffic tests build it.
struct Meter : test::ProgramState {
  using ProgramState::ProgramState;

  CoreUpdater updater{mu, settings, host, cores, shutdown, {}};
  HealthMonitor health{mu, settings, cores, updater, host, shutdown};
  TrafficMeter traffic{mu, settings, cores, health, host.dataDir(), shutdown};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = joinPath(fuzz::scratchDir(), "traffic");
  static Meter* meter = new Meter(root);  // lives as long as the process
  static const std::string file = joinPath(meter->host.dataDir(), kTrafficFile);
  static const bool made = makeDirs(meter->host.dataDir()).has_value();
  fuzz::require(made, "no data directory");
  fuzz::require(writeFileAtomic(file, fuzz::text(data, size)).has_value(), "traffic.json cannot be written");

  StateLock l(meter->mu);
  if (!meter->traffic.loadTraffic()) return 0;
  fuzz::require(meter->traffic.saveTraffic().has_value(), "loaded records cannot be saved");
  const std::string saved = readFile(file).value_or("");
  auto reloaded = meter->traffic.loadTraffic();
  fuzz::require(reloaded.has_value(), "saved records do not load",
                saved + "\n" + (reloaded ? "" : reloaded.error().message));
  fuzz::require(meter->traffic.saveTraffic().has_value(), "records cannot be saved again");
  const std::string again = readFile(file).value_or("");
  fuzz::require(again == saved, "records change through a save and a load",
                "saved:\n" + saved + "\nsaved again:\n" + again);
  return 0;
}
