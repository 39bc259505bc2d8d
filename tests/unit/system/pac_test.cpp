// PAC rules, the script as a PAC engine runs it (node with the standard
// helper functions), and the /pac/ handler.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "settings/settings.h"
#include "status.h"
#include "system/system.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

// Checks PAC support in three steps that build on each other: pacBypassRules turns the settings
// text into lower-case rules or an error, pacScript puts rules and a port into JavaScript, and pac
// serves that script for a node of the settings. The script is checked as text and also by its
// answers when evaluate runs it in node. The handler tests compare response bodies with pacScript
// output, so they test the choice of node, port and rules, and leave the script's behaviour to the
// tests before them.
const char* const kRuleError = "PAC 规则每行一个域名或 *.example.com，不要填写 URL 或端口";
const char* const kLengthError = "PAC 直连规则最多 16000 个字符";

// Counts pieces, not bytes: "É" takes two bytes in UTF-8, so 126 of them make 252 bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(PacBypassRules, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rules;  // when error is empty
    std::string error;
  };
  const std::string label63 = repeat("a", 63);
  // Three labels of 63 letters, each with its dot, make 192 bytes and the last 61 letters bring it
  // to 253. One more byte is refused, and the two-byte cases (126 * 2 + 1 = 253, 127 * 2 = 254)
  // show that bytes are counted, not letters.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + repeat("b", 61);  // 253 bytes
  // White space and a carriage return are dropped at the ends of a line but refused inside a rule.
  // One bad line refuses the whole text, even after a good one. The length limit counts comments
  // too and is tested before the rules: 4000 times "a:b\n" plus "a" is 16001 bytes of mostly bad
  // rules, yet the length message is the one expected.
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"only comments and blanks", "# a\n\n   \n\t# b\r\n", {}, ""},
      {"comment, mixed case, pattern",
       "# intranet\nIntranet.Example.com\n*.corp.example",
       {"intranet.example.com", "*.corp.example"},
       ""},
      {"CRLF line ends", "a.com\r\nB.com\r\n", {"a.com", "b.com"}, ""},
      {"surrounding Unicode white space",
       "\u3000Example.COM\u00a0\n\u2003*.Foo.org\u0085\n\u200a\u205fx.net\u202f",
       {"example.com", "*.foo.org", "x.net"},
       ""},
      {"hash inside a rule is kept", "a#b.com", {"a#b.com"}, ""},
      {"no de-duplication", "a.com\nA.com", {"a.com", "a.com"}, ""},
      {"wildcards anywhere", "ww?.*.example", {"ww?.*.example"}, ""},
      {"Latin-1 and Latin Extended", "ÄÖÜ.ÀÉÎ.ĀĆĘŁŃŐ.Ǆ", {"äöü.àéî.āćęłńő.ǆ"}, ""},
      {"Greek and Cyrillic", "ΑΒΓΣ.ΕΛ\nПРИМЕР.РФ\nЁЇІЎ", {"αβγσ.ελ", "пример.рф", "ёїіў"}, ""},
      {"full-width letters", "ＥＸＡＭＰＬＥ.com", {"ｅｘａｍｐｌｅ.com"}, ""},
      {"253 bytes", host253, {host253}, ""},
      {"253 bytes of two-byte letters", repeat("É", 126) + "a", {repeat("é", 126) + "a"}, ""},
      {"URL", "a.com\nhttps://example.com/", {}, kRuleError},
      {"port", "example.com:8080", {}, kRuleError},
      {"inner space", "a b.com", {}, kRuleError},
      {"backslash", "a\\b.com", {}, kRuleError},
      {"inner tab", "a\tb.com", {}, kRuleError},
      {"inner carriage return", "a\rb.com", {}, kRuleError},
      {"double quote", "a\"b.com", {}, kRuleError},
      {"single quote", "a'b.com", {}, kRuleError},
      {"254 bytes", host253 + "c", {}, kRuleError},
      {"254 bytes of two-byte letters", repeat("É", 127), {}, kRuleError},
      {"16000 bytes", "#" + repeat("x", 15999), {}, ""},
      {"16001 bytes", "#" + repeat("x", 16000), {}, kLengthError},
      {"16001 bytes with bad rules", repeat("a:b\n", 4000) + "a", {}, kLengthError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pacBypassRules(c.text);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.rules);
    } else {
      // Stops the test if the text was accepted, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(PacScript, HeaderLinesAndLayout) {
  // "<x>" goes straight to pacScript without passing pacBypassRules, to show that the script
  // writer does its own escaping.
  auto script = pacScript(5060, {"intranet.example.com", "*.corp.example", "<x>"});
  const std::string head =
      "// nodeharbor PAC \xE2\x80\x94 fixed node port 5060; no direct fallback on proxy failure.\n"
      "// Mainland routing, if selected, is evaluated by the proxy core.\n"
      "var bypass = [\"intranet.example.com\",\"*.corp.example\",\"\\u003cx\\u003e\"];\n"
      "function FindProxyForURL(url, host) {\n";
  EXPECT_EQ(script.substr(0, head.size()), head);
  EXPECT_TRUE(script.ends_with("\n return \"PROXY 127.0.0.1:5060\";\n}\n")) << script;
  EXPECT_NE(pacScript(1, {}).find("\nvar bypass = [];\n"), std::string::npos);
  // Body lines are indented by one space, the loop bodies by two.
  std::vector<std::string> lines;
  // Splits the text after the head into lines. A last piece without a newline would be left out,
  // but the check of the script's ending already demands one.
  for (size_t start = head.size(), nl; (nl = script.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(script.substr(start, nl - start));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "}");
  bool inLoop = false;
  int loops = 0;
  // Leaves out the last line, the function's closing brace, which has no indent.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GE(lines[i].size(), 2u);
    EXPECT_EQ(lines[i][0], ' ');
    // A loop's closing brace has one space like the lines outside loops, so it is taken before the
    // indent check, which would still expect two here.
    if (lines[i] == " }") {
      inLoop = false;
      continue;
    }
    // Inside a loop the second character must be a space, outside it must not be. The line that
    // opens a loop is checked with the flag still false, because it belongs to the outer level.
    EXPECT_EQ(lines[i][1] == ' ', inLoop);
    if (lines[i].starts_with(" for (") && lines[i].ends_with("{")) {
      inLoop = true;
      ++loops;
    }
  }
  // Without this count, a script whose loops were not recognised could pass with the two-space
  // rule untested.
  EXPECT_EQ(loops, 2);
}

