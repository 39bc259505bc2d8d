// Size bounds on node fields and warnings.
#include "nodes/bounds.h"

#include <utility>

namespace nodeharbor::links {

std::string_view firstCharacters(std::string_view s, size_t limit) {
  // A text of at most `limit` bytes has at most `limit` characters.
  if (s.size() <= limit) return s;
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return s.substr(0, i);
    ++seen;
  }
  return s;
}

Status checkFieldSizes(const nodeSpec& spec) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"protocol", &spec.protocol},
      {"server", &spec.server},
      {"credential", &spec.credential},
      {"user", &spec.user},
      {"method", &spec.method},
      {"flow", &spec.flow},
      {"network", &spec.network},
      {"security", &spec.security},
      {"sni", &spec.sni},
      {"fingerprint", &spec.clientFingerprint},
      {"publicKey", &spec.publicKey},
      {"shortId", &spec.shortID},
      {"path", &spec.path},
      {"host", &spec.host},
      {"serviceName", &spec.serviceName},
      {"alpn", &spec.alpn},
      {"encryption", &spec.encryption},
      {"pinnedCert", &spec.pinnedCert},
      {"verifyName", &spec.verifyName},
  };
  auto refuse = [](std::string_view field) {
    return fail("节点字段 " + std::string(field) + " 过长（最多 " + std::to_string(kFieldLimit) + " 字节）");
  };
  for (const auto& [field, text] : fields)
    if (text->size() > kFieldLimit) return refuse(field);
  for (const auto& [key, value] : spec.extra) {
    // Texts are what the sources put here; anything else is measured as
    // the JSON the outbound would carry.
    const size_t size =
        value.is_string() ? value.get_ref<const std::string&>().size() : canonicalJSON(value).size();
    if (size > kFieldLimit) return refuse(key);
  }
  return {};
}

void keepWarning(std::vector<std::string>& warnings, size_t& dropped, std::string w) {
  if (warnings.size() < kWarningListLimit) {
    warnings.push_back(std::move(w));
  } else {
    ++dropped;
  }
}

std::vector<std::string> boundWarnings(std::vector<std::string> warnings, size_t dropped) {
  const size_t all = warnings.size() + dropped;
  if (all > kWarningListLimit) warnings.resize(kWarningListLimit);
  for (std::string& w : warnings) {
    const std::string_view kept = firstCharacters(w, kWarningLength);
    if (kept.size() == w.size()) continue;
    w.resize(kept.size());
    w += "…";
  }
  if (all > kWarningListLimit) warnings.push_back("…等 " + std::to_string(all) + " 条");
  return warnings;
}

std::string joinWarnings(std::vector<std::string> warnings, size_t dropped) {
  std::string out;
  bool first = true;
  for (const std::string& w : boundWarnings(std::move(warnings), dropped)) {
    if (!first) out += "；";
    first = false;
    out += w;
  }
  return out;
}

}  // namespace nodeharbor::links

namespace nodeharbor {

void ParsedLinks::warn(std::string w) { links::keepWarning(warnings, droppedWarnings, std::move(w)); }

}  // namespace nodeharbor
