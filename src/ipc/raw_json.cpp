#include "ipc/raw_json.h"

#include <fmt/format.h>

#include <cstdint>

#include "jsutil/text.h"
#include "jsutil/utf8.h"

namespace nuvra::ipc {
namespace {

Error Syntax(std::string message) { return Error::Corruption(std::move(message)); }

Error EndOfInput() { return Syntax("unexpected end of JSON input"); }

// The character as the error texts show it: 'x', or an escape for bytes
// that do not print.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

Error Invalid(char c, std::string_view context) {
  return Syntax(fmt::format("invalid character {} {}", QuoteChar(c), context));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t SkipSpace(std::string_view t, size_t p) {
  while (p < t.size() && IsJSONSpace(t[p])) ++p;
  return p;
}

// The end of the string literal whose opening quote is at p.
Result<size_t> ScanString(std::string_view t, size_t p) {
  ++p;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '"') return p + 1;
    if (static_cast<unsigned char>(c) < 0x20) return Fail(Invalid(c, "in string literal"));
    if (c != '\\') {
      ++p;
      continue;
    }
    if (++p >= t.size()) return Fail(EndOfInput());
    const char e = t[p];
    if (e == 'u') {
      for (int i = 1; i <= 4; ++i) {
        if (p + i >= t.size()) return Fail(EndOfInput());
        if (!IsHex(t[p + i])) return Fail(Invalid(t[p + i], "in \\u hexadecimal character escape"));
      }
      p += 5;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      ++p;
    } else {
      return Fail(Invalid(e, "in string escape code"));
    }
  }
  return Fail(EndOfInput());
}

Result<size_t> ScanNumber(std::string_view t, size_t p) {
  auto digits = [&](size_t q) {
    while (q < t.size() && IsDigit(t[q])) ++q;
    return q;
  };
  if (t[p] == '-') {
    ++p;
    if (p >= t.size()) return Fail(EndOfInput());
    if (!IsDigit(t[p])) return Fail(Invalid(t[p], "in numeric literal"));
  }
  p = t[p] == '0' ? p + 1 : digits(p);
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (p >= t.size()) return Fail(EndOfInput());
    if (!IsDigit(t[p])) return Fail(Invalid(t[p], "after decimal point in numeric literal"));
    p = digits(p);
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (p >= t.size()) return Fail(EndOfInput());
    if (!IsDigit(t[p])) return Fail(Invalid(t[p], "in exponent of numeric literal"));
    p = digits(p);
  }
  return p;
}

Result<size_t> ScanLiteral(std::string_view t, size_t p, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p + i >= t.size()) return Fail(EndOfInput());
    if (t[p + i] != word[i]) {
      return Fail(Invalid(t[p + i], fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
  }
  return p + word.size();
}

// A value that is not an array or object, at p (no white space).
Result<size_t> ScanScalar(std::string_view t, size_t p) {
  const char c = t[p];
  if (c == '"') return ScanString(t, p);
  if (c == '-' || IsDigit(c)) return ScanNumber(t, p);
  if (c == 't') return ScanLiteral(t, p, "true");
  if (c == 'f') return ScanLiteral(t, p, "false");
  if (c == 'n') return ScanLiteral(t, p, "null");
  return Fail(Invalid(c, "looking for beginning of value"));
}

// After "{" or ",": a key and its colon; returns the offset of the value.
Result<size_t> ScanKey(std::string_view t, size_t p) {
  p = SkipSpace(t, p);
  if (p >= t.size()) return Fail(EndOfInput());
  if (t[p] != '"') return Fail(Invalid(t[p], "looking for beginning of object key string"));
  auto end = ScanString(t, p);
  if (!end) return end;
  p = SkipSpace(t, *end);
  if (p >= t.size()) return Fail(EndOfInput());
  if (t[p] != ':') return Fail(Invalid(t[p], "after object key"));
  return p + 1;
}


char32_t Hex4(std::string_view t, size_t p) {
  char32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = t[p + i];
    v <<= 4;
    if (IsDigit(c)) v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else v |= static_cast<char32_t>(c - 'A' + 10);
  }
  return v;
}

