// The stand-in core's command line: version lines, the check call's verdicts
// on good and bad documents, the run call's refusal of bad ones, the
// environment controls and the stop signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "testcore_support.h"
#include "util/base64.h"

namespace nodeharbor::testcore_test {
namespace {

using namespace std::chrono_literals;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, as an empty text is found at every position and the
// loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Counts from 1 and splits on any run of white space: word 2 of "Xray 25.8.3" is "25.8.3". A line
// with fewer than n words gives an empty string, which then fails the comparison in the caller.
std::string word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i < n; ++i)
    if (!(in >> w)) return "";
  return w;
}

// Without a newline, find returns npos and substr hands back the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// ------------------------------------------------------------------ version

TEST(TestcoreVersion, FirstLineCarriesTheVersionWhereEachCoreDoes) {
  struct Case {
    const char* name;
    const char* file;
    const char* version;  // TESTCORE_VERSION, or null
    int wordIndex;        // 1-based position the program reads
    const char* expected;
  };
  // The executable's file name selects the dialect: a name that starts with sing-box answers as
  // sing-box, and the other names here as Xray. The .next rows show that a suffix does not disturb
  // this. The version is the second word for Xray and the third for sing-box.
  const Case cases[] = {
      {"xray_default", "xray", nullptr, 2, "25.8.3"},
      {"sing_box_default", "sing-box", nullptr, 3, "1.12.0"},
      {"xray_chosen", "xray", "26.1.0", 2, "26.1.0"},
      {"sing_box_chosen", "sing-box", "1.13.0-rc.2", 3, "1.13.0-rc.2"},
      {"sing_box_candidate_name", "sing-box.next", "1.12.5", 3, "1.12.5"},
      {"other_name_is_xray", "xray.next", "25.9.1", 2, "25.9.1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = linkCore(dir, c.file);
    std::vector<std::string> env;
    // A null version adds no variable, so the row expects the core's own default.
    if (c.version) env.push_back(std::string("TESTCORE_VERSION=") + c.version);
    Finished r = runCore(exe, {"version"}, env);
    EXPECT_EQ(r.exitCode, 0);
    std::string line = firstLine(r.out);
    EXPECT_EQ(word(line, c.wordIndex), c.expected) << line;
    // The first word names the dialect, and the expected one follows from the prefix of the file
    // name.
    EXPECT_EQ(word(line, 1), std::string(c.file).rfind("sing-box", 0) == 0 ? "sing-box" : "Xray") << line;
    // Several rows use the same file name, so the link is removed and the next row starts from a
    // fresh one.
    std::filesystem::remove(exe);
  }
}

// ------------------------------------------------------------------ check

std::string realityKey() { return base64Encode(std::string(32, 'k'), B64Alphabet::Url, false); }

// An Xray document in the shapes the program writes: three nodes on the
// three routes and node outbounds of every Xray protocol and transport.
Json goodXray() {
  // Positions matter here, because the case tables address entries by index. Outbounds 0 and 1 are
  // block and direct, and node-a to node-g follow as 2 to 8. Rule 0 belongs to in-c, rules 1 to 3
  // to in-a and rules 4 to 8 to in-b. An entry added in the middle shifts the later ones and makes
  // cases change the wrong part. Within an inbound the rule without a further condition comes
  // last, since the first match wins.
  std::string text = R"({
 "log": {"loglevel": "warning", "access": "none"},
 "inbounds": [
  {"tag":"in-a","listen":"127.0.0.1","port":5060,"protocol":"mixed","settings":{"auth":"noauth","udp":true}},
  {"tag":"in-b","listen":"127.0.0.1","port":5061,"protocol":"mixed","settings":{"auth":"noauth","udp":true}},
  {"tag":"in-c","listen":"127.0.0.1","port":5062,"protocol":"mixed","settings":{"auth":"noauth","udp":true}}],
 "outbounds": [
  {"tag":"block","protocol":"blackhole"},
  {"tag":"direct","protocol":"freedom"},
  {"tag":"node-a","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision"}]}]},
   "streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"","fingerprint":"chrome","publicKey":"@PBK@","shortId":"6ba85179e30d4fc2"}}},
  {"tag":"node-b","protocol":"vmess","settings":{"vnext":[{"address":"vm.example.com","port":8443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","alterId":0}]}]},
   "streamSettings":{"network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"cdn.example.com"}},"security":"tls","tlsSettings":{"serverName":"vm.example.com","allowInsecure":false,"fingerprint":"chrome","alpn":["h2","http/1.1"]}}},
  {"tag":"node-c","protocol":"trojan","settings":{"servers":[{"address":"tr.example.com","port":443,"password":"secret"}]},
   "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc"},"security":"tls","tlsSettings":{"serverName":"tr.example.com","allowInsecure":true}}},
  {"tag":"node-d","protocol":"shadowsocks","settings":{"servers":[{"address":"198.51.100.7","port":8388,"method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0"}]},"streamSettings":{"network":"raw"}},
  {"tag":"node-e","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080,"users":[{"user":"u","pass":""}]}]},"streamSettings":{"network":"raw"}},
  {"tag":"node-f","protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":3128}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/","host":"","mode":"auto"}}},
  {"tag":"node-g","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.9","port":80,"users":[{"id":"short-id","encryption":"none"}]}]},"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":""}}}],
 "routing": {"domainStrategy":"IPOnDemand","rules":[
  {"type":"field","inboundTag":["in-c"],"outboundTag":"node-c"},
  {"type":"field","inboundTag":["in-a"],"domain":["geosite:private","geosite:cn"],"outboundTag":"direct"},
  {"type":"field","inboundTag":["in-a"],"ip":["geoip:private","geoip:cn"],"outboundTag":"direct"},
  {"type":"field","inboundTag":["in-a"],"outboundTag":"node-a"},
  {"type":"field","inboundTag":["in-b"],"domain":["geosite:private"],"outboundTag":"direct"},
  {"type":"field","inboundTag":["in-b"],"domain":["geosite:google","geosite:gfw","geosite:greatfire","domain:cloudflare-dns.com","domain:one.one.one.one","domain:dns.google","domain:dns.quad9.net"],"outboundTag":"node-b"},
  {"type":"field","inboundTag":["in-b"],"ip":["geoip:private"],"outboundTag":"direct"},
  {"type":"field","inboundTag":["in-b"],"ip":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9","149.112.112.112","2606:4700:4700::1111","2606:4700:4700::1001","2001:4860:4860::8888","2001:4860:4860::8844","geoip:facebook","geoip:fastly","geoip:google","geoip:netflix","geoip:telegram","geoip:twitter"],"outboundTag":"node-b"},
  {"type":"field","inboundTag":["in-b"],"outboundTag":"direct"}]},
 "metrics":{"listen":"127.0.0.1:5099"},"stats":{},
 "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}
})";
  // A raw string cannot hold the result of a call, so the key is put in place of its marker before
  // parsing.
  return Json::parse(replaceAll(text, "@PBK@", realityKey()));
}

