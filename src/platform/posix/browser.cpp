// Opening the default browser through xdg-open.
#include "platform/platform.h"

namespace nodeharbor::platform {

void openBrowser(const std::string& url) {
  auto opener = findExecutable("xdg-open");
  if (!opener) return;  // no desktop here: nothing to open
  StartOptions options;
  options.path = std::move(*opener);
  options.args = {url};
  // Detached: the browser it starts must not die with this program.
  (void)startDetached(options);
}

}  // namespace nodeharbor::platform
