// The statistics client and the decoding of the cores' statistics documents.
#include "traffic/metrics.h"

#include <gtest/gtest.h>

#include "local_http.h"
#include "ports.h"
#include "status.h"

namespace nodeharbor {
namespace {

using traffic_detail::decodeMetrics;
using traffic_detail::SingBoxTotals;
using traffic_detail::XrayVars;

// Field names match in any letter case while inbound tags must match exactly. A bad value makes
// the decoder return an error, but it still fills in the rest: with uplink "x" and downlink 3,
// in-a ends as 0 and 3, and in-b is read after it. Null or missing parts count as empty and are no
// error.
TEST(MetricsDecode, XrayInboundCountersWhateverTheLetterCase) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::map<std::string, std::pair<uint64_t, uint64_t>> want;
  };
  const Case cases[] = {
      {"as_xray_writes_it",
       R"({"cmdline":["xray"],"stats":{"inbound":{"in-a":{"uplink":5,"downlink":7},"api":{"uplink":1,"downlink":1}},
           "outbound":{"direct":{"uplink":9}}},"memstats":{"Alloc":1}})",
       true,
       {{"in-a", {5, 7}}, {"api", {1, 1}}}},
      {"other_letter_case",
       R"({"Stats":{"INBOUND":{"in-a":{"UpLink":5,"DOWNLINK":7}}}})",
       true,
       {{"in-a", {5, 7}}}},
      // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
      {"non_ascii_folds",
       "{\"\xC5\xBFtats\":{\"inbound\":{\"in-a\":{\"uplin\xE2\x84\xAA\":3}}}}",
       true,
       {{"in-a", {3, 0}}}},
      {"tags_are_exact", R"({"stats":{"inbound":{"IN-A":{"uplink":1}}}})", true, {{"IN-A", {1, 0}}}},
      {"null_parts", R"({"stats":{"inbound":null}})", true, {}},
      {"null_document", "null", true, {}},
      {"one_bad_value_keeps_the_rest",
       R"({"stats":{"inbound":{"in-a":{"uplink":"x","downlink":3},"in-b":{"uplink":4,"downlink":-1}}}})",
       false,
       {{"in-a", {0, 3}}, {"in-b", {4, 0}}}},
      {"tag_value_not_an_object",
       R"({"stats":{"inbound":{"in-a":5,"in-b":{"uplink":2}}}})",
       false,
       {{"in-a", {0, 0}}, {"in-b", {2, 0}}}},
      {"document_not_an_object", "[1]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XrayVars vars;
    // The result and the contents of vars are checked separately, because a failed decode can
    // still have delivered counters.
    auto r = decodeMetrics(Json::parse(c.json), vars);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    // Copied into plain pairs so that the whole map can be compared at once, which also catches a
    // tag too many or too few.
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    for (const auto& [tag, v] : vars.inbound) got[tag] = {v.uplink, v.downlink};
    EXPECT_EQ(got, c.want);
  }
}

TEST(MetricsDecode, SingBoxTotals) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    uint64_t up, down;
  };
  // The totals are unsigned 64-bit numbers. 18446744073709551615 is the largest that fits; one
  // more is an error that leaves uploadTotal at 0, while downloadTotal is still read as 2. A
  // missing total is 0 without an error.
  const Case cases[] = {
      {"clash_answer", R"({"downloadTotal":20,"uploadTotal":10,"connections":[{"id":"x"}],"memory":0})", true,
       10, 20},
      {"any_case", R"({"UPLOADTOTAL":1,"downloadtotal":2})", true, 1, 2},
      {"largest", R"({"uploadTotal":18446744073709551615})", true, UINT64_MAX, 0},
      {"too_large", R"({"uploadTotal":18446744073709551616,"downloadTotal":2})", false, 0, 2},
      {"negative", R"({"uploadTotal":-3})", false, 0, 0},
      {"missing", R"({"connections":[]})", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingBoxTotals t;
    auto r = decodeMetrics(Json::parse(c.json), t);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(t.uploadTotal, c.up);
    EXPECT_EQ(t.downloadTotal, c.down);
  }
}

