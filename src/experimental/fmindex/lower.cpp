/*
 * Lower-cases UTF-8 text. Only ASCII A to Z are shifted directly; other code points are decoded
 * with utf8proc and mapped by its simple lower-case function, and each undecodable byte becomes
 * U+FFFD. Building and measuring apply the same per-code-point rules, so a length predicted before
 * a build matches the bytes later written.
 */
#include "experimental/fmindex/lower.h"

#include <utf8proc.h>

namespace nuvra::fmindex {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Calls emit(code point) for each decoded code point of text, U+FFFD for
// each invalid byte.
template <typename Emit>
void EachLowered(std::string_view text, Emit&& emit) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      const utf8proc_int32_t c = (*p >= 'A' && *p <= 'Z') ? *p + 32 : *p;
      emit(c);
      ++p;
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, end - p, &c);
    // A failed decode consumes one byte and emits U+FFFD, three bytes once encoded, so bad input
    // can triple in length.
    if (used <= 0) {
      emit(kReplacement);
      ++p;
      continue;
    }
    emit(utf8proc_tolower(c));
    p += used;
  }
}

// Must agree with utf8proc_encode_char, or LoweredLength would disagree with AppendLowered.
int EncodedLength(utf8proc_int32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

}  // namespace

void AppendLowered(std::string_view text, std::string* out) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, most of a typical text, go through a loop the compiler
    // vectorises; the rest through the decoder, up to the next ASCII byte.
    std::size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      const std::size_t at = out->size();
      // The output grows once per ASCII run and is written through a raw pointer, keeping appends
      // out of the inner loop.
      out->resize(at + (ascii - i));
      char* dst = out->data() + at;
      for (std::size_t k = i; k < ascii; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        dst[k - i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      i = ascii;
    }
    std::size_t other = i;
    while (other < text.size() && static_cast<unsigned char>(text[other]) >= 0x80) ++other;
    if (other > i) {
      EachLowered(text.substr(i, other - i), [out](utf8proc_int32_t c) {
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
        out->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      });
      i = other;
    }
  }
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLowered(text, &out);
  return out;
}

int64_t LoweredLength(std::string_view text) {
  int64_t n = 0;
  EachLowered(text, [&n](utf8proc_int32_t c) { n += EncodedLength(c); });
  return n;
}

int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    utf8proc_int32_t c = 0;
    // A failed decode still advances one byte, so each invalid byte counts once and the loop
    // always progresses.
    const utf8proc_ssize_t used = *p < 0x80 ? 1 : utf8proc_iterate(p, end - p, &c);
    p += used <= 0 ? 1 : used;
    ++n;
  }
  return n;
}

}  // namespace nuvra::fmindex