// A sing-box document with the three sing-box node protocols on the three
// routes, rule sets, the resolve step and the clash API.
Json goodSingBox() {
  // The case tables address this document by index too: outbound 0 is direct and 1 to 3 are
  // node-h, node-t and node-n; rules 0 to 5 belong to in-h, 6 to 13 to in-t, 14 to in-n, and 15 is
  // the final reject. In the in-h and in-t groups the resolve step stands between the name rules
  // and the address rules, because a destination given as a name has no address to match until it
  // is resolved.
  std::string text = R"({
 "log":{"level":"warn"},
 "inbounds":[
  {"type":"mixed","tag":"in-h","listen":"127.0.0.1","listen_port":5070},
  {"type":"mixed","tag":"in-t","listen":"127.0.0.1","listen_port":5071},
  {"type":"mixed","tag":"in-n","listen":"127.0.0.1","listen_port":5072}],
 "outbounds":[
  {"tag":"direct","type":"direct"},
  {"tag":"node-h","type":"hysteria2","server":"203.0.113.5","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"hy.example.com","insecure":false,"alpn":["h3"]},"obfs":{"type":"salamander","password":"ob"}},
  {"tag":"node-t","type":"tuic","server":"tuic.example.com","server_port":443,"password":"pw","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","congestion_control":"bbr","udp_relay_mode":"native","tls":{"enabled":true,"server_name":"tuic.example.com","insecure":true}},
  {"tag":"node-n","type":"anytls","server":"any.example.com","server_port":8443,"password":"pw","tls":{"enabled":true,"server_name":"any.example.com","insecure":false}}],
 "dns":{"servers":[{"type":"local","tag":"local"}]},
 "route":{"default_domain_resolver":"local","rules":[
  {"inbound":["in-h"],"action":"route","rule_set":["geosite-private"],"outbound":"direct"},
  {"inbound":["in-h"],"action":"route","rule_set":["geosite-cn"],"outbound":"direct"},
  {"inbound":["in-h"],"action":"resolve","server":"local"},
  {"inbound":["in-h"],"action":"route","ip_is_private":true,"outbound":"direct"},
  {"inbound":["in-h"],"action":"route","rule_set":["geoip-cn"],"outbound":"direct"},
  {"inbound":["in-h"],"action":"route","outbound":"node-h"},
  {"inbound":["in-t"],"action":"route","rule_set":["geosite-private"],"outbound":"direct"},
  {"inbound":["in-t"],"action":"route","rule_set":["geosite-google","geosite-gfw","geosite-greatfire"],"outbound":"node-t"},
  {"inbound":["in-t"],"action":"route","domain_suffix":["cloudflare-dns.com","one.one.one.one","dns.google","dns.quad9.net"],"outbound":"node-t"},
  {"inbound":["in-t"],"action":"resolve","server":"local"},
  {"inbound":["in-t"],"action":"route","ip_is_private":true,"outbound":"direct"},
  {"inbound":["in-t"],"action":"route","rule_set":["geoip-facebook","geoip-fastly","geoip-google","geoip-netflix","geoip-telegram","geoip-twitter"],"outbound":"node-t"},
  {"inbound":["in-t"],"action":"route","ip_cidr":["1.1.1.1","8.8.8.8","2606:4700:4700::1111"],"outbound":"node-t"},
  {"inbound":["in-t"],"action":"route","outbound":"direct"},
  {"inbound":["in-n"],"action":"route","outbound":"node-n"},
  {"action":"reject"}]},
 "experimental":{"clash_api":{"external_controller":"127.0.0.1:5098","secret":"s3cret"}}
})";
  Json doc = Json::parse(text);
  // All twelve names are used by the rules above, and a rule set that a rule names must be
  // declared here. geoip-cn has to stay first, as the missing_rule_set case erases entry 0 and
  // expects that name in the message. The paths lie under /nonexistent while the unchanged
  // document is expected to pass, so the check must not depend on the files being there.
  Json sets = Json::array();
  for (const char* name : {"geoip-cn", "geoip-facebook", "geoip-fastly", "geoip-google", "geoip-netflix",
                           "geoip-telegram", "geoip-twitter", "geosite-cn", "geosite-gfw", "geosite-google",
                           "geosite-greatfire", "geosite-private"})
    sets.push_back({{"type", "local"},
                    {"tag", name},
                    {"format", "binary"},
                    {"path", std::string("/nonexistent/bin/srss/") + name + ".srs"}});
  // Added after parsing, so that the entries can be built in a loop and not written out twelve
  // times.
  doc["route"]["rule_set"] = sets;
  return doc;
}

