// The JSON scanner behind ParseValue, Validate, Minify and Object::Parse.
// Recursive descent with an explicit depth limit; one pass, no allocation per
// character. Internal to the jsonobj library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "jsonobj/value.h"

namespace nuvra::jsonobj::internal {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Reads one value at the cursor. With out, builds it; without, only checks
  // it. With minified, appends the value without white space.
  bool ReadValue(Value* out, std::string* minified, int depth = 0);
  // Reads a string at the cursor (which must be at the quote); with out,
  // stores its unescaped contents.
  bool ReadString(std::string* out);

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  void Advance() { ++p_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  const char* cursor() const { return p_; }

  // Records an error about the byte at the cursor ("looking for ..." says what
  // was expected) and returns false.
  bool Unexpected(std::string_view looking_for);
  bool Fail(std::string message);
  Error error() const;

 private:
  bool ReadNumber(Value* out, std::string* minified);
  bool ReadLiteral(std::string_view word, Value* out, std::string* minified);
  bool ReadArray(Value* out, std::string* minified, int depth);
  // Consumes c (copied to the minified text) when it comes next.
  bool Take(char c, std::string* minified) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    if (minified) minified->push_back(c);
    return true;
  }
  bool ReadObject(Value* out, std::string* minified, int depth);
  bool ReadEscape(std::string* out);
  bool ReadHex4(char32_t& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace nuvra::jsonobj::internal