// Answers FindProxyForURL for each host, with the standard definitions of the
// PAC helper functions. modernPlain: a host with a colon is not a plain host
// name (current browsers); otherwise only a dot counts (the original one).
std::vector<std::string> evaluate(const std::string& script, const std::vector<std::string>& hosts,
                                  bool modernPlain) {
  test::TempDir dir("nh-pac");
  // Writing the hosts as JSON gives a JavaScript array literal with quotes and special characters
  // already escaped.
  Json list = hosts;
  // The directive has to come first in the file to take effect; it then covers the PAC script as
  // well, so an assignment to an undeclared variable throws. Backslashes are halved twice, by C++
  // and by the JavaScript string: four here become one in the regular expression, where \. means a
  // real dot.
  std::string js =
      std::string("'use strict';\n") +
      (modernPlain ? "function isPlainHostName(host) { return host.search('(\\\\.)|:') == -1; }\n"
                   : "function isPlainHostName(host) { return host.search('\\\\.') == -1; }\n") +
      R"js(function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function shExpMatch(url, pattern) {
  pattern = pattern.replace(/\./g, '\\.');
  pattern = pattern.replace(/\*/g, '.*');
  pattern = pattern.replace(/\?/g, '.');
  return new RegExp('^' + pattern + '$').test(url);
}
)js" + script +
      "\nconst hosts = " + dumpJSON(list) +
      ";\nprocess.stdout.write(JSON.stringify(hosts.map(function (h) {"
      " return FindProxyForURL('http://' + h + '/', h); })));\n";
  const std::string path = dir.path() + "/run.js";
  // The unnamed stream is closed at the end of this statement, so the whole script is on disk
  // before node starts.
  std::ofstream(path) << js;
  auto node = platform::findExecutable("node");
  // ASSERT macros work only in functions returning void, so each step here records a failure with
  // EXPECT and then returns an empty list, which the callers' checks reject.
  EXPECT_TRUE(node) << "node is needed to run PAC scripts";
  if (!node) return {};
  platform::Launcher launcher;
  platform::StartOptions options;
  options.path = *node;
  options.args = {path};
  options.output = platform::Output::Capture;
  auto run = launcher.run(options, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->ok()) << (run ? run->output : run.error().message);
  if (!run || !run->ok()) return {};
  auto answers = parseJSON(run->output);
  EXPECT_TRUE(answers && answers->is_array()) << run->output;
  if (!answers) return {};
  return answers->get<std::vector<std::string>>();
}