// One row of a check table: a change to a good document and the verdict expected for it. The name
// also becomes the name of the document's file, so it must be unique within its table and usable
// as a file name.
struct CheckCase {
  const char* name;
  // Null leaves the good document as it is.
  std::function<void(Json&)> mutate;
  const char* message;  // expected in the core's output; null for an accepted document
};

using Ptr = Json::json_pointer;

// Writes one document per case, runs the check call on it and compares exit status and output.
// checkArgs must end with the option that takes the document's path, because the path is appended
// last. failStatus holds for all refused cases of a table, as the two dialects refuse with
// different statuses.
void runCheckTable(const char* file, const std::vector<std::string>& checkArgs, const Json& base,
                   const std::vector<CheckCase>& cases, int failStatus) {
  TempDir dir;
  std::string exe = linkCore(dir, file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so changes do not add up and the order of the rows does not
    // matter.
    Json doc = base;
    if (c.mutate) c.mutate(doc);
    std::string path = dir.write(std::string(c.name) + ".json", doc.dump(2));
    std::vector<std::string> args = checkArgs;
    args.push_back(path);
    Finished r = runCore(exe, args);
    // An accepted document is judged by its exit status alone.
    if (!c.message) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
    } else {
      EXPECT_EQ(r.exitCode, failStatus) << r.out;
      // Part of the message is enough. Standard output and error come back as one text, so it does
      // not matter which of them carried it.
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
  }
}

