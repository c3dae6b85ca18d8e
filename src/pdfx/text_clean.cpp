#include "pdfx/text_clean.h"

#include <utf8proc.h>

#include <cstdlib>

namespace nuvra::pdfx {

namespace {

// Class A: characters whose NFKC form is what a reader of the page expects
// (ligatures, Hebrew and Arabic presentation forms, special spaces).
bool InClassA(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0}, {0x00B5, 0x00B5}, {0x037E, 0x037E}, {0x0EB3, 0x0EB3}, {0x2000, 0x200A},
      {0x202F, 0x202F}, {0x2126, 0x2126}, {0xFB00, 0xFB04}, {0xFB06, 0xFB06}, {0xFB20, 0xFB36},
      {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBA1},
      {0xFBA4, 0xFBA9}, {0xFBAE, 0xFBB1}, {0xFBD3, 0xFBDC}, {0xFBDE, 0xFBE7}, {0xFBEA, 0xFBF8},
      {0xFBFC, 0xFBFD}, {0xFC00, 0xFC5D}, {0xFC64, 0xFCF1}, {0xFCF5, 0xFD3D}, {0xFD88, 0xFD88},
      {0xFDF4, 0xFDF4}, {0xFDFA, 0xFDFB}, {0xFE71, 0xFE71}, {0xFE77, 0xFE77}, {0xFE79, 0xFE79},
      {0xFE7B, 0xFE7B}, {0xFE7D, 0xFE7D},
  };
  if (c < 0xA0) return false;
  for (const Range& r : kRanges) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

constexpr char32_t kLongST = 0xFB05;  // class B: the ligature of long s and t

// Decodes one UTF-8 character at text[i]; its length in len (1 for an
// invalid byte, which decodes to U+FFFD and is never in a class).
char32_t Decode(std::string_view text, std::size_t i, std::size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string NFKC(std::string_view run) {
  std::string in(run);
  utf8proc_uint8_t* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (out == nullptr) return in;
  std::string result(reinterpret_cast<char*>(out));
  std::free(out);
  return result;
}

}  // namespace

std::string NormalizeUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t len = 0;
    char32_t c = Decode(text, i, len);
    if (InClassA(c)) {
      std::size_t start = i;
      while (i < text.size()) {
        std::size_t l = 0;
        if (!InClassA(Decode(text, i, l))) break;
        i += l;
      }
      out += NFKC(text.substr(start, i - start));
    } else if (c == kLongST) {
      while (i < text.size()) {
        std::size_t l = 0;
        if (Decode(text, i, l) != kLongST) break;
        out += "\xC5\xBFt";  // U+017F U+0074
        i += l;
      }
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string CleanPageText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x02') {
      s += "-\n";
    } else if (c == '\r') {
      s += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += c;
    }
  }
  return NormalizeUnicode(s);
}

}  // namespace nuvra::pdfx
