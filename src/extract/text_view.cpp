#include "extract/text_view.h"

#include <utf8proc.h>

#include "filetype/extension.h"
#include "jsutil/text.h"

namespace nuvra::extract {

char32_t DecodeCharAt(std::string_view text, size_t pos, size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char c = s[pos];
  len = 1;
  if (c < 0x80) return c;
  int need;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= n) return 0xFFFD;
  for (int i = 1; i <= need; ++i) {
    unsigned char d = s[pos + i];
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

std::string_view TrimLeftJSView(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    char32_t c = DecodeCharAt(text, i, len);
    if (c == 0xFFFD && len == 1) break;
    if (!jsutil::IsJSSpace(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view TrimRightJSView(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last character.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = DecodeCharAt(text, start, len);
    if (start + len != end) break;  // the tail is not one whole character
    if (!jsutil::IsJSSpace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view TrimJSView(std::string_view text) { return TrimRightJSView(TrimLeftJSView(text)); }

bool IsBlankJS(std::string_view text) { return TrimLeftJSView(text).empty(); }

std::string LowerASCII(std::string_view text) { return jsutil::ASCIILower(text); }

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    char32_t c = DecodeCharAt(text, i, len);
    jsutil::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += len;
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (size_t at; (at = text.find(from, i)) != std::string_view::npos; i = at + from.size()) {
    out.append(text.substr(i, at - i));
    out.append(to);
  }
  out.append(text.substr(i));
  return out;
}

std::string LowerExt(std::string_view name) { return LowerUnicode(filetype::Ext(name)); }

}  // namespace nuvra::extract