// Each refused row brings in one fault and names the message it must cause. A Ptr is a JSON
// pointer, and indexing with it creates members that do not exist. A mistyped path therefore adds
// a field and leaves the good value alone: a refused row then fails for want of its message, but
// an accepted row such as string_port would still pass. duplicate_outbound_tag renames node-b to
// node-a, which also leaves a rule pointing at node-b; the duplicate is what must be reported.
TEST(TestcoreCheck, XrayJudgesDocuments) {
  std::vector<CheckCase> cases = {
      {"generated_shapes", nullptr, nullptr},
      {"no_metrics",
       [](Json& d) {
         // The three go together, as in xrayDocument, which leaves all of them out when it gets no
         // metrics port.
         d.erase("metrics");
         d.erase("stats");
         d.erase("policy");
       },
       nullptr},
      {"empty_document_parts",
       [](Json& d) {
         // The rules have to go along with the inbounds, since a rule that names a missing inbound
         // is refused, as a later row shows.
         d["inbounds"] = Json::array();
         d["routing"]["rules"] = Json::array();
       },
       nullptr},
      {"string_port", [](Json& d) { d[Ptr("/inbounds/0/port")] = "5060"; }, nullptr},
      {"unknown_outbound_protocol", [](Json& d) { d[Ptr("/outbounds/2/protocol")] = "hysteria2"; },
       "unknown outbound protocol: hysteria2"},
      {"unknown_inbound_protocol", [](Json& d) { d[Ptr("/inbounds/0/protocol")] = "mixedx"; },
       "unknown inbound protocol: mixedx"},
      {"inbound_port_zero", [](Json& d) { d[Ptr("/inbounds/1/port")] = 0; },
       "inbounds[1].port: port 0 out of range"},
      {"inbound_port_too_big", [](Json& d) { d[Ptr("/inbounds/1/port")] = 65536; },
       "port 65536 out of range"},
      {"inbound_ports_collide", [](Json& d) { d[Ptr("/inbounds/2/port")] = 5060; },
       "already used by inbounds[0]"},
      {"server_port_zero", [](Json& d) { d[Ptr("/outbounds/6/settings/servers/0/port")] = 0; },
       "outbounds[6] (node-e).settings.servers[0].port: port 0 out of range"},
      {"missing_server_address", [](Json& d) { d[Ptr("/outbounds/4/settings/servers/0")].erase("address"); },
       "server address is not set"},
      {"rule_to_missing_outbound", [](Json& d) { d[Ptr("/routing/rules/3/outboundTag")] = "node-zz"; },
       "outbound tag not found: node-zz"},
      {"rule_from_missing_inbound", [](Json& d) { d[Ptr("/routing/rules/0/inboundTag/0")] = "in-zz"; },
       "inbound tag not found: in-zz"},
      {"rule_without_condition", [](Json& d) { d[Ptr("/routing/rules/0")].erase("inboundTag"); },
       "this rule has no effective fields"},
      {"bad_ip_in_rule", [](Json& d) { d[Ptr("/routing/rules/7/ip/0")] = "1.1.1.300"; },
       "invalid IP address"},
      {"duplicate_outbound_tag", [](Json& d) { d[Ptr("/outbounds/3/tag")] = "node-a"; },
       "existing tag found: node-a"},
      {"vless_bad_flow",
       [](Json& d) { d[Ptr("/outbounds/2/settings/vnext/0/users/0/flow")] = "xtls-rprx-direct"; },
       "doesn't support \"xtls-rprx-direct\""},
      {"vless_empty_id", [](Json& d) { d[Ptr("/outbounds/2/settings/vnext/0/users/0/id")] = ""; },
       "empty user id"},
      {"vless_no_users", [](Json& d) { d[Ptr("/outbounds/8/settings/vnext/0/users")] = Json::array(); },
       "0 users configured"},
      {"shadowsocks_unknown_cipher",
       [](Json& d) { d[Ptr("/outbounds/5/settings/servers/0/method")] = "rc4-md5"; },
       "unknown cipher method: rc4-md5"},
      {"trojan_empty_password", [](Json& d) { d[Ptr("/outbounds/4/settings/servers/0/password")] = ""; },
       "Trojan password is not specified"},
      {"reality_without_key",
       [](Json& d) { d[Ptr("/outbounds/2/streamSettings/realitySettings/publicKey")] = ""; },
       "invalid \"publicKey\""},
      {"unknown_transport", [](Json& d) { d[Ptr("/outbounds/3/streamSettings/network")] = "h2"; },
       "unknown transport protocol: h2"},
      {"unknown_security", [](Json& d) { d[Ptr("/outbounds/3/streamSettings/security")] = "xtls"; },
       "unknown security \"xtls\""},
      {"metrics_without_port", [](Json& d) { d[Ptr("/metrics/listen")] = "127.0.0.1"; }, "missing port"},
      {"outbounds_not_a_list", [](Json& d) { d["outbounds"] = Json::object(); },
       "outbounds: expected a list"},
  };
  // The path lands behind -config. Refused documents end the Xray dialect with status 23.
  runCheckTable("xray", {"run", "-test", "-config"}, goodXray(), cases, 23);
}

