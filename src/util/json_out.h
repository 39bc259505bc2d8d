#pragma once
// Writes JSON text straight into a string, for large documents built on
// every request (no intermediate tree). Same text rules as dumpJSON: compact,
// Go-style numbers, <, > and & escaped. Keys are written in call order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/json.h"

namespace nodeharbor {

// Appends the text of an integer.
template <class T>
void appendJSONInteger(std::string& out, T v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Whether formatJSONNumber(v) is the integer digits of v: whole numbers
// below 2^53 (the exponent starts at 1e21) other than -0; most rates are such.
inline bool writesAsInteger(double v) {
  return std::fabs(v) < 9007199254740992.0 && v == std::trunc(v) && !(v == 0 && std::signbit(v));
}

// Appends formatJSONNumber(v).
inline void appendJSONNumber(std::string& out, double v) {
  if (writesAsInteger(v)) return appendJSONInteger(out, static_cast<int64_t>(v));
  out += formatJSONNumber(v);
}

// A record of short fields built in a local buffer and appended in one
// piece: appending each field on its own costs a call and a capacity check,
// which is most of the work for records repeated per node. Capacity bounds
// the record: literals, 24 bytes per integer, 32 per number, and what the
// caller writes itself through at()/advance().
template <size_t Capacity>
class ShortText {
 public:
  template <size_t N>
  ShortText& literal(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
    return *this;
  }
  template <class T>
  ShortText& integer(T v) {
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
    return *this;
  }
  // formatJSONNumber(v), as appendJSONNumber writes it.
  ShortText& number(double v) {
    if (writesAsInteger(v)) return integer(static_cast<int64_t>(v));
    const std::string text = formatJSONNumber(v);  // 17 digits, a sign, a point, an exponent
    std::memcpy(p_, text.data(), std::min<size_t>(text.size(), 32));
    p_ += std::min<size_t>(text.size(), 32);
    return *this;
  }
  char* at() { return p_; }
  void advance(char* end) { p_ = end; }
  void appendTo(std::string& out) const { out.append(buf_, static_cast<size_t>(p_ - buf_)); }

 private:
  char buf_[Capacity];
  char* p_ = buf_;
};

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  JsonOut& beginObject() { return open('{'); }
  JsonOut& endObject() { return close('}'); }
  JsonOut& beginArray() { return open('['); }
  JsonOut& endArray() { return close(']'); }
  JsonOut& key(std::string_view k) {
    separate();
    appendJSONString(out_, k);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonOut& value(std::string_view s) {
    separate();
    appendJSONString(out_, s);
    return *this;
  }
  JsonOut& value(const std::string& s) { return value(std::string_view(s)); }
  JsonOut& value(const char* s) { return value(std::string_view(s)); }
  JsonOut& value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
  }
  JsonOut& value(int64_t v) { return integer(v); }
  JsonOut& value(int v) { return integer(v); }
  JsonOut& value(uint64_t v) { return integer(v); }
  JsonOut& value(double v) {
    separate();
    appendJSONNumber(out_, v);
    return *this;
  }
  // A finished value (a tree built elsewhere).
  JsonOut& value(const OrderedJson& v) {
    separate();
    out_ += dumpJSON(v);
    return *this;
  }
  template <class T>
  JsonOut& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // The length of the text so far; after key(), where the value will start.
  size_t size() const { return out_.size(); }
  // The text, past the separator, for a value the caller appends itself as
  // complete JSON.
  std::string& rawValue() {
    separate();
    return out_;
  }

 private:
  template <class T>
  JsonOut& integer(T v) {
    separate();
    appendJSONInteger(out_, v);
    return *this;
  }
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = 0;
    }
  }
  JsonOut& open(char c) {
    separate();
    out_ += c;
    first_.push_back(1);
    return *this;
  }
  JsonOut& close(char c) {
    out_ += c;
    first_.pop_back();
    return *this;
  }
  std::string& out_;
  // Per open container: nothing written in it yet. A string, so that the
  // usual few levels need no allocation.
  std::string first_;
  bool afterKey_ = false;
};

}  // namespace nodeharbor
