// The self-update's readers of outside input: data/app-update.json, a
// staging plan.json, the release index from the release base and the new
// version's status answer. The first byte chooses the reader, the rest is
// the document; "@ROOT@" in a plan stands for the installation root, so
// that a seed can name paths that fit it.
#include <string>

#include "fuzz_support.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/json.h"

namespace {

using namespace nodeharbor;

std::string replaced(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t next = text.find(from, at);
    out.append(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out += to;
    at = next + from.size();
  }
}

void appUpdate(std::string_view doc) {
  static const std::string data = joinPath(fuzz::scratchDir(), "app-update");
  static const bool made = makeDirs(data).has_value();
  fuzz::require(made, "no data directory");
  const std::string file = joinPath(data, "app-update.json");
  fuzz::require(writeFileAtomic(file, doc).has_value(), "app-update.json cannot be written");
  // Loading settles the phase once: a second start reads what the first left.
  const AppUpdateState first = loadAppUpdate(data);
  const AppUpdateState second = loadAppUpdate(data);
  fuzz::require(dumpJSON(toJson(first)) == dumpJSON(toJson(second)), "the phase settles differently again",
                dumpJSON(toJson(first)) + "\n" + dumpJSON(toJson(second)));
}

void plan(std::string_view doc) {
  static const std::string root = joinPath(fuzz::scratchDir(), "install");
  static const std::string staging = joinPath(root, "data/app-updates/0123456789abcdef01234567");
  static const std::string exe(platform::editionNames().executable);
  static const bool made = makeDirs(staging).has_value() &&
                           writeFileAtomic(joinPath(root, exe), "old program").has_value() &&
                           writeFileAtomic(joinPath(staging, exe), "new program").has_value();
  fuzz::require(made, "no installation to update");
  const std::string file = joinPath(staging, "plan.json");
  fuzz::require(writeFileAtomic(file, replaced(doc, "@ROOT@", root)).has_value(),
                "plan.json cannot be written");
  auto loaded = loadUpdatePlan(file);
  if (!loaded) return;
  // A plan that loads names the staged candidate by its digest.
  fuzz::require(loaded->sha256 == sha256Hex("new program"), "a plan loads with another digest",
                loaded->sha256);
  fuzz::require(releaseVersionText(loaded->version), "a plan loads with a bad version", loaded->version);
}

void releaseIndex(std::string_view doc) {
  const std::string base = "https://127.0.0.1:9/nodeharbor/";
  auto offer = readReleaseIndex(doc, base, "0.4.4");
  if (!offer) return;
  fuzz::require(releaseVersionText(offer->version), "an offer of a bad version", offer->version);
  if (offer->file.url.empty()) return;
  fuzz::require(offer->file.url.rfind(base, 0) == 0, "a package from outside the release base",
                offer->file.url);
  fuzz::require(offer->file.size > 0 && offer->file.size <= kAppPackageLimit, "a package of a bad size",
                std::to_string(offer->file.size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      appUpdate(doc);
      break;
    case 1:
      plan(doc);
      break;
    case 2:
      releaseIndex(doc);
      break;
    default:
      (void)updatedReady(doc, "0.4.4");
      break;
  }
  return 0;
}