// The escape at t[p] (just past the backslash) of an already validated
// literal; returns the offset after it.
size_t DecodeEscape(std::string_view t, size_t p, std::string& out) {
  const char e = t[p];
  switch (e) {
    case 'b': out.push_back('\b'); return p + 1;
    case 'f': out.push_back('\f'); return p + 1;
    case 'n': out.push_back('\n'); return p + 1;
    case 'r': out.push_back('\r'); return p + 1;
    case 't': out.push_back('\t'); return p + 1;
    case 'u': break;
    default: out.push_back(e); return p + 1;
  }
  char32_t cp = Hex4(t, p + 1);
  p += 5;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only when a low one follows at once.
    if (p + 6 <= t.size() && t[p] == '\\' && t[p + 1] == 'u') {
      const char32_t lo = Hex4(t, p + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        jsutil::AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        return p + 6;
      }
    }
    cp = 0xFFFD;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  jsutil::AppendUTF8(out, cp);
  return p;
}

// Appends bytes, each byte of invalid UTF-8 replaced by U+FFFD.
void AppendLenientUTF8(std::string& out, std::string_view bytes) {
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = base + bytes.size();
  size_t p = 0;
  while (p < bytes.size()) {
    const size_t ascii = jsutil::AsciiPrefix(base + p, end);
    out.append(bytes.substr(p, ascii));
    p += ascii;
    if (p >= bytes.size()) break;
    const size_t n = jsutil::MultiByteLength(base + p, end);
    if (n == 0) {
      out.append(jsutil::kReplacementUTF8, 3);
      ++p;
    } else {
      out.append(bytes.substr(p, n));
      p += n;
    }
  }
}

}  // namespace

std::string_view TrimJSONSpace(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsJSONSpace(text[b])) ++b;
  while (e > b && IsJSONSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

RawKind KindOf(std::string_view text) {
  const size_t p = SkipSpace(text, 0);
  if (p >= text.size()) return RawKind::kNone;
  switch (text[p]) {
    case '"': return RawKind::kString;
    case '{': return RawKind::kObject;
    case '[': return RawKind::kArray;
    case 'n': return RawKind::kNull;
    case 't':
    case 'f': return RawKind::kBool;
    default: return (text[p] == '-' || IsDigit(text[p])) ? RawKind::kNumber : RawKind::kNone;
  }
}

std::string_view KindName(RawKind kind) {
  switch (kind) {
    case RawKind::kString: return "string";
    case RawKind::kNumber: return "number";
    case RawKind::kObject: return "object";
    case RawKind::kArray: return "array";
    case RawKind::kBool: return "bool";
    case RawKind::kNull: return "null";
    case RawKind::kNone: break;
  }
  return "value";
}

Result<size_t> ScanValue(std::string_view t, size_t pos) {
  // Open containers, innermost last: '{' or '['.
  std::vector<char> open;
  size_t p = SkipSpace(t, pos);
  while (true) {
    // A value starts at p.
    if (p >= t.size()) return Fail(EndOfInput());
    const char c = t[p];
    if (c == '{' || c == '[') {
      if (open.size() >= static_cast<size_t>(kMaxRawDepth)) return Fail(Syntax("exceeded max depth"));
      open.push_back(c);
      p = SkipSpace(t, p + 1);
      if (p >= t.size()) return Fail(EndOfInput());
      if (t[p] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++p;
      } else {
        if (c == '{') {
          auto v = ScanKey(t, p);
          if (!v) return v;
          p = SkipSpace(t, *v);
        }
        continue;
      }
    } else {
      auto end = ScanScalar(t, p);
      if (!end) return end;
      p = *end;
    }
    // A value ended at p: close containers or move to the next element.
    while (true) {
      if (open.empty()) return p;
      p = SkipSpace(t, p);
      if (p >= t.size()) return Fail(EndOfInput());
      const char inner = open.back();
      const char close = inner == '{' ? '}' : ']';
      if (t[p] == close) {
        open.pop_back();
        ++p;
        continue;
      }
      if (t[p] != ',') {
        return Fail(Invalid(t[p], inner == '{' ? "after object key:value pair" : "after array element"));
      }
      ++p;
      if (inner == '{') {
        auto v = ScanKey(t, p);
        if (!v) return v;
        p = *v;
      }
      p = SkipSpace(t, p);
      break;
    }
  }
}

Status ValidateRaw(std::string_view text) {
  auto end = ScanValue(text, 0);
  if (!end) return Fail(end.error());
  const size_t p = SkipSpace(text, *end);
  if (p < text.size()) return Fail(Invalid(text[p], "after top-level value"));
  return {};
}

Result<std::string> CompactRaw(std::string_view text) {
  if (auto st = ValidateRaw(text); !st) return Fail(st.error());
  std::string out;
  out.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '"') {
      const size_t end = *ScanString(text, p);  // validated above
      AppendLenientUTF8(out, text.substr(p, end - p));
      p = end;
    } else {
      if (!IsJSONSpace(c)) out.push_back(c);
      ++p;
    }
  }
  return out;
}

