// The VMess form: "vmess://" and the base64 of a JSON object.
#include "nodes/codecs.h"
#include "util/base64.h"

namespace nodeharbor::links {
namespace {

// Folds only A to Z, so bytes of multi-byte UTF-8 characters must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<nodeSpec> readVMess(std::string_view line) {
  auto decoded = b64(line.substr(std::string_view("vmess://").size()));
  if (!decoded) return fail(decoded.error());
  auto object = decodeJSONObject(*decoded);
  if (!object) return fail("VMess JSON 无效");
  const Json& o = *object;
  auto text = [&](std::string_view key) { return stringVal(member(o, key)); };

  nodeSpec spec;
  spec.protocol = "vmess";
  spec.name = text("ps");
  spec.server = text("add");
  spec.port = intVal(member(o, "port"));
  spec.credential = text("id");
  spec.alterID = intVal(member(o, "aid"));
  spec.method = text("scy");
  if (spec.method.empty()) spec.method = "auto";
  spec.network = text("net");
  spec.security = text("tls");
  spec.sni = text("sni");
  spec.path = text("path");
  spec.host = text("host");
  spec.clientFingerprint = text("fp");
  spec.alpn = text("alpn");
  spec.pinnedCert = text("pcs");
  spec.verifyName = text("vcn");
  // REALITY, which the VMess form names as the query of the URL form does.
  spec.publicKey = text("pbk");
  spec.shortID = text("sid");
  if (spec.network == "grpc") spec.serviceName = spec.path;
  const std::string insecure = text("allowInsecure");
  spec.insecure = equalsIgnoreCase(insecure, "true") || insecure == "1";
  return spec;
}

std::string writeVMess(const nodeSpec& spec) {
  Json o = Json::object();
  o["v"] = "2";
  o["ps"] = spec.name;
  o["add"] = spec.server;
  o["port"] = std::to_string(spec.port);
  o["id"] = spec.credential;
  o["aid"] = std::to_string(spec.alterID);
  o["scy"] = spec.method;
  o["net"] = spec.network == "raw" ? std::string("tcp") : spec.network;
  o["type"] = "none";
  o["host"] = spec.host;
  o["path"] = spec.network == "grpc" ? spec.serviceName : spec.path;
  o["tls"] = spec.security;
  o["sni"] = spec.sni;
  o["fp"] = spec.clientFingerprint;
  o["alpn"] = spec.alpn;
  if (spec.insecure) o["allowInsecure"] = true;
  if (!spec.pinnedCert.empty()) o["pcs"] = spec.pinnedCert;
  if (!spec.verifyName.empty()) o["vcn"] = spec.verifyName;
  if (!spec.publicKey.empty()) o["pbk"] = spec.publicKey;
  if (!spec.shortID.empty()) o["sid"] = spec.shortID;
  return "vmess://" + base64Encode(canonicalJSON(o), B64Alphabet::Std, true);
}

}  // namespace nodeharbor::links
