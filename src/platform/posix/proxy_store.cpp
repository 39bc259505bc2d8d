// Linux has no per-user system proxy setting that this program could own:
// the store refuses every change, so nothing pretends to have taken over.
#include "platform/proxy_store.h"

namespace nodeharbor::platform {
namespace {

class UnsupportedProxySettings final : public ProxySettingsStore {
 public:
  bool supported() const override { return false; }
  Result<std::unique_ptr<ProxySettingsKey>> open() override { return fail(std::string(kNoSystemProxyText)); }
  void notifyChanged() override {}
};

}  // namespace

std::unique_ptr<ProxySettingsStore> systemProxySettings() {
  return std::make_unique<UnsupportedProxySettings>();
}

}  // namespace nodeharbor::platform
