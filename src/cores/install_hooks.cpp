// What start-up and maintenance ask of the core installation.
#include "app/app.h"
#include "app/hooks.h"
#include "cores/cores.h"
#include "cores/install.h"

namespace nodeharbor {

void readCoreVersions(App& app) {
  for (const char* engine : {"xray", "sing-box"})
    app.cfg.updated[engine] = coreVersion(app.launcher, corePath(app.root, engine), engine);
}

// The daily update reports through events only.
void updateCoreInBackground(App& app, const std::string& engine) { (void)updateCore(app, engine); }

}  // namespace nodeharbor
