// The lenient URL reader used by the Shadowsocks and URL link forms.
#include "nodes/url.h"

#include <gtest/gtest.h>

namespace nodeharbor::links {
namespace {

// Trailing members have defaults, so a row lists fields only up to its last non-empty one, and a
// row expected to fail stops after `false`. The order of members is the order of the values in
// each row; inserting one in the middle shifts every row.
struct UrlCase {
  const char* name;
  std::string text;
  bool ok;
  const char* scheme = "";
  const char* username = "";
  const char* password = "";
  bool hasPassword = false;
  const char* hostname = "";
  const char* port = "";
  const char* query = "";
  const char* fragment = "";
};

// User info ends at the last '@' and splits at its first raw colon, before escapes are decoded. So
// "u:p:q@h:1" gives "u" and "p:q", while the "%3a" in "%41%3a+b:%40@h" does not split: the
// username is "A:+b" and the password "@". In a plain host an escape is accepted for non-ASCII
// bytes, yet "%2e" and "%25" are refused.
TEST(LinkURL, Readings) {
  const UrlCase cases[] = {
      {"full", "VLESS://id@host.example:443/p?a=1#frag", true, "vless", "id", "", false, "host.example",
       "443", "a=1", "frag"},
      {"last_at_ends_user_info", "trojan://p@ss@word@h:1", true, "trojan", "p@ss@word", "", false, "h", "1"},
      {"first_colon_splits_password", "socks://u:p:q@h:1", true, "socks", "u", "p:q", true, "h", "1"},
      {"empty_password", "socks://u:@h:1", true, "socks", "u", "", true, "h", "1"},
      {"escapes_in_user_info", "x://%41%3a+b:%40@h", true, "x", "A:+b", "@", true, "h"},
      {"sub_delims_in_user_info", "x://a!$&'()*+,;=b@h", true, "x", "a!$&'()*+,;=b", "", false, "h"},
      {"ipv6_with_port", "x://[2001:db8::1]:8443", true, "x", "", "", false, "2001:db8::1", "8443"},
      {"ipv6_without_port", "x://[::1]", true, "x", "", "", false, "::1"},
      {"ipv6_empty_port", "x://[::1]:", true, "x", "", "", false, "::1"},
      {"ipv6_embedded_ipv4", "x://[::ffff:1.2.3.4]:1", true, "x", "", "", false, "::ffff:1.2.3.4", "1"},
      {"ipv6_zone", "x://[fe80::1%25eth0]:1", true, "x", "", "", false, "fe80::1%eth0", "1"},
      {"empty_port", "x://h:", true, "x", "", "", false, "h"},
      {"host_sub_delims_and_angles", "x://a!$&'()*+,;=<>b:1", true, "x", "", "", false, "a!$&'()*+,;=<>b",
       "1"},
      {"raw_non_ascii_host", "x://\xE4\xB8\xAD.example:1", true, "x", "", "", false, "\xE4\xB8\xAD.example",
       "1"},
      {"escaped_non_ascii_host", "x://%E4%B8%AD.example:1", true, "x", "", "", false, "\xE4\xB8\xAD.example",
       "1"},
      {"fragment_raw_space_plus_non_ascii", "x://h#a b+c \xE4\xB8\xAD%21", true, "x", "", "", false, "h", "",
       "", "a b+c \xE4\xB8\xAD!"},
      {"fragment_cut_before_query_mark", "x://h#f?x=1", true, "x", "", "", false, "h", "", "", "f?x=1"},
      {"query_up_to_fragment", "x://h?a=1?b#c", true, "x", "", "", false, "h", "", "a=1?b", "c"},
      {"raw_space_in_path", "x://h/a b/\xE4\xB8\xAD", true, "x", "", "", false, "h"},
      {"opaque_has_no_host", "x:id@h:1", true, "x"},
      {"path_only", "x:/h:1", true, "x"},
      {"no_scheme_path", "abc/d:e", true, ""},
      {"no_scheme_authority", "//u@h:2", true, "", "u", "", false, "h", "2"},
      {"scheme_chars", "a+b-c.d://h", true, "a+b-c.d", "", "", false, "h"},
      {"control_byte", "x://h#a\x01", false},
      {"delete_byte", "x://h/\x7F", false},
      {"leading_colon", ":x", false},
      {"colon_in_first_segment", "1x://h", false},
      {"underscore_in_scheme", "a_b://h", false},
      {"non_digit_port", "x://h:8o", false},
      {"colon_in_host", "x://a:b:1", false},
      {"ascii_escape_in_host", "x://h%2e:1", false},
      {"percent25_in_plain_host", "x://h%25:1", false},
      {"quote_in_host", "x://h\":1", false},
      {"space_in_host", "x://h h:1", false},
      {"bracket_in_plain_host", "x://h]:1", false},
      {"unclosed_bracket", "x://[::1:1", false},
      {"junk_after_bracket", "x://[::1]x", false},
      {"ipv4_in_brackets", "x://[1.2.3.4]", false},
      {"bad_ipv6", "x://[1:2:3:4:5:6:7:8:9]", false},
      {"double_ellipsis", "x://[1::2::3]", false},
      {"space_in_user_info", "x://a b@h", false},
      {"non_ascii_in_user_info", "x://\xE4\xB8\xAD@h", false},
      {"slash_escape_in_user_info_broken", "x://a%2@h", false},
      {"broken_escape_in_fragment", "x://h#%", false},
      {"broken_escape_in_path", "x://h/%g0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    auto url = parseLinkURL(c.text);
    // An assertion here leaves the whole test at the first row with the wrong outcome, so the rows
    // after it are not run. The EXPECT lines below let the loop go on.
    ASSERT_EQ(url.has_value(), c.ok);
    // A row that is meant to fail has no value to look into.
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    // Tells "u:@h", where the password is present but empty, from "u@h", where there is none; both
    // read as an empty password text.
    EXPECT_EQ(url->hasPassword, c.hasPassword);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->hostname, c.hostname);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->rawQuery, c.query);
    // The fragment is compared after decoding: "%21" arrives as "!", while a raw space and a plus
    // stay as they are.
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(LinkURL, UserInfoPresence) {
  EXPECT_FALSE(parseLinkURL("x://h:1")->hasUser);
  auto empty = parseLinkURL("x://@h:1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hasUser);
  EXPECT_EQ(empty->username, "");
  EXPECT_FALSE(empty->hasPassword);
}

// Pairs are split at '&' and then at the first '=', so "==eq" has an empty name and the value
// "=eq". That lookup also shows that the empty piece in "&&" adds no pair, since an earlier empty
// name would have been found first.
TEST(Query, PairsAndDrops) {
  const Query q("a=1&a=2&b=x+y%2B&&c&d=%zz&d=ok&e=1;2&f;=3&g=%&k%20ey=v&==eq");
  EXPECT_EQ(q.first("a"), "1");
  // A plus becomes a space before escapes are decoded, so "x+y%2B" keeps the escaped plus.
  EXPECT_EQ(q.first("b"), "x y+");
  EXPECT_TRUE(q.has("c"));
  EXPECT_EQ(q.first("c"), "");
  EXPECT_EQ(q.first("d"), "ok");  // the broken pair before it was dropped
  // A semicolon in the name or the value drops the pair, as a broken escape does.
  EXPECT_FALSE(q.has("e"));
  EXPECT_FALSE(q.has("f"));
  EXPECT_FALSE(q.has("g"));
  EXPECT_EQ(q.first("k ey"), "v");
  EXPECT_EQ(q.first(""), "=eq");
  // A missing name reads like an empty value; only has() tells them apart.
  EXPECT_EQ(q.first("missing"), "");
}

// Unlike Query, this decoder leaves '+' alone. An escape needs two hex digits, so a cut one and
// "%4x" both fail the whole text.
TEST(PercentDecode, KeepsPlusRejectsBrokenEscapes) {
  EXPECT_EQ(*percentDecode("a+b%20c%2f"), "a+b c/");
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%4x"));
}

}  // namespace
}  // namespace nodeharbor::links