Result<std::vector<std::string_view>> SplitArray(std::string_view text) {
  if (auto st = ValidateRaw(text); !st) return Fail(st.error());
  std::vector<std::string_view> items;
  size_t p = SkipSpace(text, 0);
  if (text[p] != '[') return Fail(Syntax(fmt::format("cannot split {} as an array", KindName(KindOf(text)))));
  p = SkipSpace(text, p + 1);
  if (text[p] == ']') return items;
  while (true) {
    p = SkipSpace(text, p);
    const size_t end = *ScanValue(text, p);  // validated above
    items.push_back(text.substr(p, end - p));
    p = SkipSpace(text, end);
    if (text[p] == ']') return items;
    ++p;  // ','
  }
}

Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  if (auto st = ValidateRaw(text); !st) return Fail(st.error());
  std::vector<RawMember> members;
  size_t p = SkipSpace(text, 0);
  if (text[p] != '{') return Fail(Syntax(fmt::format("cannot split {} as an object", KindName(KindOf(text)))));
  p = SkipSpace(text, p + 1);
  if (text[p] == '}') return members;
  while (true) {
    p = SkipSpace(text, p);
    const size_t key_end = *ScanString(text, p);
    auto key = DecodeString(text.substr(p, key_end - p));
    if (!key) return Fail(key.error());
    p = SkipSpace(text, key_end) + 1;  // past ':'
    p = SkipSpace(text, p);
    const size_t end = *ScanValue(text, p);
    members.push_back({std::move(*key), text.substr(p, end - p)});
    p = SkipSpace(text, end);
    if (text[p] == '}') return members;
    ++p;  // ','
  }
}

Result<std::string> DecodeString(std::string_view literal) {
  const std::string_view t = TrimJSONSpace(literal);
  if (t.empty()) return Fail(EndOfInput());
  if (t[0] != '"') return Fail(Invalid(t[0], "looking for beginning of value"));
  auto end = ScanString(t, 0);
  if (!end) return Fail(end.error());
  if (*end != t.size()) return Fail(Invalid(t[*end], "after top-level value"));
  std::string out;
  out.reserve(t.size() - 2);
  const auto* base = reinterpret_cast<const unsigned char*>(t.data());
  size_t p = 1;
  const size_t last = t.size() - 1;  // the closing quote
  while (p < last) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '\\') {
      p = DecodeEscape(t, p + 1, out);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
    } else {
      const size_t n = jsutil::MultiByteLength(base + p, base + last);
      if (n == 0) {
        out.append(jsutil::kReplacementUTF8, 3);
        ++p;
      } else {
        out.append(t.substr(p, n));
        p += n;
      }
    }
  }
  return out;
}

}  // namespace nuvra::ipc
