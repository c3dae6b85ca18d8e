#include "jsonobj/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "jsutil/number.h"
#include "jsutil/utf8.h"

namespace nuvra::jsonobj {
namespace {

using Byte = unsigned char;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes of w needs attention in a string: a quote,
// a backslash, a control character or a byte of a multi-byte sequence.
inline bool NeedsAttention(uint64_t w) {
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t quote = has_zero(w ^ (kOnes * '"'));
  const uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return (quote | backslash | control | (w & kHighs)) != 0;
}

void AppendEscaped(std::string& out, Byte c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const Byte* run = p;  // start of bytes not yet copied
  auto flush = [&](const Byte* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  while (p < end) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (NeedsAttention(w)) break;
      p += 8;
    }
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      const size_t n = jsutil::MultiByteLength(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      flush(p);
      out.append(jsutil::kReplacementUTF8, 3);
      run = ++p;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      flush(p);
      AppendEscaped(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  flush(end);
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Number(double d) {
  if (!std::isfinite(d)) return Null();
  Separate();
  out_.append(jsutil::NumberString(d));
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t i) {
  Separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  Separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(v.bool_value());
    case Value::Kind::kNumber: return Raw(v.number_text());
    case Value::Kind::kString: return String(v.string_value());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.items()) Write(item);
      return EndArray();
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [key, value] : v.members()) {
        Key(key);
        Write(value);
      }
      return EndObject();
  }
  return *this;
}

std::string ToJSON(const Value& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

namespace {

// Whether any byte of w is zero (exact for the word, not for the byte).
constexpr bool HasZeroByte(std::uint64_t w) {
  return ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0;
}

constexpr std::uint64_t Repeated(unsigned char c) { return 0x0101010101010101ULL * c; }

// The first of '<', '>', '&' and the lead byte 0xE2 at or after from, or npos.
// Eight bytes are tested at a time, and only a word holding one is looked
// at byte by byte: replies run to several megabytes, mostly without any.
size_t FindLineSpecial(const std::string& json, size_t from) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['<'] = t['>'] = t['&'] = t[0xE2] = true;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (HasZeroByte(w ^ Repeated('<')) || HasZeroByte(w ^ Repeated('>')) || HasZeroByte(w ^ Repeated('&')) ||
        HasZeroByte(w ^ Repeated(0xE2))) {
      break;
    }
  }
  for (; i < n; ++i) {
    if (kSpecial[p[i]]) return i;
  }
  return std::string::npos;
}

}  // namespace

void EscapeForLineProtocol(std::string& json) {
  size_t pos = FindLineSpecial(json, 0);
  if (pos == std::string::npos) return;  // the common case: nothing to rewrite
  std::string out;
  out.reserve(json.size() + 64);
  size_t copied = 0;
  while (pos != std::string::npos) {
    const char* replacement = nullptr;
    size_t width = 1;
    switch (json[pos]) {
      case '<': replacement = "\\u003c"; break;
      case '>': replacement = "\\u003e"; break;
      case '&': replacement = "\\u0026"; break;
      default:  // 0xE2: U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (pos + 2 < json.size() && json[pos + 1] == '\x80' && (json[pos + 2] == '\xA8' || json[pos + 2] == '\xA9')) {
          replacement = json[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          width = 3;
        }
    }
    if (replacement != nullptr) {
      out.append(json, copied, pos - copied);
      out.append(replacement);
      copied = pos + width;
    }
    pos = FindLineSpecial(json, pos + width);
  }
  out.append(json, copied, std::string::npos);
  json = std::move(out);
}

}  // namespace nuvra::jsonobj
