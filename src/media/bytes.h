// Fixed-width integer reads from a byte buffer, big- and little-endian, for
// the media readers. The caller checks that off + width lies inside d.
#pragma once

#include <cstdint>
#include <string_view>

namespace nuvra::media {

inline uint8_t U8(std::string_view d, size_t off) { return static_cast<uint8_t>(d[off]); }

inline uint16_t U16BE(std::string_view d, size_t off) {
  return static_cast<uint16_t>((U8(d, off) << 8) | U8(d, off + 1));
}
inline uint32_t U24BE(std::string_view d, size_t off) {
  return (uint32_t{U8(d, off)} << 16) | (uint32_t{U8(d, off + 1)} << 8) | U8(d, off + 2);
}
inline uint32_t U32BE(std::string_view d, size_t off) {
  return (uint32_t{U8(d, off)} << 24) | (uint32_t{U8(d, off + 1)} << 16) | (uint32_t{U8(d, off + 2)} << 8) |
         U8(d, off + 3);
}
inline uint64_t U64BE(std::string_view d, size_t off) {
  return (uint64_t{U32BE(d, off)} << 32) | U32BE(d, off + 4);
}

inline uint16_t U16LE(std::string_view d, size_t off) {
  return static_cast<uint16_t>(U8(d, off) | (U8(d, off + 1) << 8));
}
inline uint32_t U24LE(std::string_view d, size_t off) {
  return uint32_t{U8(d, off)} | (uint32_t{U8(d, off + 1)} << 8) | (uint32_t{U8(d, off + 2)} << 16);
}
inline uint32_t U32LE(std::string_view d, size_t off) {
  return uint32_t{U8(d, off)} | (uint32_t{U8(d, off + 1)} << 8) | (uint32_t{U8(d, off + 2)} << 16) |
         (uint32_t{U8(d, off + 3)} << 24);
}
inline uint64_t U64LE(std::string_view d, size_t off) {
  return uint64_t{U32LE(d, off)} | (uint64_t{U32LE(d, off + 4)} << 32);
}

// True when d holds `tag` at off (and is long enough for it).
inline bool At(std::string_view d, size_t off, std::string_view tag) {
  return off <= d.size() && d.size() - off >= tag.size() && d.compare(off, tag.size(), tag) == 0;
}

}  // namespace nuvra::media
