// The stand-in core as a proxy: clients reach a local origin through its
// inbounds, routing decides by the document's rules, node outbounds chain
// through another core, and the statistics endpoints count the bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "http_client.h"
#include "testcore_support.h"
#include "util/crypto.h"

namespace nodeharbor::testcore_test {
namespace {

using namespace std::chrono_literals;

// A core process started on a document, ready once its ports accept.
struct Core {
  // Only a reference is kept, so the TempDir must outlive the Core. The tests ensure this by
  // declaring dir first.
  TempDir& dir;
  std::unique_ptr<Child> process;

  Core(TempDir& d, const std::string& file, const Json& doc, uint16_t port) : dir(d) {
    // The new id in the name keeps documents apart when several cores share one directory, as the
    // chained pair does.
    std::string path = dir.write("core-" + newID() + ".json", doc.dump());
    std::string exe = linkCore(dir, file);
    // The two engines take the document through different options, and the file name decides which
    // one is used.
    std::vector<std::string> args = file == "xray" ? std::vector<std::string>{"run", "-config", path}
                                                   : std::vector<std::string>{"run", "-c", path};
    // Both output streams are merged so that the exception below can show whatever the core
    // printed, on either stream.
    process = std::make_unique<Child>(exe, args, std::vector<std::string>{}, Child::Streams::Merged);
    // Waits for the one port passed in. A constructor cannot use the ASSERT macros, so a failed
    // start is thrown, which GoogleTest reports as a failure of the running test.
    if (!waitForPort(port, *process)) throw std::runtime_error("core did not start: " + process->out());
  }
};

// Compares only the end of the response, so status line and headers do not matter: with 150 bytes
// received and a body of 30, the comparison starts at byte 120. The size check comes first because
// the unsigned subtraction would wrap around on a shorter response.
bool reached(const Exchange& x, const std::string& path) {
  const std::string body = OriginServer::bodyFor(path);
  return x.response.size() >= body.size() &&
         x.response.compare(x.response.size() - body.size(), body.size(), body) == 0;
}

// A one-inbound document of either dialect whose inbound "in-a" sends
// everything direct.
Json directDocument(const std::string& file, uint16_t port, uint16_t statsPort = 0,
                    const std::string& secret = "") {
  // The xray document has no use for the secret; only the sing-box statistics endpoint is given
  // one.
  if (file == "xray")
    return xrayDocument(Json::array({xrayInbound("in-a", port)}), Json::array(),
                        Json::array({xrayRule("in-a", "direct")}), statsPort);
  return singDocument(Json::array({singInbound("in-a", port)}), Json::array(),
                      Json::array({singRule("in-a", {{"action", "route"}, {"outbound", "direct"}})}),
                      statsPort, secret);
}

// ------------------------------------------------------------------ clients

TEST(TestcoreProxy, ClientsReachTheOriginThroughEitherDialect) {
  OriginServer origin;
  TempDir dir;
  for (const std::string file : {"xray", "sing-box"}) {
    uint16_t port = freePort();
    // Constructed inside the loop, so the core of one dialect is gone before the next one is
    // started.
    Core core(dir, file, directDocument(file, port), port);
    struct Case {
      const char* name;
      std::function<Exchange(const std::string& path)> exchange;
    };
    const uint16_t o = origin.port();
    // All four clients connect to the same port, so the single inbound has to tell HTTP and SOCKS5
    // apart by itself. The lambdas hold references to port and o, which live as long as this
    // array.
    const Case cases[] = {
        {"http_absolute_uri", [&](const std::string& p) { return httpForward(port, "127.0.0.1", o, p); }},
        {"http_connect", [&](const std::string& p) { return httpConnect(port, "127.0.0.1", o, p); }},
        {"socks5_ipv4", [&](const std::string& p) { return socks5(port, "127.0.0.1", o, p); }},
        {"socks5_domain", [&](const std::string& p) { return socks5(port, "localhost", o, p); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(file + " " + c.name);
      // The origin answers with the target it saw: an absolute URI must
      // arrive rewritten to its path.
      std::string path = std::string("/") + c.name + "?q=1";
      Exchange x = c.exchange(path);
      EXPECT_TRUE(x.handshakeOk) << x.handshake;
      EXPECT_TRUE(reached(x, path)) << x.response;
    }
  }
}

TEST(TestcoreProxy, UnreachableDestinationIsReported) {
  OriginServer origin;
  TempDir dir;
  uint16_t port = freePort();
  Core core(dir, "xray", directDocument("xray", port), port);
  uint16_t closed = freePort();  // nothing listens there
  Exchange viaConnect = httpConnect(port, "127.0.0.1", closed, "/");
  EXPECT_FALSE(viaConnect.handshakeOk);
  // For HTTP the failure arrives as a status line in place of the tunnel confirmation.
  EXPECT_EQ(viaConnect.handshake.rfind("HTTP/1.1 502", 0), 0u) << viaConnect.handshake;
  Exchange viaSocks = socks5(port, "127.0.0.1", closed, "/");
  EXPECT_FALSE(viaSocks.handshakeOk);
  // The next line reads the fourth byte, so a shorter handshake has to end the test here.
  ASSERT_GE(viaSocks.handshake.size(), 4u);
  // The handshake text holds everything the server sent: two bytes choosing the method, then the
  // version and the reply code. Index 3 is therefore the reply code, and 5 is the SOCKS5 code for
  // a refused connection.
  EXPECT_EQ(viaSocks.handshake[3], 5) << "connection refused reply";
}

// ------------------------------------------------------------------ routing

struct RouteCase {
  const char* name;
  const char* file;
  // A function and not a finished document, because the port is picked only when the case runs.
  std::function<Json(uint16_t port)> document;
  std::string host;                // destination as the client names it
  bool publicDestination = false;  // a documentation address instead of the origin
  bool expectReached = false;
};

Json xrayWith(uint16_t port, const Json& rules, const std::string& strategy = "IPOnDemand",
              const Json& extraOutbounds = Json::array()) {
  // No client connects to the second inbound, in-z. A rule that names it leaves connections on
  // in-a without a match, which is what the two default outbound cases need.
  return xrayDocument(Json::array({xrayInbound("in-a", port), xrayInbound("in-z", freePort())}),
                      extraOutbounds, rules, 0, strategy);
}

Json singWith(uint16_t port, const Json& rules, const Json& extraOutbounds = Json::array()) {
  return singDocument(Json::array({singInbound("in-a", port)}), extraOutbounds, rules);
}

// The tag has to equal the outbound named in the rule of the case that uses this node. The core
// accepts the document, and the connection fails only once traffic is sent this way.
Json vlessNode() {
  return Json::parse(
      R"({"tag":"node-a","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":9,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},"streamSettings":{"network":"raw"}})");
}

TEST(TestcoreRouting, RulesDecideEachConnection) {
  const Json privateThenBlock =
      Json::array({xrayRule("in-a", "direct", {{"ip", {"geoip:private"}}}), xrayRule("in-a", "block")});
  // The resolve rule must come first. Without it a host name has no address for ip_is_private to
  // test, as sing_domain_unresolved_without_resolve shows with the second rule alone.
  const Json singPrivate = Json::array({singRule("in-a", {{"action", "resolve"}, {"server", "local"}}),
                                        singRule("in-a", {{"ip_is_private", true}, {"outbound", "direct"}})});
  const RouteCase cases[] = {
      {"xray_catch_all_block", "xray",
       [](uint16_t p) { return xrayWith(p, Json::array({xrayRule("in-a", "block")})); }, "127.0.0.1", false,
       false},
      {"xray_private_address_direct", "xray", [&](uint16_t p) { return xrayWith(p, privateThenBlock); },
       "127.0.0.1", false, true},
      {"xray_public_address_not_private", "xray", [&](uint16_t p) { return xrayWith(p, privateThenBlock); },
       "203.0.113.9", true, false},
      {"xray_domain_resolved_on_demand", "xray", [&](uint16_t p) { return xrayWith(p, privateThenBlock); },
       "localhost", false, true},
      {"xray_domain_as_is_not_resolved", "xray",
       [&](uint16_t p) { return xrayWith(p, privateThenBlock, "AsIs"); }, "localhost", false, false},
      {"xray_site_category_without_data", "xray",
       [](uint16_t p) {
         // Without data for the category the first rule matches nothing. The document still loads,
         // and the block rule decides.
         return xrayWith(p,
                         Json::array({xrayRule("in-a", "direct", {{"domain", {"geosite:private"}}}),
                                      xrayRule("in-a", "block")}),
                         "AsIs");
       },
       "localhost", false, false},
      {"xray_address_category_without_data", "xray",
       [](uint16_t p) {
         return xrayWith(
             p, Json::array({xrayRule("in-a", "direct", {{"ip", {"geoip:cn"}}}), xrayRule("in-a", "block")}));
       },
       "127.0.0.1", false, false},
      {"xray_domain_suffix", "xray",
       [](uint16_t p) {
         // The rule looks at the name itself, so it matches even though AsIs leaves localhost
         // unresolved.
         return xrayWith(p,
                         Json::array({xrayRule("in-a", "direct", {{"domain", {"domain:localhost"}}}),
                                      xrayRule("in-a", "block")}),
                         "AsIs");
       },
       "localhost", false, true},
      {"xray_cidr", "xray",
       [](uint16_t p) {
         return xrayWith(p, Json::array({xrayRule("in-a", "direct", {{"ip", {"127.0.0.0/8"}}}),
                                         xrayRule("in-a", "block")}));
       },
       "127.0.0.1", false, true},
      {"xray_default_is_first_outbound", "xray",
       [](uint16_t p) { return xrayWith(p, Json::array({xrayRule("in-z", "direct")})); }, "127.0.0.1", false,
       false},
      {"xray_default_first_outbound_direct", "xray",
       [](uint16_t p) {
         // The rule covers in-z only, so a connection on in-a takes the first outbound. The case
         // before this one fails with the order as built; putting "direct" in front must turn the
         // result around.
         Json doc = xrayWith(p, Json::array({xrayRule("in-z", "block")}));
         std::swap(doc["outbounds"][0], doc["outbounds"][1]);  // "direct" first
         return doc;
       },
       "127.0.0.1", false, true},
      {"xray_node_protocol_fails_at_connect", "xray",
       [](uint16_t p) {
         return xrayWith(p, Json::array({xrayRule("in-a", "node-a")}), "AsIs", Json::array({vlessNode()}));
       },
       "127.0.0.1", false, false},
      {"sing_private_after_resolve", "sing-box", [&](uint16_t p) { return singWith(p, singPrivate); },
       "localhost", false, true},
      {"sing_private_address", "sing-box", [&](uint16_t p) { return singWith(p, singPrivate); }, "127.0.0.1",
       false, true},
      {"sing_public_address_rejected", "sing-box", [&](uint16_t p) { return singWith(p, singPrivate); },
       "203.0.113.9", true, false},
      {"sing_domain_unresolved_without_resolve", "sing-box",
       [](uint16_t p) {
         // The same private address rule as in singPrivate, but with no resolve step before it, so
         // localhost stays a name and does not match.
         return singWith(p,
                         Json::array({singRule("in-a", {{"ip_is_private", true}, {"outbound", "direct"}})}));
       },
       "localhost", false, false},
      {"sing_rule_set_without_data", "sing-box",
       [](uint16_t p) {
         // The rule refers to its set by tag, so the document has to declare that tag as well. The
         // declared path does not exist: the core must start all the same and treat the rule as
         // one that does not match.
         Json doc = singWith(
             p, Json::array({singRule("in-a", {{"rule_set", {"geosite-private"}}, {"outbound", "direct"}})}));
         doc["route"]["rule_set"] = Json::array({{{"type", "local"},
                                                  {"tag", "geosite-private"},
                                                  {"format", "binary"},
                                                  {"path", "/nonexistent.srs"}}});
         return doc;
       },
       "localhost", false, false},
      {"sing_domain_suffix", "sing-box",
       [](uint16_t p) {
         // Like the Xray suffix case, this is decided by the name, so no resolve rule is needed.
         return singWith(
             p, Json::array({singRule("in-a", {{"domain_suffix", {"localhost"}}, {"outbound", "direct"}})}));
       },
       "localhost", false, true},
      {"sing_block_outbound", "sing-box",
       [](uint16_t p) {
         // The rule routes to a tag, so an outbound named block is added here. The Xray cases use
         // that tag without adding one.
         return singWith(p, Json::array({singRule("in-a", {{"outbound", "block"}})}),
                         Json::array({{{"tag", "block"}, {"type", "block"}}}));
       },
       "127.0.0.1", false, false},
      {"sing_unknown_node_fails_at_connect", "sing-box",
       [](uint16_t p) {
         return singWith(
             p, Json::array({singRule("in-a", {{"outbound", "node-h"}})}),
             Json::parse(R"([{"tag":"node-h","type":"hysteria2","server":"127.0.0.1","server_port":9,
                           "password":"pw","tls":{"enabled":true,"server_name":"x"}}])"));
       },
       "127.0.0.1", false, false},
  };
  OriginServer origin;
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = freePort();
    Core core(dir, c.file, c.document(port), port);
    // A public destination is never expected to be reached in these cases, so nothing has to
    // answer at that address.
    uint16_t destPort = c.publicDestination ? 80 : origin.port();
    Exchange x = socks5(port, c.host, destPort, "/route");
    if (c.expectReached) {
      EXPECT_TRUE(x.handshakeOk);
      EXPECT_TRUE(reached(x, "/route")) << x.response;
    } else {
      // Blocked, rejected or failing at connect: closed without a reply.
      EXPECT_FALSE(x.handshakeOk);
      // The length is given because the second byte is zero and would otherwise end the string
      // after one character. These two bytes only choose the method; with no further bytes, the
      // connection was closed before any reply to the connect request.
      EXPECT_EQ(x.handshake, std::string("\x05\x00", 2));
      EXPECT_TRUE(x.response.empty());
      // The same destination is tried over HTTP, where the close must come without even a status
      // line. This differs from an unreachable port behind a direct outbound, which is answered
      // with 502.
      Exchange h = httpConnect(port, c.host, destPort, "/route");
      EXPECT_FALSE(h.handshakeOk);
      EXPECT_TRUE(h.handshake.empty()) << h.handshake;
    }
  }
}

// ------------------------------------------------------------------ chaining

struct Traffic {
  uint64_t up = 0;
  uint64_t down = 0;
};

// Bytes the core counted: Xray for the inbound tag, sing-box in total.
Traffic counted(const std::string& file, uint16_t statsPort, const std::string& tag,
                const std::string& secret) {
  // The tag matters only for xray and the secret only for sing-box, so callers can pass both for
  // either dialect.
  if (file == "xray") {
    test::HttpReply a = test::httpRequest(statsPort, "GET", "/debug/vars");
    // The function returns a value, so the fatal ASSERT macros cannot be used here. After a bad
    // status it goes on, and at() throws if a member is missing instead of giving a false zero.
    EXPECT_EQ(a.status, 200) << a.body;
    Json doc = Json::parse(a.body);
    const Json& in = doc.at("stats").at("inbound").at(tag);
    return {in.at("uplink").get<uint64_t>(), in.at("downlink").get<uint64_t>()};
  }
  test::HttpReply a =
      test::httpRequest(statsPort, "GET", "/connections", {{"Authorization", "Bearer " + secret}});
  EXPECT_EQ(a.status, 200) << a.body;
  Json doc = Json::parse(a.body);
  // These totals cover the whole core, so they can be compared with one exchange only as a
  // difference between two readings or when nothing else went through.
  return {doc.at("uploadTotal").get<uint64_t>(), doc.at("downloadTotal").get<uint64_t>()};
}

// The document is taken by value, so the caller's copy stays without accounts.
Json withAccounts(const std::string& file, Json doc, const std::string& user, const std::string& pass) {
  if (file == "xray") {
    // Replaces the whole settings object of the first inbound, so anything needed there besides
    // the accounts, such as udp, has to be listed again.
    doc[Json::json_pointer("/inbounds/0/settings")] = {
        {"auth", "password"}, {"udp", true}, {"accounts", Json::array({{{"user", user}, {"pass", pass}}})}};
  } else {
    // Written as an explicit array because the JSON library guesses from nested braces whether an
    // object or an array is meant.
    doc[Json::json_pointer("/inbounds/0/users")] = Json::array({{{"username", user}, {"password", pass}}});
  }
  return doc;
}

// The node outbound a document of that dialect carries for a SOCKS or HTTP
// upstream, as the program builds it.
Json nodeOutbound(const std::string& file, const std::string& protocol, uint16_t upstream,
                  const std::optional<std::pair<std::string, std::string>>& creds) {
  // Xray nests the server in a list under settings and puts credentials in a users list inside it,
  // while sing-box keeps everything at the top level. Without credentials those members are left
  // out, not written as empty strings.
  if (file == "xray") {
    Json server = {{"address", "127.0.0.1"}, {"port", upstream}};
    if (creds) server["users"] = Json::array({{{"user", creds->first}, {"pass", creds->second}}});
    return {{"tag", "node-up"},
            {"protocol", protocol},
            {"settings", {{"servers", Json::array({server})}}},
            {"streamSettings", {{"network", "raw"}}}};
  }
  Json out = {{"tag", "node-up"}, {"type", protocol}, {"server", "127.0.0.1"}, {"server_port", upstream}};
  if (creds) {
    out["username"] = creds->first;
    out["password"] = creds->second;
  }
  return out;
}

TEST(TestcoreChain, NodeOutboundChainsThroughTheUpstreamCore) {
  struct Case {
    const char* name;
    const char* front;                                         // dialect of core A (the client's)
    const char* protocol;                                      // A's node outbound
    const char* back;                                          // dialect of core B (the upstream)
    bool upstreamAuth;                                         // B demands user "u" / password "p w"
    std::optional<std::pair<std::string, std::string>> creds;  // A's outbound credentials
    bool expectReached;
  };
  using Creds = std::pair<std::string, std::string>;
  // The first four cases pair each protocol with each front dialect without a login, and the next
  // four repeat that with valid credentials. The last three must fail: two with a wrong password,
  // one with none. The valid password contains a space, which has to arrive unchanged.
  const Case cases[] = {
      {"xray_socks_to_sing", "xray", "socks", "sing-box", false, std::nullopt, true},
      {"xray_http_to_sing", "xray", "http", "sing-box", false, std::nullopt, true},
      {"sing_socks_to_xray", "sing-box", "socks", "xray", false, std::nullopt, true},
      {"sing_http_to_xray", "sing-box", "http", "xray", false, std::nullopt, true},
      {"xray_socks_with_credentials", "xray", "socks", "xray", true, Creds{"u", "p w"}, true},
      {"xray_http_with_credentials", "xray", "http", "sing-box", true, Creds{"u", "p w"}, true},
      {"sing_socks_with_credentials", "sing-box", "socks", "sing-box", true, Creds{"u", "p w"}, true},
      {"sing_http_with_credentials", "sing-box", "http", "xray", true, Creds{"u", "p w"}, true},
      {"socks_wrong_password", "xray", "socks", "xray", true, Creds{"u", "wrong"}, false},
      {"http_wrong_password", "sing-box", "http", "sing-box", true, Creds{"u", "wrong"}, false},
      {"socks_missing_credentials", "xray", "socks", "sing-box", true, std::nullopt, false},
  };
  OriginServer origin;
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t backPort = freePort();
    uint16_t backStats = freePort();
    Json backDoc = directDocument(c.back, backPort, backStats, "secret");
    if (c.upstreamAuth) backDoc = withAccounts(c.back, backDoc, "u", "p w");
    // Started before the front core, so the upstream already accepts when the client's request is
    // passed on.
    Core back(dir, c.back, backDoc, backPort);

    uint16_t frontPort = freePort();
    Json node = nodeOutbound(c.front, c.protocol, backPort, c.creds);
    // The front document has one rule, which sends everything from in-a to node-up. Its tag must
    // equal the one nodeOutbound() writes.
    Json frontDoc = std::string(c.front) == "xray"
                        ? xrayDocument(Json::array({xrayInbound("in-a", frontPort)}), Json::array({node}),
                                       Json::array({xrayRule("in-a", "node-up")}))
                        : singDocument(Json::array({singInbound("in-a", frontPort)}), Json::array({node}),
                                       Json::array({singRule("in-a", {{"outbound", "node-up"}})}));
    Core front(dir, c.front, frontDoc, frontPort);

    // Read right before and after the exchange, so the differences below belong to this one
    // request and not to anything counted while the core started.
    Traffic before = counted(c.back, backStats, "in-a", "secret");
    // The request enters core A at in-a, leaves through node-up, enters core B at its own in-a and
    // goes direct to the origin.
    Exchange x = httpConnect(frontPort, "127.0.0.1", origin.port(), "/chained");
    Traffic after = counted(c.back, backStats, "in-a", "secret");
    if (c.expectReached) {
      EXPECT_TRUE(x.handshakeOk) << x.handshake;
      EXPECT_TRUE(reached(x, "/chained")) << x.response;
      // The upstream core carried exactly the tunnelled bytes.
      EXPECT_EQ(after.up - before.up, x.sentBytes);
      // Only response bytes that arrive through the tunnel count; the answer to CONNECT is kept
      // separately in handshake.
      EXPECT_EQ(after.down - before.down, x.response.size());
    } else {
      EXPECT_FALSE(x.handshakeOk);
      // The client gave core A no wrong login, so it gets a 502 for the failed upstream connection
      // and not the 407 with which an inbound refuses its own client.
      EXPECT_EQ(x.handshake.rfind("HTTP/1.1 502", 0), 0u) << x.handshake;
      // A refused login must not add to the uplink counter of core B.
      EXPECT_EQ(after.up, before.up);
    }
  }
}

TEST(TestcoreChain, InboundCredentialsAreEnforcedForClients) {
  OriginServer origin;
  TempDir dir;
  for (const std::string file : {"xray", "sing-box"}) {
    SCOPED_TRACE(file);
    uint16_t port = freePort();
    // One account guards the inbound for both protocols, so the SOCKS and HTTP clients below are
    // checked against the same user and password.
    Core core(dir, file, withAccounts(file, directDocument(file, port), "u", "p"), port);
    EXPECT_TRUE(reached(socks5(port, "127.0.0.1", origin.port(), "/a", std::make_pair("u", "p")), "/a"));
    Exchange bad = socks5(port, "127.0.0.1", origin.port(), "/a", std::make_pair("u", "x"));
    EXPECT_FALSE(bad.handshakeOk);
    // The first two bytes choose login by user name and password; the next two are the login
    // reply, its version and a status that is not zero, meaning refused.
    EXPECT_EQ(bad.handshake, std::string("\x05\x02\x01\x01", 4));
    Exchange noAuth = socks5(port, "127.0.0.1", origin.port(), "/a");
    // The client offers no login, so the server answers 0xFF, the SOCKS5 code for no acceptable
    // method, and a connect request never gets its turn.
    EXPECT_EQ(noAuth.handshake, std::string("\x05\xFF", 2));
    // The header has to carry the same account the document was given above, so the two must be
    // changed together.
    EXPECT_TRUE(httpConnect(port, "127.0.0.1", origin.port(), "/b", "Proxy-Authorization: Basic dTpw\r\n")
                    .handshakeOk);
    Exchange missing = httpConnect(port, "127.0.0.1", origin.port(), "/b");
    EXPECT_EQ(missing.handshake.rfind("HTTP/1.1 407", 0), 0u) << missing.handshake;
  }
}

// ------------------------------------------------------------------ statistics

TEST(TestcoreStats, XrayCountsBytesPerInbound) {
  OriginServer origin;
  TempDir dir;
  uint16_t a = freePort(), b = freePort(), stats = freePort();
  Json doc = xrayDocument(Json::array({xrayInbound("in-a", a), xrayInbound("in-b", b)}), Json::array(),
                          Json::array({xrayRule("in-a", "direct"), xrayRule("in-b", "direct")}), stats);
  Core core(dir, "xray", doc, a);

  test::HttpReply first = test::httpRequest(stats, "GET", "/debug/vars");
  ASSERT_EQ(first.status, 200);
  Json start = Json::parse(first.body);
  // Every inbound is listed from the start, at zero.
  EXPECT_EQ(start.at("stats").at("inbound"),
            Json::parse(R"({"in-a":{"downlink":0,"uplink":0},"in-b":{"downlink":0,"uplink":0}})"));

  // One exchange goes through in-a and two through in-b, so bytes booked on the wrong inbound
  // would upset the sums below.
  Exchange viaA = httpConnect(a, "127.0.0.1", origin.port(), "/count-a");
  ASSERT_TRUE(reached(viaA, "/count-a"));
  Exchange viaB1 = socks5(b, "127.0.0.1", origin.port(), "/count-b");
  Exchange viaB2 = httpForward(b, "127.0.0.1", origin.port(), "/count-b-forward");
  ASSERT_TRUE(reached(viaB1, "/count-b"));
  ASSERT_TRUE(reached(viaB2, "/count-b-forward"));

  Json now = Json::parse(test::httpRequest(stats, "GET", "/debug/vars").body).at("stats").at("inbound");
  EXPECT_EQ(now.at("in-a").at("uplink").get<uint64_t>(), viaA.sentBytes);
  EXPECT_EQ(now.at("in-a").at("downlink").get<uint64_t>(), viaA.response.size());
  // The forwarded request is rewritten (origin-form target, Connection:
  // close), so only its answer is known exactly here.
  EXPECT_GT(now.at("in-b").at("uplink").get<uint64_t>(), viaB1.sentBytes);
  // Both answers reach the client unchanged, so the downlink of in-b is the exact sum of the two
  // responses, whichever protocol fetched them.
  EXPECT_EQ(now.at("in-b").at("downlink").get<uint64_t>(), viaB1.response.size() + viaB2.response.size());
  EXPECT_EQ(test::httpRequest(stats, "GET", "/other").status, 404);
}

TEST(TestcoreStats, XrayKeepsNoCountersWithoutStatsSwitchedOn) {
  TempDir dir;
  uint16_t a = freePort(), stats = freePort();
  Json doc = xrayDocument(Json::array({xrayInbound("in-a", a)}), Json::array(),
                          Json::array({xrayRule("in-a", "direct")}), stats);
  // The statistics endpoint stays configured and goes on answering. Without the policy section the
  // inbound member is still present, but it is an empty object and not a list of zeros.
  doc.erase("policy");
  Core core(dir, "xray", doc, a);
  Json vars = Json::parse(test::httpRequest(stats, "GET", "/debug/vars").body);
  EXPECT_EQ(vars.at("stats").at("inbound"), Json::object());
}

TEST(TestcoreStats, SingBoxCountsTotalsBehindTheSecret) {
  OriginServer origin;
  TempDir dir;
  uint16_t port = freePort(), api = freePort();
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef";
  Core core(dir, "sing-box", directDocument("sing-box", port, api, secret), port);

  struct AuthCase {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The third case sends the right secret under the wrong scheme, so it fails only if the scheme
  // is checked as well as the value.
  const AuthCase auth[] = {
      {"none", {}, 401},
      {"wrong_secret", {{"Authorization", "Bearer nope"}}, 401},
      {"not_bearer", {{"Authorization", "Basic " + secret}}, 401},
      {"right_secret", {{"Authorization", "Bearer " + secret}}, 200},
  };
  for (const auto& c : auth) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::httpRequest(api, "GET", "/connections", c.headers).status, c.status);
  }

  // The tag is empty because sing-box counts in total. Four statistics requests have already been
  // made, and the zeros show that they are not counted as proxied traffic.
  Traffic before = counted("sing-box", api, "", secret);
  EXPECT_EQ(before.up, 0u);
  EXPECT_EQ(before.down, 0u);
  // CONNECT and SOCKS5 pass the request through unchanged, so sentBytes is exact for both. A
  // forwarded request would be rewritten on the way and could not be compared like this.
  Exchange x1 = httpConnect(port, "127.0.0.1", origin.port(), "/one");
  Exchange x2 = socks5(port, "localhost", origin.port(), "/two");
  ASSERT_TRUE(reached(x1, "/one"));
  ASSERT_TRUE(reached(x2, "/two"));
  Traffic after = counted("sing-box", api, "", secret);
  // The totals add up both exchanges, although one came in over HTTP and the other over SOCKS5
  // with a host name.
  EXPECT_EQ(after.up, x1.sentBytes + x2.sentBytes);
  EXPECT_EQ(after.down, x1.response.size() + x2.response.size());
}

}  // namespace
}  // namespace nodeharbor::testcore_test
