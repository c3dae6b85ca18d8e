// Builders of hand-made media bytes for the reader tests: big- and
// little-endian numbers, ISO base media boxes, TIFF structures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::media::testing {

inline std::string BE(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A box with a 32-bit size.
inline std::string BoxOf(std::string_view typ, std::string_view payload) {
  return BE(8 + payload.size(), 4) + std::string(typ) + std::string(payload);
}
// A box whose payload is the concatenation of children.
inline std::string BoxOf(std::string_view typ, std::initializer_list<std::string> children) {
  std::string payload;
  for (const auto& c : children) payload += c;
  return BoxOf(typ, payload);
}
// A full box: version and flags, then the body.
inline std::string FullBox(std::string_view typ, uint8_t version, uint32_t flags, std::string_view body) {
  return BoxOf(typ, BE(version, 1) + BE(flags, 3) + std::string(body));
}

// A little-endian TIFF IFD entry; value holds the inline 4 bytes.
struct Entry {
  uint16_t tag;
  uint16_t typ;
  uint32_t count;
  std::string value;  // 4 bytes inline, or the offset already encoded
};

// Writes an IFD (count, entries, next offset) in little-endian order.
inline std::string IfdLE(std::initializer_list<Entry> entries, uint32_t next) {
  std::string s = LE(entries.size(), 2);
  for (const auto& e : entries) {
    std::string v = e.value;
    v.resize(4, '\0');
    s += LE(e.tag, 2) + LE(e.typ, 2) + LE(e.count, 4) + v;
  }
  return s + LE(next, 4);
}

}  // namespace nuvra::media::testing

namespace nuvra::media::testing {

// One TIFF field: tag, type, count and its value bytes (little-endian).
struct Field {
  uint16_t tag;
  uint16_t typ;
  uint32_t count;
  std::string bytes;
};

inline Field Ascii(uint16_t tag, std::string_view text) {
  return {tag, 2, static_cast<uint32_t>(text.size() + 1), std::string(text) + '\0'};
}
inline Field Short(uint16_t tag, uint16_t v) { return {tag, 3, 1, LE(v, 2)}; }
inline Field Long(uint16_t tag, uint32_t v) { return {tag, 4, 1, LE(v, 4)}; }
inline Field Rationals(uint16_t tag, std::initializer_list<std::pair<uint32_t, uint32_t>> values) {
  std::string b;
  for (auto [n, d] : values) b += LE(n, 4) + LE(d, 4);
  return {tag, 5, static_cast<uint32_t>(values.size()), b};
}

// Writes a little-endian TIFF structure IFD by IFD: values longer than 4
// bytes go right after their IFD. Write pointed-to IFDs first, then point
// the header at IFD0 with First.
class TiffWriter {
 public:
  TiffWriter() : out_(std::string("II*\0", 4) + LE(0, 4)) {}

  uint32_t Add(const std::vector<Field>& fields, uint32_t next = 0) {
    const uint32_t at = static_cast<uint32_t>(out_.size());
    const uint32_t data_at = at + 2 + 12 * static_cast<uint32_t>(fields.size()) + 4;
    std::string ifd = LE(fields.size(), 2), data;
    for (const Field& f : fields) {
      std::string value = f.bytes;
      if (value.size() > 4) {
        const uint32_t offset = data_at + static_cast<uint32_t>(data.size());
        data += value;
        if (data.size() % 2) data += '\0';
        value = LE(offset, 4);
      }
      value.resize(4, '\0');
      ifd += LE(f.tag, 2) + LE(f.typ, 2) + LE(f.count, 4) + value;
    }
    out_ += ifd + LE(next, 4) + data;
    return at;
  }
  void First(uint32_t offset) { out_.replace(4, 4, LE(offset, 4)); }
  // Raw bytes appended (for embedded pictures); returns their offset.
  uint32_t Append(std::string_view bytes) {
    const uint32_t at = static_cast<uint32_t>(out_.size());
    out_ += bytes;
    return at;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace nuvra::media::testing
