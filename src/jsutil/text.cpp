#include "jsutil/text.h"

#include <algorithm>

#include "jsutil/utf8.h"

namespace nuvra::jsutil {
namespace {

using Byte = unsigned char;

const Byte* Begin(std::string_view s) { return reinterpret_cast<const Byte*>(s.data()); }

// A position inside a text, found by counting UTF-16 units from the start.
struct Position {
  size_t byte = 0;          // where the character holding the unit starts
  size_t units = 0;         // units before that character
  bool inside_pair = false;  // the unit is the low half of the pair at byte
};

// Walks from `from` until `target` units have been passed or the text ends.
Position Locate(std::string_view text, Position from, size_t target) {
  const Byte* base = Begin(text);
  const Byte* end = base + text.size();
  const Byte* p = base + from.byte;
  size_t units = from.units;
  while (p < end && units < target) {
    if (*p < 0x80) {
      // Skip an ASCII run, but not past the target.
      size_t run = AsciiPrefix(p, end);
      run = std::min(run, target - units);
      if (run > 0) {
        p += run;
        units += run;
        continue;
      }
    }
    const size_t n = MultiByteLength(p, end);
    if (n == 4) {
      if (units + 1 == target) {
        return {static_cast<size_t>(p - base), units, true};
      }
      units += 2;
      p += 4;
    } else {
      units += 1;
      p += n == 0 ? 1 : n;
    }
  }
  return {static_cast<size_t>(p - base), units, false};
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.append(kReplacementUTF8, 3);
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append(kReplacementUTF8, 3);
  }
}

bool IsValidUTF8(std::string_view bytes) {
  const Byte* p = Begin(bytes);
  const Byte* end = p + bytes.size();
  while (p < end) {
    p += AsciiPrefix(p, end);
    if (p == end) break;
    const size_t n = MultiByteLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

size_t Len(std::string_view text) {
  const Byte* p = Begin(text);
  const Byte* end = p + text.size();
  size_t units = 0;
  while (p < end) {
    const size_t run = AsciiPrefix(p, end);
    units += run;
    p += run;
    if (p == end) break;
    const size_t n = MultiByteLength(p, end);
    units += n == 4 ? 2 : 1;
    p += n == 0 ? 1 : n;
  }
  return units;
}

namespace {

// Appends bytes with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
void AppendLenient(std::string& out, std::string_view bytes) {
  const Byte* base = Begin(bytes);
  const Byte* end = base + bytes.size();
  const Byte* p = base;
  const Byte* run_start = p;
  while (p < end) {
    p += AsciiPrefix(p, end);
    if (p == end) break;
    const size_t n = MultiByteLength(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run_start), static_cast<size_t>(p - run_start));
    out.append(kReplacementUTF8, 3);
    ++p;
    run_start = p;
  }
  out.append(reinterpret_cast<const char*>(run_start), static_cast<size_t>(end - run_start));
}

int64_t Resolve(int64_t pos, size_t length) {
  const auto len = static_cast<int64_t>(length);
  if (pos < 0) return std::max<int64_t>(0, len + pos);
  return std::min(pos, len);
}

}  // namespace

std::string Slice(std::string_view text, int64_t start, int64_t end) {
  size_t length = 0;
  if (start < 0 || end < 0) {
    length = Len(text);
  } else {
    // Only the part up to `end` matters; positions beyond the text clamp.
    length = static_cast<size_t>(std::max(start, end));
  }
  int64_t from = Resolve(start, length);
  int64_t to = Resolve(end, length);
  if (to <= from) return {};

  const Position a = Locate(text, Position{}, static_cast<size_t>(from));
  const Position b = Locate(text, a, static_cast<size_t>(to));
  std::string out;
  size_t copy_from = a.byte;
  if (a.inside_pair) {
    // The low half of a pair stands alone.
    out.append(kReplacementUTF8, 3);
    copy_from = a.byte + 4;
  }
  if (b.byte > copy_from) {
    out.reserve(b.byte - copy_from + 3);
    AppendLenient(out, text.substr(copy_from, b.byte - copy_from));
  }
  if (b.inside_pair) out.append(kReplacementUTF8, 3);  // the high half alone
  return out;
}

std::string Truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return Slice(text, 0, static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)));
}

bool IsJSSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0xA0) return false;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The white-space character that starts at p, as its byte length, or 0.
size_t SpaceAt(const Byte* p, const Byte* end) {
  if (*p < 0x80) return IsJSSpace(*p) ? 1 : 0;
  const size_t n = MultiByteLength(p, end);
  if (n == 0) return 0;
  return IsJSSpace(DecodeSequence(p, n)) ? n : 0;
}

// The white-space character that ends at end, as its byte length, or 0.
size_t SpaceBefore(const Byte* begin, const Byte* end) {
  if (end[-1] < 0x80) return IsJSSpace(end[-1]) ? 1 : 0;
  // Multi-byte spaces are two or three bytes long.
  for (size_t n = 2; n <= 3; ++n) {
    if (static_cast<size_t>(end - begin) < n) break;
    const Byte* p = end - n;
    if (MultiByteLength(p, end) == n) return IsJSSpace(DecodeSequence(p, n)) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string TrimJS(std::string_view text) {
  const Byte* begin = Begin(text);
  const Byte* end = begin + text.size();
  while (begin < end) {
    const size_t n = SpaceAt(begin, end);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = SpaceBefore(begin, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

std::string CollapseJSSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = DecodeAt(text, i);
    if (IsJSSpace(cp.value)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      in_space = false;
      if (cp.Valid()) {
        out.append(text.substr(i, cp.length));
      } else {
        out.append(kReplacementUTF8, 3);
      }
    }
    i += cp.length;
  }
  return out;
}

std::string EncodeURIComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto keep = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string DecodeUTF8(std::string_view bytes) {
  if (IsValidUTF8(bytes)) return std::string(bytes);
  // The WHATWG Encoding Standard's UTF-8 decoder.
  std::string out;
  out.reserve(bytes.size() + 8);
  char32_t code = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code = b & 0x07;
      } else {
        out.append(kReplacementUTF8, 3);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence so far is one maximal invalid subpart; the byte is read
      // again as the start of something new.
      code = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.append(kReplacementUTF8, 3);
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code = (code << 6) | (b & 0x3F);
    if (++seen == needed) {
      AppendUTF8(out, code);
      code = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) out.append(kReplacementUTF8, 3);
  return out;
}

namespace {

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view TrimASCIISpace(std::string_view text) {
  while (!text.empty() && IsASCIISpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsASCIISpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ASCIILower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace nuvra::jsutil
