#pragma once
// What a core of a given version understands of the documents the program
// writes. Outbounds are stored in today's Xray dialect; a document for an
// older core is written in that core's words where it has them, and a node
// that needs a setting the installed core does not have (or no longer
// accepts) is left out of the document with the reason, instead of running
// with a meaning the core silently changed.
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "util/json.h"

namespace nodeharbor {

// A TLS setting of Xray outbounds (in streamSettings.tlsSettings) that only
// some Xray versions honour. A node needs it when its value is true or a
// text that is not empty.
struct XrayTlsField {
  std::string_view member;
  std::string_view since;      // first version that reads it; "": every version
  std::string_view refusedIn;  // first version that refuses it; "": none
  const char* refusal;         // why a node is left out from refusedIn on
};

// Versions from Xray's release notes. Older cores ignore members they do not
// know, so a pinned node would be checked against the system's roots and
// fail against a self-signed server; from 26.1.31 on the core refuses to
// skip the check at all.
inline constexpr XrayTlsField kXrayTlsFields[] = {
    {"pinnedPeerCertSha256", "26.1.18", "", nullptr},
    {"verifyPeerCertByName", "26.2.6", "", nullptr},
    {"allowInsecure", "", "26.1.31",
     "当前 Xray 核心（26.1.31 "
     "起）已不再允许跳过证书验证（allowInsecure）；请向节点提供方索取证书指纹（pcs）后重新导入"},
};

// The first Xray that names the plain transport "raw"; older ones say "tcp".
inline constexpr std::string_view kXrayRawSince = "24.9.30";

// Whether an Xray reporting this version has what first appeared in `since`
// ("" : always). A version that cannot be read (core missing or silent)
// counts as the newest, so that documents keep today's dialect.
bool xrayHas(std::string_view version, std::string_view since);
// Whether an Xray reporting this version refuses what it stopped accepting
// in `refusedIn` ("" : never). An unreadable version refuses nothing; should
// the core refuse after all, its own check leaves the node out instead.
bool xrayRefuses(std::string_view version, std::string_view refusedIn);

// What an Xray reporting one version understands, worked out once for a
// whole document rather than once per node.
class XrayDialect {
 public:
  explicit XrayDialect(std::string_view version);

  // Why this core cannot serve the node's outbound as it is written, or ""
  // when it can: "当前 Xray 核心（<version>）不支持 <member>，需要 Xray
  // <since> 或更新版本；请在面板更新核心" for a setting it lacks, the field's
  // refusal for one it refuses. Reads the outbound's tree only when such a
  // field is named in its text.
  std::string cannotServe(const Node& node) const;
  // Rewrites a node outbound (already copied for the document) in this
  // core's words.
  void rewrite(Json& outbound) const;

 private:
  struct Gap {
    const XrayTlsField* field;
    bool refused;  // else lacking
  };
  std::string version_;
  bool raw_;               // names the plain transport "raw"
  std::vector<Gap> gaps_;  // the table's fields this version gets wrong
};

// Whether an outbound of this protocol (Xray "protocol" or sing-box "type")
// carries UDP, so that the node's inbound may offer it. HTTP proxies carry
// only TCP streams; unknown protocols are not trusted with it.
bool carriesUdp(std::string_view protocol);

}  // namespace nodeharbor
