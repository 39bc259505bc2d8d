// Run to completion with a time limit: shared by both platform layers.
#include "platform/platform.h"

namespace nodeharbor::platform {

Result<RunResult> Launcher::run(const StartOptions& options, std::chrono::milliseconds limit) {
  auto started = start(options);
  if (!started) return fail(started.error());
  Process& child = *started;
  RunResult result;
  if (auto status = child.waitFor(limit)) {
    result.status = std::move(*status);
  } else {
    result.timedOut = true;
    (void)child.kill();
    result.status = child.wait();
  }
  result.output = child.takeOutput();
  return result;
}

}  // namespace nodeharbor::platform
