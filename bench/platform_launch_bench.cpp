// Cost of starting a short child through the Launcher's spawner thread and
// collecting it, as done for every core test and version query.
#include <benchmark/benchmark.h>

#include "platform/platform.h"

namespace {

using nodeharbor::platform::Launcher;
using nodeharbor::platform::Output;
using nodeharbor::platform::StartOptions;

void BM_RunToCompletion(benchmark::State& state) {
  Launcher launcher;
  StartOptions o;
  o.path = "/bin/true";
  o.output = state.range(0) ? Output::Capture : Output::Discard;
  for (auto _ : state) {
    auto r = launcher.run(o, std::chrono::seconds(10));
    if (!r || !r->ok()) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunToCompletion)->Arg(0)->Arg(1)->ArgNames({"capture"});

}  // namespace

BENCHMARK_MAIN();