// Xray from 26.1.31 on refuses "allowInsecure": true (node-c of the good
// document has it) and names the outbound by its tag, as it does for any
// outbound it cannot build; pins pass on every version.
TEST(TestcoreCheck, XrayCutVersionRefusesAllowInsecure) {
  // The whole message is spelled out, so the row checks the outbound's tag and the replacement
  // field as well as the refusal.
  const char* const kRefused =
      "failed to build outbound config with tag node-c > infra/conf: The feature \"allowInsecure\" has been "
      "removed and migrated to \"pinnedPeerCertSha256\"";
  struct Case {
    const char* name;
    const char* version;
    bool pinned;  // node-c carries a pin instead of allowInsecure
    const char* message;
  };
  // The rows stand on both sides of the limit: 26.1.30 still accepts and 26.1.31 refuses. "v27.0"
  // shows that a leading v and a missing third number are understood. The pinned rows use a
  // version from each side, so a pin is shown to pass before and after the change.
  const Case cases[] = {
      {"older_accepts", "25.8.3", false, nullptr},      {"just_before_accepts", "26.1.30", false, nullptr},
      {"cut_refuses", "26.1.31", false, kRefused},      {"newer_refuses", "26.2.6", false, kRefused},
      {"next_major_refuses", "v27.0", false, kRefused}, {"pin_passes_newer", "26.2.6", true, nullptr},
      {"pin_passes_older", "25.8.3", true, nullptr},
  };
  TempDir dir;
  // One link serves all rows, because the version comes from the environment and not from the
  // file.
  const std::string exe = linkCore(dir, "xray");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = goodXray();
    if (c.pinned) {
      // The reference points into doc, so the edits below change the document that is written
      // next. allowInsecure is erased and not set to false, so the field is absent from the pinned
      // document.
      Json& tls = doc[Ptr("/outbounds/4/streamSettings/tlsSettings")];
      tls.erase("allowInsecure");
      tls["pinnedPeerCertSha256"] = "6a0bff01";
      tls["verifyPeerCertByName"] = "tr.example.com";
    }
    // The row's name keeps the documents apart in the shared directory.
    const std::string path = dir.write(std::string(c.name) + ".json", doc.dump());
    Finished r =
        runCore(exe, {"run", "-test", "-config", path}, {std::string("TESTCORE_VERSION=") + c.version});
    if (!c.message) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
    } else {
      EXPECT_EQ(r.exitCode, 23) << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
  }
  // Any other outbound fault is named by its tag the same way.
  Json doc = goodXray();
  // Outbound 5 is node-d. The run below sets no version, so the default applies; that is 25.8.3,
  // which accepts the allowInsecure still present in node-c. The cipher is then the one fault left
  // to report.
  doc[Ptr("/outbounds/5/settings/servers/0/method")] = "rc4-md5";
  Finished r = runCore(exe, {"run", "-test", "-config", dir.write("cipher.json", doc.dump())});
  EXPECT_EQ(r.exitCode, 23);
  // The text stops at the separator, so this checks how the outbound is named and leaves the cause
  // behind it open.
  EXPECT_NE(r.out.find("failed to build outbound config with tag node-d > "), std::string::npos) << r.out;
}

// An Xray before 24.9.30 knows the plain transport only as "tcp": it refuses
// the outbound that says "raw" by its tag, and takes the old name.
TEST(TestcoreCheck, XrayBeforeRawKnowsOnlyTcp) {
  struct Case {
    const char* name;
    const char* version;
    const char* network;  // written for every plain node
    bool refused;
  };
  const Case cases[] = {
      {"last_before_refuses_raw", "24.9.29", "raw", true}, {"old_major_refuses_raw", "1.8.24", "raw", true},
      {"last_before_takes_tcp", "24.9.29", "tcp", false},  {"first_with_raw", "24.9.30", "raw", false},
      {"newer_takes_both", "25.8.3", "tcp", false},        {"source_build_takes_raw", "dev", "raw", false},
  };
  TempDir dir;
  const std::string exe = linkCore(dir, "xray");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = goodXray();
    doc[Ptr("/outbounds/4/streamSettings/tlsSettings")].erase("allowInsecure");  // refused from source builds
    for (const char* at : {"/outbounds/2", "/outbounds/5", "/outbounds/6"})
      doc[Ptr(std::string(at) + "/streamSettings/network")] = c.network;
    const std::string path = dir.write(std::string(c.name) + ".json", doc.dump());
    Finished r =
        runCore(exe, {"run", "-test", "-config", path}, {std::string("TESTCORE_VERSION=") + c.version});
    if (!c.refused) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 23) << r.out;
    EXPECT_NE(r.out.find("failed to build outbound config with tag node-a > "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unknown transport protocol: raw"), std::string::npos) << r.out;
  }
}

// The table looks at the exit status of accepted documents; this test adds the line that Xray
// prints for them.
TEST(TestcoreCheck, XrayAnswersConfigurationOK) {
  TempDir dir;
  Finished r =
      runCore(linkCore(dir, "xray"), {"run", "-test", "-config", dir.write("c.json", goodXray().dump())});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Configuration OK."), std::string::npos) << r.out;
}