TEST(MetricsClient, ReadsOneJsonValueFromA200Answer) {
  // 9 << 20 is 9,437,184 blanks, more than the client reads of an answer. Placed after the value
  // they do no harm, since the value is already complete; placed before it, the value lies out of
  // reach and the call fails.
  const std::string big(9u << 20, ' ');
  test::LocalHttpServer server([&](const test::LocalRequest& a) {
    test::LocalReply r;
    r.status = 200;
    if (a.target == "/trailing") r.body = R"({"uploadTotal":4} and then something else)";
    if (a.target == "/value-then-padding") r.body = R"({"uploadTotal":5})" + big;
    if (a.target == "/value-past-the-limit") r.body = big + R"({"uploadTotal":6})";
    if (a.target == "/broken") r.body = R"({"uploadTotal":)";
    if (a.target == "/missing") r.status = 404;
    if (a.target == "/denied") r.status = 401;
    return r;
  });
  MetricsClient client;
  struct Case {
    const char* path;
    // A question mark stands for an error whose wording isn't checked. The texts for 404 and 401
    // are compared exactly.
    std::string error;  // empty: success
    uint64_t up;
  };
  const Case cases[] = {
      {"/trailing", "", 4}, {"/value-then-padding", "", 5},      {"/value-past-the-limit", "?", 0},
      {"/broken", "?", 0},  {"/missing", "metrics HTTP 404", 0}, {"/denied", "metrics HTTP 401", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SingBoxTotals t;
    auto r = metricsJSON(client, server.url(c.path), "", t);
    if (c.error.empty()) {
      ASSERT_OK(r);
    } else {
      ASSERT_FALSE(r);
      if (c.error != "?") {
        EXPECT_EQ(r.error().message, c.error);
      }
    }
    // Holds for the failures too: when no value could be read, the total stays at its initial 0.
    EXPECT_EQ(t.uploadTotal, c.up);
  }
}

// With an empty secret the header must be absent altogether, not sent with an empty token.
TEST(MetricsClient, SendsTheSecretOnlyWhenThereIsOne) {
  test::LocalHttpServer server([](const test::LocalRequest&) {
    test::LocalReply r;
    r.status = 200;
    r.body = "{}";
    return r;
  });
  MetricsClient client;
  ASSERT_TRUE(client.get(server.url("/connections"), "s3cret"));
  ASSERT_TRUE(client.get(server.url("/debug/vars"), ""));
  // The server keeps the requests in the order they arrived, so index 0 is the call with the
  // secret and index 1 the one without. Header names are looked up in lower case.
  auto asked = server.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].headers["authorization"], "Bearer s3cret");
  EXPECT_EQ(asked[1].headers.count("authorization"), 0u);
  EXPECT_EQ(asked[1].method, "GET");
  // Straight to the endpoint, never through a proxy.
  EXPECT_EQ(asked[1].target, "/debug/vars");
}

TEST(MetricsClient, TransportFailuresAreErrors) {
  MetricsClient client;
  // Holds a port on which connections are refused, so the failure comes before there is any HTTP
  // answer.
  test::HeldPort closed(test::HeldPort::Refusing);
  auto refused = client.get("http://127.0.0.1:" + std::to_string(closed.port()) + "/debug/vars", "");
  ASSERT_FALSE(refused);
  // The "metrics HTTP" text belongs to answers with a bad status code, so a failed connection must
  // be worded differently.
  EXPECT_EQ(refused.error().message.find("metrics HTTP"), std::string::npos);

  // This server accepts the request but doesn't answer it. The call ends through the client's own
  // time limit, so the test takes as long as that limit.
  test::LocalHttpServer silent([](const test::LocalRequest&) {
    test::LocalReply r;
    r.hang = true;
    return r;
  });
  auto stalled = client.get(silent.url("/debug/vars"), "");
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos) << stalled.error().message;
}

}  // namespace
}  // namespace nodeharbor
