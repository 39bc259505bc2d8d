#include "http/beast_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nodeharbor {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

BeastRequest message(bhttp::verb verb, const std::string& target, const Headers& headers = {},
                     std::string body = {}) {
  BeastRequest msg(verb, target, 11);
  for (const auto& [name, value] : headers) msg.insert(name, value);
  msg.body() = std::move(body);
  return msg;
}

struct TargetCase {
  const char* name;
  const char* target;
  std::optional<std::string> path;  // nothing: not served (400)
  const char* rawQuery;
};

TEST(ToHttpRequest, TargetsSplitAndDecode) {
  const TargetCase cases[] = {
      {"plain", "/api/state", "/api/state", ""},
      {"query", "/a/b?x=1&y=%20", "/a/b", "x=1&y=%20"},
      {"empty_query", "/p?", "/p", ""},
      {"percent_decoded", "/a%20b%2Fc%41", "/a b/cA", ""},
      {"question_mark_escaped", "/a%3Fb?c", "/a?b", "c"},
      {"absolute_form", "http://host:8080/p%41?q=1", "/pA", "q=1"},
      {"absolute_form_https", "https://host/x/y", "/x/y", ""},
      {"absolute_form_without_path", "http://host?q", "/", "q"},
      {"broken_escape_short", "/a%2", std::nullopt, ""},
      {"broken_escape_not_hex", "/a%zz", std::nullopt, ""},
      {"absolute_form_broken_escape", "http://host/%g0", std::nullopt, ""},
      {"asterisk", "*", std::nullopt, ""},
      {"relative", "api/state", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = toHttpRequest(message(bhttp::verb::get, c.target), std::nullopt);
    ASSERT_EQ(req.has_value(), c.path.has_value());
    if (!req) continue;
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(req->path, *c.path);
    EXPECT_EQ(req->rawQuery, c.rawQuery);
  }
}

TEST(ToHttpRequest, HeadersWithRepeatsAndBody) {
  auto req =
      toHttpRequest(message(bhttp::verb::post, "/p",
                            {{"Host", "h"}, {"X-Tag", "one"}, {"Cookie", "a=1"}, {"x-tag", "two"}}, "abc"),
                    std::nullopt);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  // Beast files a repeated name right after its earlier values; their own
  // order is kept.
  const Headers want = {{"Host", "h"}, {"X-Tag", "one"}, {"x-tag", "two"}, {"Cookie", "a=1"}};
  EXPECT_EQ(req->headers, want);
  EXPECT_EQ(req->header("X-TAG"), "one");
  EXPECT_EQ(req->body, "abc");
  EXPECT_EQ(req->remoteAddr, "");
  EXPECT_EQ(req->remotePort, 0);
}

TEST(ToHttpRequest, PeerAddress) {
  struct Case {
    const char* name;
    const char* address;
    unsigned short port;
    const char* want;
  };
  const Case cases[] = {
      {"ipv4", "127.0.0.1", 40000, "127.0.0.1"},
      {"ipv4_mapped_ipv6", "::ffff:192.168.1.7", 1, "192.168.1.7"},
      {"ipv6", "::1", 65535, "::1"},
      {"ipv6_global", "2001:db8::5", 8080, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tcp::endpoint peer(asio::ip::make_address(c.address), c.port);
    auto req = toHttpRequest(message(bhttp::verb::get, "/"), peer);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->remoteAddr, c.want);
    EXPECT_EQ(req->remotePort, c.port);
  }
}

std::string field(const BeastResponse& msg, bhttp::field name) {
  auto it = msg.find(name);
  return it == msg.end() ? "<none>" : std::string(it->value());
}

struct ResponseCase {
  const char* name;
  int status;
  Headers headers;
  std::string body;
  bool head;
  // What is sent.
  const char* contentType;
  const char* contentLength;
  std::string sentBody;
};

TEST(ToBeastResponse, BodiesLengthsAndTypes) {
  const ResponseCase cases[] = {
      {"text_gets_plain_type", 200, {}, "hi", false, "text/plain; charset=utf-8", "2", "hi"},
      {"own_type_kept",
       200,
       {{"Content-Type", "application/json"}},
       "{}",
       false,
       "application/json",
       "2",
       "{}"},
      {"empty_body_no_type", 404, {}, "", false, "<none>", "0", ""},
      {"head_length_without_body",
       200,
       {{"Content-Type", "text/html"}},
       "<p>hello</p>",
       true,
       "text/html",
       "12",
       ""},
      {"head_own_length_kept", 200, {{"Content-Length", "99"}}, "abc", true, "<none>", "99", ""},
      {"no_content", 204, {}, "ignored", false, "<none>", "<none>", ""},
      {"not_modified_head", 304, {}, "ignored", true, "<none>", "<none>", ""},
      {"informational", 101, {}, "", false, "<none>", "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res;
    res.status = c.status;
    res.headers = c.headers;
    res.body = c.body;
    const BeastResponse out = toBeastResponse(std::move(res), c.head, true, "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(out.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(out.version(), 11u);
    EXPECT_EQ(field(out, bhttp::field::content_type), c.contentType);
    EXPECT_EQ(field(out, bhttp::field::content_length), c.contentLength);
    EXPECT_EQ(out.body(), c.sentBody);
    EXPECT_EQ(field(out, bhttp::field::date), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
}

TEST(ToBeastResponse, HeadersDateAndConnection) {
  HttpResponse res;
  res.headers = {{"Set-Cookie", "a=1"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Set-Cookie", "b=2"}};
  res.body = "x";
  const BeastResponse closing =
      toBeastResponse(std::move(res), false, false, "Tue, 14 Nov 2023 22:13:20 GMT");
  Headers sent;
  for (const auto& f : closing) sent.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const Headers want = {{"Set-Cookie", "a=1"},
                        {"Set-Cookie", "b=2"},
                        {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                        {"Content-Type", "text/plain; charset=utf-8"},
                        {"Content-Length", "1"},
                        {"Connection", "close"}};
  EXPECT_EQ(sent, want);
  EXPECT_FALSE(closing.keep_alive());

  const BeastResponse open = toBeastResponse(HttpResponse{}, false, true, "d");
  EXPECT_TRUE(open.keep_alive());
  EXPECT_EQ(field(open, bhttp::field::connection), "<none>");
}

TEST(HttpDate, FixedFormatInUTC) {
  EXPECT_EQ(httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace nodeharbor