// The same scheme as the Xray table, applied to the sing-box document. Some changes break more
// than one reference: duplicate_outbound_tag renames node-t to node-h and so leaves the in-t rules
// without their target, and resolver_missing empties the server list that both the resolve steps
// and the default resolver name. The expected message tells which fault has to be reported. The
// bad_cidr row uses a prefix of 33, one more than an IPv4 address has bits.
TEST(TestcoreCheck, SingBoxJudgesDocuments) {
  std::vector<CheckCase> cases = {
      {"generated_shapes", nullptr, nullptr},
      {"no_clash_api", [](Json& d) { d.erase("experimental"); }, nullptr},
      {"all_proxy_no_rule_sets",
       [](Json& d) {
         // The rules that name rule sets are replaced together with the sets; left in place, they
         // would be refused as in the missing_rule_set row.
         d["route"].erase("rule_set");
         d["route"]["rules"] = Json::parse(
             R"([{"inbound":["in-n"],"action":"route","outbound":"node-n"},{"action":"reject"}])");
       },
       nullptr},
      {"no_nodes",
       [](Json& d) {
         // The smallest document in the table: no inbounds, the direct outbound and the closing
         // reject rule. The nodes can go because the new rule list no longer names them.
         d["inbounds"] = Json::array();
         d["outbounds"] = Json::parse(R"([{"tag":"direct","type":"direct"}])");
         d["route"].erase("rule_set");
         d["route"]["rules"] = Json::parse(R"([{"action":"reject"}])");
       },
       nullptr},
      {"unknown_top_level_field", [](Json& d) { d["routing"] = Json::object(); },
       "unknown field \"routing\""},
      {"unknown_outbound_type", [](Json& d) { d[Ptr("/outbounds/1/type")] = "hysteria3"; },
       "unknown outbound type: hysteria3"},
      {"hysteria2_without_tls", [](Json& d) { d[Ptr("/outbounds/1/tls/enabled")] = false; }, "TLS required"},
      {"anytls_tls_missing", [](Json& d) { d[Ptr("/outbounds/3")].erase("tls"); }, "TLS required"},
      {"tuic_bad_uuid", [](Json& d) { d[Ptr("/outbounds/2/uuid")] = "not-a-uuid"; }, "invalid uuid"},
      {"tuic_bad_congestion", [](Json& d) { d[Ptr("/outbounds/2/congestion_control")] = "reno2"; },
       "unknown congestion control algorithm: reno2"},
      {"hysteria2_bad_obfs", [](Json& d) { d[Ptr("/outbounds/1/obfs/type")] = "xor"; },
       "unknown obfs type: xor"},
      {"server_port_zero", [](Json& d) { d[Ptr("/outbounds/3/server_port")] = 0; }, "port 0 out of range"},
      {"listen_port_too_big", [](Json& d) { d[Ptr("/inbounds/0/listen_port")] = 70000; },
       "port 70000 out of range"},
      {"listen_ports_collide", [](Json& d) { d[Ptr("/inbounds/1/listen_port")] = 5070; },
       "already used by inbounds[0]"},
      {"missing_rule_set", [](Json& d) { d[Ptr("/route/rule_set")].erase(0); },
       "rule-set not found: geoip-cn"},
      {"route_to_missing_outbound", [](Json& d) { d[Ptr("/route/rules/5/outbound")] = "node-zz"; },
       "outbound not found: node-zz"},
      {"rule_from_missing_inbound", [](Json& d) { d[Ptr("/route/rules/0/inbound/0")] = "in-zz"; },
       "inbound not found: in-zz"},
      {"resolve_with_missing_server", [](Json& d) { d[Ptr("/route/rules/2/server")] = "remote"; },
       "DNS server not found: remote"},
      {"resolver_missing", [](Json& d) { d["dns"]["servers"] = Json::array(); },
       "DNS server not found: local"},
      {"bad_cidr", [](Json& d) { d[Ptr("/route/rules/12/ip_cidr/0")] = "1.1.1.1/33"; }, "invalid CIDR"},
      {"unknown_log_level", [](Json& d) { d[Ptr("/log/level")] = "loud"; }, "unknown log level: loud"},
      {"bad_controller",
       [](Json& d) { d[Ptr("/experimental/clash_api/external_controller")] = "127.0.0.1:0"; },
       "port out of range"},
      {"duplicate_outbound_tag", [](Json& d) { d[Ptr("/outbounds/2/tag")] = "node-h"; },
       "duplicate outbound tag: node-h"},
  };
  // The path lands behind -c. Refused documents end the sing-box dialect with status 1, where Xray
  // uses 23.
  runCheckTable("sing-box", {"check", "-c"}, goodSingBox(), cases, 1);
}

