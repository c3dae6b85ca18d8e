#include "jsonobj/parse.h"

#include <cstring>

#include <fmt/format.h>

#include "jsonobj/parse_internal.h"
#include "jsutil/text.h"
#include "jsutil/utf8.h"

namespace nuvra::jsonobj {
namespace internal {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes of w ends the plain part of a string: a
// quote, a backslash, a control character or a non-ASCII byte.
inline bool StopsString(uint64_t w) {
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t quote = has_zero(w ^ (kOnes * '"'));
  const uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return (quote | backslash | control | (w & kHighs)) != 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", u);
}

}  // namespace

bool Scanner::Fail(std::string message) {
  if (error_.empty()) error_ = fmt::format("jsonobj: {} at offset {}", message, offset());
  return false;
}

bool Scanner::Unexpected(std::string_view looking_for) {
  if (p_ >= end_) return Fail("unexpected end of JSON input");
  return Fail(fmt::format("invalid character {} {}", Describe(*p_), looking_for));
}

Error Scanner::error() const { return Error::Corruption(error_.empty() ? "jsonobj: invalid JSON" : error_); }

bool Scanner::ReadValue(Value* out, std::string* minified, int depth) {
  SkipSpace();
  if (p_ >= end_) return Fail("unexpected end of JSON input");
  switch (*p_) {
    case '{': return ReadObject(out, minified, depth + 1);
    case '[': return ReadArray(out, minified, depth + 1);
    case '"': {
      const char* start = p_;
      std::string s;
      if (!ReadString(out ? &s : nullptr)) return false;
      if (out) *out = Value::String(std::move(s));
      if (minified) minified->append(start, p_);
      return true;
    }
    case 't': return ReadLiteral("true", out, minified);
    case 'f': return ReadLiteral("false", out, minified);
    case 'n': return ReadLiteral("null", out, minified);
    default:
      if (*p_ == '-' || IsDigit(*p_)) return ReadNumber(out, minified);
      return Unexpected("looking for beginning of value");
  }
}

bool Scanner::ReadLiteral(std::string_view word, Value* out, std::string* minified) {
  for (const char c : word) {
    if (p_ >= end_ || *p_ != c) return Unexpected(fmt::format("in literal {}", word));
    ++p_;
  }
  if (out) *out = word == "null" ? Value() : Value::Bool(word == "true");
  if (minified) minified->append(word);
  return true;
}

bool Scanner::ReadNumber(Value* out, std::string* minified) {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return Unexpected("in numeric literal");
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return Unexpected("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Unexpected("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Unexpected("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (out) *out = Value::NumberText(std::string(start, p_));
  if (minified) minified->append(start, p_);
  return true;
}

bool Scanner::ReadHex4(char32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return Fail("unexpected end of JSON input");
  }
  char32_t v = 0;
  for (int k = 0; k < 4; ++k, ++p_) {
    const char c = *p_;
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return Unexpected("in \\u hexadecimal character escape");
  }
  out = v;
  return true;
}

// At the backslash.
bool Scanner::ReadEscape(std::string* out) {
  ++p_;
  if (p_ >= end_) return Fail("unexpected end of JSON input");
  const char c = *p_;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      ++p_;
      char32_t unit = 0;
      if (!ReadHex4(unit)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        // A high surrogate: combine with a following low one.
        const char* save = p_;
        p_ += 2;
        char32_t low = 0;
        if (!ReadHex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          if (out) jsutil::AppendUTF8(*out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        p_ = save;  // not a pair: the high half stands alone
      }
      // A lone surrogate cannot be UTF-8: AppendUTF8 writes U+FFFD for it.
      if (out) jsutil::AppendUTF8(*out, unit);
      return true;
    }
    default:
      return Unexpected("in string escape code");
  }
  ++p_;
  if (out) out->push_back(plain);
  return true;
}

bool Scanner::ReadString(std::string* out) {
  ++p_;  // the opening quote
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  const char* run = p_;  // plain bytes not yet copied to out
  while (true) {
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      if (StopsString(w)) break;
      p_ += 8;
    }
    if (p_ >= end_) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (out) out->append(run, p_);
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (out) out->append(run, p_);
      if (!ReadEscape(out)) return false;
      run = p_;
    } else if (c < 0x20) {
      return Fail(fmt::format("invalid character {} in string literal", Describe(*p_)));
    } else if (c >= 0x80) {
      const size_t n = jsutil::MultiByteLength(reinterpret_cast<const unsigned char*>(p_), end);
      if (n == 0) return Fail("invalid UTF-8 in string literal");
      p_ += n;
    } else {
      ++p_;
    }
  }
}

bool Scanner::ReadArray(Value* out, std::string* minified, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("exceeded max depth of {}", kMaxDepth));
  ++p_;
  if (out) *out = Value::Array();
  if (minified) minified->push_back('[');
  SkipSpace();
  if (Take(']', minified)) return true;
  while (true) {
    Value* item = nullptr;
    if (out) item = &out->items().emplace_back();
    if (!ReadValue(item, minified, depth)) return false;
    SkipSpace();
    if (p_ >= end_) return Fail("unexpected end of JSON input");
    if (Take(',', minified)) continue;
    if (Take(']', minified)) return true;
    return Unexpected("after array element");
  }
}

bool Scanner::ReadObject(Value* out, std::string* minified, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("exceeded max depth of {}", kMaxDepth));
  ++p_;
  if (out) *out = Value::Object();
  if (minified) minified->push_back('{');
  SkipSpace();
  if (Take('}', minified)) return true;
  while (true) {
    SkipSpace();
    if (p_ >= end_ || *p_ != '"') return Unexpected("looking for beginning of object key string");
    const char* key_start = p_;
    Value::Member* member = nullptr;
    if (out) member = &out->members().emplace_back();
    if (!ReadString(member ? &member->first : nullptr)) return false;
    if (minified) minified->append(key_start, p_);
    SkipSpace();
    if (!Take(':', minified)) return Unexpected("after object key");
    if (!ReadValue(member ? &member->second : nullptr, minified, depth)) return false;
    SkipSpace();
    if (p_ >= end_) return Fail("unexpected end of JSON input");
    if (Take(',', minified)) continue;
    if (Take('}', minified)) return true;
    return Unexpected("after object key:value pair");
  }
}

}  // namespace internal

namespace {

// Reads one whole value; white space may surround it, nothing else.
bool ReadWhole(internal::Scanner& s, Value* out, std::string* minified) {
  if (!s.ReadValue(out, minified)) return false;
  s.SkipSpace();
  if (!s.AtEnd()) return s.Unexpected("after top-level value");
  return true;
}

}  // namespace

Result<Value> ParseValue(std::string_view text) {
  internal::Scanner s(text);
  Value v;
  if (!ReadWhole(s, &v, nullptr)) return Fail(s.error());
  return v;
}

Status Validate(std::string_view text) {
  internal::Scanner s(text);
  if (!ReadWhole(s, nullptr, nullptr)) return Fail(s.error());
  return {};
}

Result<std::string> Minify(std::string_view text) {
  internal::Scanner s(text);
  std::string out;
  out.reserve(text.size());
  if (!ReadWhole(s, nullptr, &out)) return Fail(s.error());
  return out;
}

}  // namespace nuvra::jsonobj
