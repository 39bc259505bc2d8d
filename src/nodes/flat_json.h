#pragma once
// A quick read of a stored outbound's canonical text (private to nodes/): the
// values laid out flat, looked up without building a tree. It takes only what
// reads the same as through decodeJSONObject without conversion; whatever
// else a reader asks for marks the read unsure, and the caller reads the
// tree instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace nodeharbor::links {

class FlatJson {
 public:
  using Value = int;  // an index into the values; kAbsent for none
  static constexpr Value kAbsent = -1;

  // The root object of compact JSON text; nullopt for anything else or for
  // text it does not take (escaped keys, deep nesting).
  static std::optional<FlatJson> read(std::string_view text);

  Value root() const { return 0; }
  // The member of an object; kAbsent when absent or `object` is not one.
  Value member(Value object, std::string_view key) const;
  // The member when it is an object, else kAbsent (which reads as empty).
  Value objectMember(Value object, std::string_view key) const;
  // The first element of a list member, when it is an object.
  Value firstObject(Value object, std::string_view key) const;

  // As stringVal(member(...)): absent and null read "", a text without
  // escapes as it stands; anything else is unsure.
  std::string text(Value object, std::string_view key);
  // As intVal(member(...)) for absent, null, texts and integers below 1e6.
  int64_t integer(Value object, std::string_view key);
  // A list of such texts joined with ","; "" when not a list.
  std::string joinedList(Value object, std::string_view key);
  // Sets out when the member is a boolean.
  void readBool(Value object, std::string_view key, bool& out) const;
  // A text member as a value; nullopt when absent.
  std::optional<Json> given(Value object, std::string_view key);

  // Some value read was not one the quick read takes.
  bool unsure() const { return unsure_; }

 private:
  struct Item {
    char kind;  // '{' '[' '"' (text without escapes) '\\' (text with escapes) '0' (number) 't' 'f' 'n'
    std::string_view key;  // raw, without quotes; empty for list elements and the root
    std::string_view raw;  // a text's contents, a number's or a literal's token
    int next;              // the index past this value and everything inside it
  };
  std::optional<std::string> plainText(Value v);
  bool parse(std::string_view& text, std::string_view key, int depth);

  std::vector<Item> items_;
  bool unsure_ = false;
};

}  // namespace nodeharbor::links