TEST(TestcoreCheck, BrokenJsonIsRefusedByBothDialects) {
  TempDir dir;
  // The list and the object are left open, so parsing fails before there is any content to judge.
  // The file is written before the table below because its path is part of the arguments.
  std::string path = dir.write("broken.json", "{\"inbounds\": [");
  struct Case {
    const char* file;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{"xray", {"run", "-test", "-config", path}, 23},
                        {"sing-box", {"check", "-c", path}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Finished r = runCore(linkCore(dir, c.file), c.args);
    EXPECT_EQ(r.exitCode, c.status);
    // The message must carry the full path, so a user can tell which document could not be read.
    EXPECT_NE(r.out.find("decode " + path), std::string::npos) << r.out;
  }
}

// The run call refuses what the check refuses, with the same message, and
// opens nothing.
TEST(TestcoreRun, RefusesAnInvalidDocumentLikeTheCheck) {
  TempDir dir;
  // Both documents ask for this port, so a single probe per round tells whether an inbound was
  // opened.
  uint16_t port = freePort();
  struct Case {
    const char* file;
    Json doc;
    std::vector<std::string> check;
    std::vector<std::string> run;
    int status;
  };
  // The inbound is good and the rule sends its traffic to an outbound tag that is not in the
  // document. A core that skipped the check on a run would have a valid port to open.
  Json xray = xrayDocument(Json::array({xrayInbound("in-a", port)}), Json::array(),
                           Json::array({xrayRule("in-a", "missing")}));
  Json sing = singDocument(Json::array({singInbound("in-a", port)}), Json::array(),
                           Json::array({singRule("in-a", {{"action", "route"}, {"outbound", "missing"}})}));
  std::string xp = dir.write("x.json", xray.dump());
  std::string sp = dir.write("s.json", sing.dump());
  // Each row pairs the check call with the run call on the same file, and one status is expected
  // from both.
  const Case cases[] = {
      {"xray", xray, {"run", "-test", "-config", xp}, {"run", "-config", xp}, 23},
      {"sing-box", sing, {"check", "-c", sp}, {"run", "-c", sp}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string exe = linkCore(dir, c.file);
    Finished check = runCore(exe, c.check);
    Finished run = runCore(exe, c.run);
    EXPECT_EQ(check.exitCode, c.status);
    EXPECT_EQ(run.exitCode, c.status);
    // The two dialects word the message differently, "outbound tag not found: missing" and
    // "outbound not found: missing", so the test looks for the part they share.
    EXPECT_NE(run.out.find("not found: missing"), std::string::npos) << run.out;
    EXPECT_FALSE(portOpen(port));
  }
}

// ------------------------------------------------------------------ environment

struct RunSetup {
  TempDir dir;
  // The ports are member initialisers because the constructor body needs them when it writes the
  // documents.
  uint16_t port = freePort();
  uint16_t statsPort = freePort();
  std::string xrayConfig;
  std::string singConfig;
  RunSetup() {
    // The statistics port becomes the metrics listener in this document and the clash API
    // controller in the sing-box one, so a test can wait on the same port for either dialect.
    xrayConfig = dir.write("x.json", xrayDocument(Json::array({xrayInbound("in-a", port)}), Json::array(),
                                                  Json::array({xrayRule("in-a", "direct")}), statsPort)
                                         .dump());
    // The rule gives no action; sing-box then takes it as a route rule.
    singConfig = dir.write(
        "s.json", singDocument(Json::array({singInbound("in-a", port)}), Json::array(),
                               Json::array({singRule("in-a", {{"outbound", "direct"}})}), statsPort, "secret")
                      .dump());
  }
  // Expects the plain file names: anything other than "xray" gets the sing-box arguments, so a
  // name such as xray.next would get the wrong ones.
  std::vector<std::string> runArgs(const std::string& file) const {
    return file == "xray" ? std::vector<std::string>{"run", "-config", xrayConfig}
                          : std::vector<std::string>{"run", "-c", singConfig};
  }
  // The same documents as for a run, so a difference in the outcome comes from the call or the
  // environment.
  std::vector<std::string> checkArgs(const std::string& file) const {
    return file == "xray" ? std::vector<std::string>{"run", "-test", "-config", xrayConfig}
                          : std::vector<std::string>{"check", "-c", singConfig};
  }
};

// The documents are valid, which leaves the environment control as the reason for a refusal. The
// last call of each round sets it to 0 and expects success, so the value counts and not the mere
// presence of the variable.
TEST(TestcoreEnv, RejectRefusesEveryCheckAndRun) {
  RunSetup s;
  for (const std::string file : {"xray", "sing-box"}) {
    std::string exe = linkCore(s.dir, file);
    for (bool check : {true, false}) {
      SCOPED_TRACE(file + (check ? " check" : " run"));
      Finished r = runCore(exe, check ? s.checkArgs(file) : s.runArgs(file), {"TESTCORE_REJECT=1"});
      // The status is 1 for Xray as well, unlike the 23 of a bad document, so a forced refusal can
      // be told from a real one.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.out.find("TESTCORE_REJECT"), std::string::npos) << r.out;
      EXPECT_FALSE(portOpen(s.port));
    }
    // The same document passes without the control.
    EXPECT_EQ(runCore(exe, s.checkArgs(file), {"TESTCORE_REJECT=0"}).exitCode, 0);
  }
}

// The core has to start normally and then end by itself after 400 ms, like a process that dies
// while in service. Nothing in the test stops it.
TEST(TestcoreEnv, ExitAfterEndsTheRunWithStatusOne) {
  RunSetup s;
  for (const std::string file : {"xray", "sing-box"}) {
    SCOPED_TRACE(file);
    Child p(linkCore(s.dir, file), s.runArgs(file), {"TESTCORE_EXIT_AFTER_MS=400"}, Child::Streams::Merged);
    Finished end = p.wait(20s);
    // wait reports -2 for a process that has not ended in time. The test stops there, because the
    // status and output of a running core say nothing about its end.
    ASSERT_NE(end.exitCode, -2) << "still running";
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_NE(end.out.find("TESTCORE_EXIT_AFTER_MS"), std::string::npos) << end.out;
  }
}

// Tells a core that is alive from one that is ready: the statistics port answers while the inbound
// port is still closed.
TEST(TestcoreEnv, ListenDelayHoldsTheInboundsBack) {
  RunSetup s;
  for (const std::string file : {"xray", "sing-box"}) {
    SCOPED_TRACE(file);
    // The delay has to be long enough for the first probe to come well before it ends; a short one
    // would let a slow machine reach the probe after the inbound has opened.
    Child p(linkCore(s.dir, file), s.runArgs(file), {"TESTCORE_LISTEN_DELAY_MS=3000"},
            Child::Streams::Merged);
    // The statistics endpoint opens at once; the inbound only after the delay.
    ASSERT_TRUE(waitForPort(s.statsPort, p)) << p.out();
    // This probe must directly follow the wait above, while the three seconds are still running.
    EXPECT_FALSE(portOpen(s.port));
    // The limit of 20 seconds covers the rest of the delay and a slow start.
    EXPECT_TRUE(waitForPort(s.port, p, 20s)) << p.out();
    EXPECT_TRUE(p.running());
  }
}

// A value that is not a number must be refused and not be taken as "no limit", which would leave
// the core running. Status 2 sets this apart from a failed run, 1, and from a refused Xray
// document, 23.
TEST(TestcoreEnv, MalformedControlIsAUsageError) {
  RunSetup s;
  Finished r = runCore(linkCore(s.dir, "xray"), s.runArgs("xray"), {"TESTCORE_EXIT_AFTER_MS=soon"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("TESTCORE_EXIT_AFTER_MS"), std::string::npos) << r.out;
}

// Both signals must lead to an orderly end in both dialects. The four rounds share one inbound
// port, so a core that kept running would also disturb the next round.
TEST(TestcoreRun, StopsOnTerminationAndInterrupt) {
  RunSetup s;
  for (const std::string file : {"xray", "sing-box"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(file + " signal " + std::to_string(sig));
      Child p(linkCore(s.dir, file), s.runArgs(file), {}, Child::Streams::Merged);
      // The open port shows that the core is up. A signal sent earlier could meet a process that
      // does not handle it yet and end it by the default action.
      ASSERT_TRUE(waitForPort(s.port, p)) << p.out();
      EXPECT_TRUE(p.running());
      p.signal(sig);
      Finished end = p.wait(10s);
      // As above, -2 means still running, and the exit status is worth checking just for a process
      // that has ended.
      ASSERT_NE(end.exitCode, -2) << "did not stop";
      // Status 0 means that the core handled the signal and left by itself; a process killed by a
      // signal has no normal exit status.
      EXPECT_EQ(end.exitCode, 0);
    }
  }
}

// The document itself is valid, so the failure has to come from opening the port.
TEST(TestcoreRun, PortTakenByAnotherProgramFailsTheStart) {
  RunSetup s;
  // The server must stay alive until the core has finished, or the port would be free again; its
  // scope, the whole test, takes care of that.
  OriginServer other;  // holds a port the document then asks for
  std::string doc =
      s.dir.write("taken.json", xrayDocument(Json::array({xrayInbound("in-a", other.port())}), Json::array(),
                                             Json::array({xrayRule("in-a", "direct")}))
                                    .dump());
  Finished r = runCore(linkCore(s.dir, "xray"), {"run", "-config", doc});
  // A failed start gives status 1, while Xray's 23 is kept for documents it refuses.
  EXPECT_EQ(r.exitCode, 1);
  // The message must name the address and the port, so the conflict can be found from the output
  // alone.
  EXPECT_NE(r.out.find("failed to listen TCP on 127.0.0.1:" + std::to_string(other.port())),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace nodeharbor::testcore_test
