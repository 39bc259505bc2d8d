#pragma once
// The lenient URL reader for share links (private to nodes/).
//
// Share links in the wild are often not strictly encoded. The reader accepts
// raw spaces and non-ASCII text in the path and the fragment, an unescaped
// "@" in a password (the last "@" of the authority ends the user
// information), and drops bad query pairs instead of the whole link. It
// rejects control characters, stray characters in the user information or
// host, ASCII percent-escapes in the host, non-digit ports and malformed
// percent-escapes outside the query.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeharbor::links {

struct LinkURL {
  std::string scheme;  // lower-cased; empty when the text has none
  bool hasUser = false;
  std::string username;      // percent-decoded
  bool hasPassword = false;  // the user information held a ":"
  std::string password;      // percent-decoded
  std::string hostname;      // decoded, without port and IPv6 brackets
  // Views into the text given to parseLinkURL, which must outlive them.
  std::string_view port;      // digits only, may be empty
  std::string_view rawQuery;  // between the first "?" and the fragment
  std::string fragment;       // percent-decoded, "+" kept
};

// nullopt when the text is not a readable URL.
std::optional<LinkURL> parseLinkURL(std::string_view text);

// Percent-decodes s ("+" kept); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

// Query pairs in order, keys and values form-decoded ("+" is a space). Pairs
// holding ";" or a malformed escape are dropped; so are empty pieces. Pairs
// view the raw text (which must outlive the Query) unless decoding changed
// them.
class Query {
 public:
  explicit Query(std::string_view raw);
  Query(const Query&) = delete;  // pairs may view decoded_
  Query& operator=(const Query&) = delete;

  // First value of key; empty when the key is absent.
  std::string_view first(std::string_view key) const;
  bool has(std::string_view key) const;

 private:
  struct Pair {
    std::string_view key;
    std::string_view value;
  };
  std::string decoded_;  // reserved up front, so views into it stay valid
  std::vector<Pair> pairs_;
};

}  // namespace nodeharbor::links