TEST(PacScript, AnswersAsABrowserRunsIt) {
  // The pattern *.Example.com is expected to cover the bare example.com too, while exact.org
  // covers no subdomain. The question mark stands for one character: ww1.wild.net matches,
  // www1.wild.net does not.
  auto rules = pacBypassRules("# direct\n*.Example.com\nexact.org\nww?.wild.net\n*.*.deep.io");
  ASSERT_TRUE(rules);
  const std::string proxy = "PROXY 127.0.0.1:5061";
  struct Case {
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"10.1.2.300", false},
      {"10.1.2", false},
      {"10.1.2.3.4", false},
      {"010.1.2.3", false},
      {"[fd00::1]", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"FE80::1", true},
      {"feb0::1", true},
      {"[fea0::1]", true},
      {"fc00::1", true},
      {"[FD12:3456::1]", true},
      {"fe00::1", false},
      {"[fec0::1]", false},
      {"2001:db8::1", false},
      {"[2001:db8::1]", false},
      {"a.example.com", true},
      {"example.com", true},
      {"A.B.EXAMPLE.COM", true},
      {"notexample.com", false},
      {"example.com.evil", false},
      {"exact.org", true},
      {"www.exact.org", false},
      {"ww1.wild.net", true},
      {"www1.wild.net", false},
      {"a.b.deep.io", true},
      {"deep.io", false},
      {"localhost", true},
      {"LOCALHOST", true},
      {"app.localhost", true},
      {"intranet", true},
      {"::1", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {"127.200.1.1", true},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"169.254.1.1", true},
      {"8.8.8.8", false},
      {"11.0.0.1", false},
      {"256.1.1.1", false},
      {"10.example.net", false},
      {"www.google.com", false},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  const std::string script = pacScript(5061, *rules);
  // The two definitions differ for IPv6: 2001:db8::1 has no dot, so it is expected to use the
  // proxy in the first round and to go direct in the second.
  for (bool modern : {true, false}) {
    SCOPED_TRACE(modern ? "plain host: no dot and no colon" : "plain host: no dot");
    auto answers = evaluate(script, hosts, modern);
    // Answers are matched to cases by position, so the sizes must agree before indexing.
    ASSERT_EQ(answers.size(), hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
      SCOPED_TRACE(hosts[i]);
      // Under the original definition every name without a dot is plain.
      bool direct = cases[i].direct || (!modern && hosts[i].find('.') == std::string::npos);
      EXPECT_EQ(answers[i], direct ? "DIRECT" : proxy);
    }
  }
}

TEST(PacScript, WithoutRulesEveryPublicHostUsesTheNode) {
  // The first two hosts go direct in the test above through a rule; without rules they use the
  // proxy, while the private address stays direct.
  auto answers = evaluate(pacScript(7000, {}), {"example.com", "a.example.com", "10.0.0.1"}, true);
  EXPECT_EQ(answers, (std::vector<std::string>{"PROXY 127.0.0.1:7000", "PROXY 127.0.0.1:7000", "DIRECT"}));
}

TEST(PacScript, RuleTextThatNeedsEscapingStaysData) {
  // Characters the rules allow but JavaScript or HTML treat specially.
  auto rules = pacBypassRules("<b>&.com\na\u2028x.com");
  ASSERT_TRUE(rules);
  // U+2028 ends a line in JavaScript but not in the rules text. It must stay inside one rule: had
  // it split the rule, x.com would go direct.
  auto answers = evaluate(pacScript(5060, *rules), {"<b>&.com", "a\u2028x.com", "x.com"}, true);
  EXPECT_EQ(answers, (std::vector<std::string>{"DIRECT", "DIRECT", "PROXY 127.0.0.1:5060"}));
}

class PacHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Node running;
    running.id = "0123456789abcdef01234567";
    running.name = "a";
    running.port = 5060;
    running.enabled = true;
    Node stopped = running;
    stopped.id = "fedcba9876543210fedcba98";
    stopped.port = 5099;
    stopped.enabled = false;
    // Copied from the running node and still enabled, so the zero port is what makes its request
    // fail.
    Node portless = running;
    portless.id = "000000000000000000000000";
    portless.port = 0;
    cfg.nodes = {running, stopped, portless};
    cfg.pacBypass = "Intranet.Example.com";
  }

  // Calls the handler directly, with no server or socket between.
  HttpResponse get(const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.target = path;
    HttpResponse res;
    pac(mu, store, req, res);
    return res;
  }

  StateMutex mu;
  SettingsStore store{"unused"};  // never loaded or saved here
  // Refers into store, which therefore has to be declared first. The tests change settings through
  // it, and each test gets a fresh fixture, so no change carries over.
  Settings& cfg = store.cfg;
};

TEST_F(PacHandlerTest, ServesTheScriptWithAndWithoutTheEnding) {
  auto withEnding = get("GET", "/pac/0123456789abcdef01234567.pac");
  ASSERT_EQ(withEnding.status, 200);
  EXPECT_EQ(withEnding.body, pacScript(5060, {"intranet.example.com"}));
  EXPECT_EQ(withEnding.header("Content-Type"), "application/x-ns-proxy-autoconfig; charset=utf-8");
  EXPECT_EQ(withEnding.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(withEnding.header("Content-Disposition"), "inline; filename=\"nodeharbor.pac\"");
  auto without = get("GET", "/pac/0123456789abcdef01234567");
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.body, withEnding.body);
  // A stopped node with a port still has its script.
  auto stopped = get("GET", "/pac/fedcba9876543210fedcba98.pac");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, pacScript(5099, {"intranet.example.com"}));
}

TEST_F(PacHandlerTest, HeadHasTheHeadersAndNoBody) {
  auto full = get("GET", "/pac/0123456789abcdef01234567.pac");
  auto head = get("HEAD", "/pac/0123456789abcdef01234567.pac");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), full.header("Content-Type"));
  EXPECT_EQ(head.header("Cache-Control"), full.header("Cache-Control"));
  EXPECT_EQ(head.header("Content-Disposition"), full.header("Content-Disposition"));
  // HEAD announces the size of the body that GET would send, although its own body is empty.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
}

TEST_F(PacHandlerTest, Refusals) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The method is judged before the path, so PUT to an unknown node gives 405 and not 404. Both
  // method and id are compared with regard to case.
  const Case cases[] = {
      {"unknown node", "GET", "/pac/ffffffffffffffffffffffff.pac", 404, "404 page not found\n"},
      {"node without a port", "GET", "/pac/000000000000000000000000.pac", 404, "404 page not found\n"},
      {"id compared exactly", "GET", "/pac/0123456789ABCDEF01234567.pac", 404, "404 page not found\n"},
      {"nothing after the prefix", "GET", "/pac/", 404, "404 page not found\n"},
      {"POST", "POST", "/pac/0123456789abcdef01234567.pac", 405, "Method not allowed\n"},
      {"lower-case get", "get", "/pac/0123456789abcdef01234567.pac", 405, "Method not allowed\n"},
      {"PUT to an unknown node", "PUT", "/pac/x", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(PacHandlerTest, FollowsTheCurrentSettings) {
  cfg.pacBypass = "*.corp.example";
  // Changed between requests with no reload or notice, so the handler has to read port and rules
  // anew for each request.
  cfg.nodes[0].port = 6000;
  auto res = get("GET", "/pac/0123456789abcdef01234567.pac");
  EXPECT_EQ(res.body, pacScript(6000, {"*.corp.example"}));
  // A hand-edited text the rules refuse: the script carries no rules.
  cfg.pacBypass = "http://example.com/";
  res = get("GET", "/pac/0123456789abcdef01234567.pac");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, pacScript(6000, {}));
}

}  // namespace
}  // namespace nodeharbor
