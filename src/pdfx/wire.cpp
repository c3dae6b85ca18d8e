/*
 * Serialises and parses the RawInfo payload that the PDF engine's helper sends. The payload is two
 * little-endian u64 fields (page count, then version times ten) followed by five length-prefixed
 * strings in a fixed order. Encode and Decode walk the same five fields in the same order, so the
 * two lists must change together.
 */
#include "pdfx/wire.h"

namespace nuvra::pdfx {

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads from p[7] down to p[0], shifting each byte in, so p[0] ends as the least significant byte,
// matching PutU64's order.
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

namespace {

void PutText(std::string& out, std::string_view s) {
  PutU64(out, s.size());
  out += s;
}

bool TakeU64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = GetU64(in.data());
  in.remove_prefix(8);
  return true;
}

bool TakeText(std::string_view& in, std::string& s) {
  uint64_t n = 0;
  // A declared length larger than what remains fails instead of reading past the input; e.g. n=10
  // with 6 bytes left returns false.
  if (!TakeU64(in, n) || n > in.size()) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string EncodeRawInfo(const RawInfo& info) {
  std::string out;
  PutU64(out, static_cast<uint64_t>(info.page_count));
  PutU64(out, static_cast<uint64_t>(info.version_x10));
  for (const std::string* s : {&info.text, &info.title, &info.author, &info.producer, &info.creation_date}) {
    PutText(out, *s);
  }
  return out;
}

Result<RawInfo> DecodeRawInfo(std::string_view in) {
  RawInfo info;
  uint64_t pages = 0, version = 0;
  bool ok = TakeU64(in, pages) && TakeU64(in, version);
  for (std::string* s : {&info.text, &info.title, &info.author, &info.producer, &info.creation_date}) {
    ok = ok && TakeText(in, *s);
  }
  // Bytes left over after the fifth string also count as malformed, so decoding accepts only an
  // exact payload.
  if (!ok || !in.empty()) return Fail(Error::Corruption("malformed answer of the PDF engine instance"));
  info.page_count = static_cast<int64_t>(pages);
  info.version_x10 = static_cast<int64_t>(version);
  return info;
}

}  // namespace nuvra::pdfx
