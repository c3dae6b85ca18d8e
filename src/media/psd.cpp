#include "media/psd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "jsutil/text.h"

namespace nuvra::media {
namespace {

// A rejection of the document; only these become error results.
struct PsdError {
  std::string message;
};

constexpr const char* kBounds = "Offset is outside the bounds of the DataView";

const std::array<const char*, 10> kModeNames = {"bitmap", "grayscale", "indexed", "RGB", "CMYK",
                                                "",       "",          "multichannel", "duotone", "lab"};

// Keys whose block length is 8 bytes in a PSB.
bool LongKey(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kKeys = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                                             "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

bool ValidSig(std::string_view s) { return s == "8BIM" || s == "MeSa" || s == "AgHg" || s == "PHUT" || s == "DCSR"; }
bool ValidAddInfoSig(std::string_view s) { return s == "8BIM" || s == "8B64"; }


std::string Latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) jsutil::AppendUTF8(out, c);
  return out;
}

// One layer record, a node of the layer tree (children by index, so the
// tree of a document with many nested groups needs no recursion).
struct Layer {
  std::string name;
  uint32_t divider = 0;
  bool hasDivider = false;
  std::deque<size_t> children;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b), size_(static_cast<int64_t>(b.size())) {}

  PSD Read();

 private:
  void Need(int64_t n) const {
    if (n < 0 || off_ < 0 || off_ > size_ || n > size_ - off_) throw PsdError{kBounds};
  }
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(b_[static_cast<size_t>(off_++)]);
  }
  uint16_t U16() {
    Need(2);
    const auto* p = reinterpret_cast<const uint8_t*>(b_.data()) + off_;
    off_ += 2;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  uint32_t U32() {
    Need(4);
    const auto* p = reinterpret_cast<const uint8_t*>(b_.data()) + off_;
    off_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::string_view Raw(int64_t n) {
    Need(n);
    std::string_view s = b_.substr(static_cast<size_t>(off_), static_cast<size_t>(n));
    off_ += n;
    return s;
  }
  std::string ShortString(int64_t n) { return Latin1(Raw(n)); }
  std::string Pascal(int pad) {
    const int n = U8();
    std::string s = ShortString(n);
    int skipped = 0;
    while ((1 + n + skipped) % pad != 0) ++skipped;
    off_ += skipped;  // checked by the next read
    return s;
  }
  std::string UnicodeN(uint32_t n) {
    std::vector<uint16_t> units;
    units.reserve(n);
    for (uint32_t i = 0; i < n; ++i) units.push_back(U16());
    if (!units.empty() && units.back() == 0) units.pop_back();
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
      uint32_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        u = 0xFFFD;
      }
      jsutil::AppendUTF8(out, u);
    }
    return out;
  }

  // A length-prefixed section; afterwards the reader stands after its
  // padded length, however much or little the body read.
  template <class Body>
  void Section(int pad, bool skip_empty, bool long_length, Body&& body) {
    int64_t length = 0;
    if (long_length) {
      if (U32() != 0) throw PsdError{"Sizes larger than 4GB are not supported"};
    }
    length = U32();
    if (length == 0 && skip_empty) return;
    const int64_t start = off_;
    const int64_t end = off_ + length;
    if (end > size_) throw PsdError{"Section exceeds file size"};
    body([this, end] { return end - off_; });
    const int64_t rounded = (length + pad - 1) / pad * pad;
    off_ = start + rounded;
  }
  static void Skip(const std::function<int64_t()>&) {}

  std::string Realign(bool (*valid)(std::string_view)) {
    const int64_t p = off_;
    std::string_view last;
    for (int d = 0; d <= 8; ++d) {
      const int64_t at = p + (d % 2 == 1 ? (d + 1) / 2 : -(d / 2));
      if (at < 0 || at + 4 > size_) continue;
      last = b_.substr(static_cast<size_t>(at), 4);
      if (valid(last)) {
        off_ = at + 4;
        return std::string(last);
      }
    }
    throw PsdError{fmt::format("Invalid signature: '{}' at 0x{:x}", Latin1(last), p)};
  }

  void LayerInfo();
  size_t LayerRecord();
  void AdditionalInfo(Layer* layer);
  void CheckRect(const char* message) {
    const int64_t top = I32(), left = I32(), bottom = I32(), right = I32();
    if (bottom - top < 0 || bottom - top > limit_ || right - left < 0 || right - left > limit_) {
      throw PsdError{message};
    }
  }

  std::string_view b_;
  int64_t size_;
  int64_t off_ = 0;
  bool large_ = false;
  bool global_alpha_ = false;
  int64_t limit_ = 30000;
  std::vector<Layer> nodes_;
  std::deque<size_t> layers_;  // the top level of the tree
};

PSD Reader::Read() {
  const std::string_view sig = Raw(4);
  if (sig != "8BPS") throw PsdError{fmt::format("Invalid signature: '{}' at 0x0", Latin1(sig))};
  const int version = U16();
  if (version != 1 && version != 2) throw PsdError{fmt::format("Invalid PSD file version: {}", version)};
  large_ = version == 2;
  limit_ = large_ ? 300000 : 30000;
  Raw(6);
  PSD psd;
  const uint32_t channels = U16();
  const uint32_t height = U32();
  const uint32_t width = U32();
  const uint32_t bits = U16();
  const uint32_t mode = U16();
  if (width > limit_ || height > limit_) throw PsdError{fmt::format("Invalid size: {}x{}", width, height)};
  if (channels > 16) throw PsdError{fmt::format("Invalid channel count: {}", channels)};
  if (bits != 1 && bits != 8 && bits != 16 && bits != 32) {
    throw PsdError{fmt::format("Invalid bitsPerChannel: {}", bits)};
  }
  if (mode > 3) {
    const std::string name = mode < kModeNames.size() ? kModeNames[mode] : std::to_string(mode);
    throw PsdError{fmt::format("Color mode not supported: {}", name)};
  }
  Section(1, true, false, [&](auto left) {
    if (mode != 2) return;
    if (left() != 768) throw PsdError{"Invalid color palette size"};
    psd.palette = std::string(Raw(768));
  });
  Section(1, true, false, [&](auto left) {
    while (left() >= 1) {
      Realign(ValidSig);
      U16();
      Pascal(2);
      Section(2, true, false, Skip);
    }
  });
  Section(1, true, large_, [&](auto left) {
    Section(2, true, large_, [&](auto) { LayerInfo(); });
    if (left() > 0) Section(1, true, false, Skip);
    while (left() >= 1) {
      // left() >= 1 keeps off_ inside the section, itself inside the file.
      while (left() >= 1 && b_[static_cast<size_t>(off_)] == 0) ++off_;
      if (left() < 12) break;  // the rest is skipped by the section end
      AdditionalInfo(nullptr);
    }
  });
  // Names in pre-order: a group, then its members.
  std::vector<size_t> stack(layers_.rbegin(), layers_.rend());
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    if (!nodes_[i].name.empty()) psd.LayerNames.push_back(nodes_[i].name);
    stack.insert(stack.end(), nodes_[i].children.rbegin(), nodes_[i].children.rend());
  }
  psd.Width = static_cast<int>(width);
  psd.Height = static_cast<int>(height);
  psd.ColorMode = static_cast<int>(mode);
  psd.channels = static_cast<int>(channels);
  psd.bits = static_cast<int>(bits);
  psd.large = large_;
  psd.globalAlpha = global_alpha_;
  psd.imageData = off_;
  return psd;
}

void Reader::LayerInfo() {
  int count = I16();
  if (count < 0) {
    global_alpha_ = true;
    count = -count;
  }
  std::vector<size_t> records;
  for (int i = 0; i < count; ++i) records.push_back(LayerRecord());
  // Taking the records from the last and putting each in front gives every
  // group its members in file order; layers of an earlier block stay after.
  std::vector<std::deque<size_t>*> open = {&layers_};
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    Layer& l = nodes_[*it];
    if (l.hasDivider && (l.divider == 1 || l.divider == 2)) {
      open.back()->push_front(*it);
      open.push_back(&l.children);
    } else if (l.hasDivider && l.divider == 3) {
      if (open.size() > 1) open.pop_back();
    } else {
      open.back()->push_front(*it);
    }
  }
}

size_t Reader::LayerRecord() {
  CheckRect("Invalid layer size");
  const int channels = U16();
  for (int c = 0; c < channels; ++c) {
    I16();
    if (large_ && U32() != 0) throw PsdError{"Sizes larger than 4GB are not supported"};
    U32();
  }
  const int64_t at = off_;
  const std::string_view sig = Raw(4);
  if (sig != "8BIM") throw PsdError{fmt::format("Invalid signature: '{}' at 0x{:x}", Latin1(sig), at)};
  Raw(8);
  nodes_.emplace_back();
  const size_t index = nodes_.size() - 1;
  Section(1, true, false, [&](auto left) {
    Section(1, true, false, [&](auto) { CheckRect("Invalid mask size"); });
    Section(1, true, false, Skip);
    nodes_[index].name = Pascal(1);
    while (left() >= 5) {
      if (off_ >= 0 && off_ + 4 <= size_ && ValidAddInfoSig(b_.substr(static_cast<size_t>(off_), 4))) break;
      ++off_;
    }
    while (left() >= 12) AdditionalInfo(&nodes_[index]);
  });
  return index;
}

void Reader::AdditionalInfo(Layer* layer) {
  const std::string sig = Realign(ValidAddInfoSig);
  const std::string key(Raw(4));
  const bool long_length = sig == "8B64" || (large_ && LongKey(key));
  // nodes_ may grow inside (a document-level layer block): keep the index.
  const size_t index = layer ? static_cast<size_t>(layer - nodes_.data()) : 0;
  Section(2, false, long_length, [&](auto left) {
    try {
      if (layer && (key == "lsct" || key == "lsdk")) {
        const uint32_t divider = U32();
        nodes_[index].divider = divider;
        nodes_[index].hasDivider = true;
      } else if (layer && key == "luni" && left() > 4) {
        const uint32_t n = U32();
        if (left() >= 2 * int64_t{n}) nodes_[index].name = UnicodeN(n);
      } else if (!layer && (key == "Lr16" || key == "Lr32")) {
        LayerInfo();
      }
    } catch (const PsdError&) {
      // A damaged block is skipped; the section end puts the reader after it.
    }
  });
}

// PackBits: stops when either side is used up; short rows keep their zeros.
void UnpackBits(std::string_view src, std::span<uint8_t> dst) {
  size_t i = 0, o = 0;
  while (i < src.size() && o < dst.size()) {
    const int h = static_cast<int8_t>(src[i++]);
    if (h >= 0) {
      const size_t n = std::min({static_cast<size_t>(h) + 1, src.size() - i, dst.size() - o});
      std::memcpy(dst.data() + o, src.data() + i, n);
      i += static_cast<size_t>(h) + 1;
      o += n;
    } else if (h != -128) {
      if (i >= src.size()) break;
      const uint8_t v = static_cast<uint8_t>(src[i++]);
      const size_t n = std::min(static_cast<size_t>(1 - h), dst.size() - o);
      std::memset(dst.data() + o, v, n);
      o += n;
    }
  }
}

uint32_t BE(std::string_view b, int64_t at, int width) {
  uint32_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(at + k)]);
  return v;
}

// Whether the colour mode shows channel c: bitmap and indexed documents
// read channel 0, grayscale also channel 3 as alpha, RGB channels 0 to 3.
bool ChannelShown(int mode, int c) {
  switch (mode) {
    case 1: return c == 0 || c == 3;
    case 3: return c >= 0 && c <= 3;
    default: return c == 0;
  }
}

// The 8-bit value of sample x of a row: the high byte of a 16-bit sample;
// a 32-bit linear float clamped to [0, 1] and gamma-encoded.
uint8_t Sample(const uint8_t* row, int64_t x, int bits) {
  switch (bits) {
    case 16:
      return row[2 * x];
    case 32: {
      const uint8_t* p = row + 4 * x;
      float v = std::bit_cast<float>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
      if (!(v > 0)) v = 0;  // NaN included
      if (v > 1) v = 1;
      return static_cast<uint8_t>(std::round(std::pow(static_cast<double>(v), 0.45454545454545453) * 255));
    }
    default:
      return row[x];
  }
}

int64_t RowBytes(const PSD& psd) {
  const int64_t w = psd.Width;
  return psd.bits == 1 ? (w + 7) / 8 : w * std::max(1, psd.bits / 8);
}

// Where the composite's rows are, found by the checks that need no pixel
// memory.
struct Layout {
  PSD psd;
  uint32_t compression = 0;
  int64_t table = 0;  // the PackBits byte counts (compression 1)
  int64_t w = 0, h = 0, row_bytes = 0;
  int planes_used = 0;  // the modes read at most channels 0 to 3
  int count_width = 2;
  // Where the rows of each used channel start: raw planes follow each other;
  // PackBits rows follow their byte-count table. -1: a channel past the end
  // of raw data, which has no data.
  std::vector<int64_t> first_row;
  bool HasData(int c) const { return first_row[static_cast<size_t>(c)] >= 0 && ChannelShown(psd.ColorMode, c); }
};

// With `bounded`, a composite that PSDCompositeBytes counts above
// kMaxPSDCompositeBytes is refused before the data is looked at.
Result<Layout> Locate(std::string_view bytes, bool bounded) {
  auto read = ReadPSD(bytes);
  if (!read) return Fail(read.error());
  Layout l;
  l.psd = std::move(*read);
  const PSD& psd = l.psd;
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t at = psd.imageData;
  if (at < 0 || at + 2 > size) return Fail(Error("PSD has no composite image data to render"));
  l.compression = BE(bytes, at, 2);
  at += 2;
  if (l.compression > 1) return Fail(Error(fmt::format("Compression type not supported: {}", l.compression)));
  const int64_t w = psd.Width, h = psd.Height;
  // Without channels there is no data at all, only a declared size: nothing
  // to render, and nothing to allocate a picture for.
  if (w <= 0 || h <= 0 || psd.channels == 0) return Fail(Error("PSD has no composite image data to render"));
  if (bounded && PSDCompositeBytes(psd) > kMaxPSDCompositeBytes) {
    return Fail(Error(fmt::format("PSD composite is too large to render ({}x{})", w, h)));
  }
  l.w = w;
  l.h = h;
  l.row_bytes = RowBytes(psd);
  const int64_t plane_size = h * l.row_bytes;
  l.planes_used = std::min(psd.channels, 4);
  l.count_width = psd.large ? 4 : 2;
  l.table = at;
  constexpr const char* kTruncated = "PSD composite image data is truncated";
  l.first_row.assign(static_cast<size_t>(l.planes_used), -1);
  if (l.compression == 0) {
    for (int c = 0; c < l.planes_used; ++c) {
      const int64_t start = at + c * plane_size;
      if (start + plane_size > size) {
        if (c == 0) return Fail(Error(kTruncated));
        break;
      }
      l.first_row[static_cast<size_t>(c)] = start;
    }
  } else {
    const int64_t table = h * psd.channels * l.count_width;
    if (at + table > size) return Fail(Error(kTruncated));
    // Whether all used rows lie in the file, before any pixel memory exists.
    int64_t pos = at + table, packed = 0;
    for (int c = 0; c < l.planes_used; ++c) {
      l.first_row[static_cast<size_t>(c)] = pos;
      for (int64_t y = 0; y < h; ++y) pos += BE(bytes, at + (c * h + y) * l.count_width, l.count_width);
      packed = pos - (at + table);
      if (pos > size) return Fail(Error(kTruncated));
    }
    // Two packed bytes give at most 128: rows that could not fill the
    // declared planes mean a damaged or crafted file, not one to allocate for.
    if (packed * 64 < l.planes_used * plane_size) return Fail(Error(kTruncated));
  }
  return l;
}

}  // namespace

// Decodes the composite row by row. Each channel's row is converted into the
// picture's row as it is decoded, so no full plane is held; channels without
// data leave 0 (alpha 255). A 1-bit document's planes are an eighth of a
// byte per pixel and are held whole: outside bitmap mode a sample is read a
// byte per pixel across the plane, and a sample past the plane's end reads
// as 0.
struct PSDCompositeRows::Decoder {
  std::string_view bytes;
  Layout l;
  int64_t y = 0;
  std::vector<int64_t> cursor;                  // PackBits: where channel c's next row starts
  std::vector<std::vector<uint8_t>> unpacked;   // PackBits: channel c's current row
  std::vector<std::vector<uint8_t>> planes;     // 1-bit documents, loaded with the first row
  bool loaded = false;

  Decoder(std::string_view b, Layout layout) : bytes(b), l(std::move(layout)) {
    cursor = l.first_row;
    unpacked.resize(static_cast<size_t>(l.planes_used));
  }

  // Row `row` of channel c (rows of a channel are asked for in order): a view
  // of raw data, or the unpacked row (zeros where it decodes short).
  const uint8_t* ChannelRow(int c, int64_t row) {
    if (l.compression == 0) {
      return reinterpret_cast<const uint8_t*>(bytes.data()) + l.first_row[static_cast<size_t>(c)] + row * l.row_bytes;
    }
    const int64_t n = BE(bytes, l.table + (c * l.h + row) * l.count_width, l.count_width);
    auto& out = unpacked[static_cast<size_t>(c)];
    out.assign(static_cast<size_t>(l.row_bytes), 0);
    int64_t& p = cursor[static_cast<size_t>(c)];
    UnpackBits(bytes.substr(static_cast<size_t>(p), static_cast<size_t>(n)), out);
    p += n;
    return out.data();
  }

  void LoadPlanes() {
    loaded = true;
    planes.resize(static_cast<size_t>(l.planes_used));
    for (int c = 0; c < l.planes_used; ++c) {
      if (!l.HasData(c)) continue;
      auto& plane = planes[static_cast<size_t>(c)];
      plane.resize(static_cast<size_t>(l.h * l.row_bytes));
      for (int64_t row = 0; row < l.h; ++row) {
        std::memcpy(plane.data() + row * l.row_bytes, ChannelRow(c, row), static_cast<size_t>(l.row_bytes));
      }
    }
  }

  void OneBitRow(uint8_t* out) {
    if (!loaded) LoadPlanes();
    const PSD& psd = l.psd;
    auto sample = [&](int c, int64_t p) -> uint8_t {
      if (c >= l.planes_used) return 0;
      const auto& plane = planes[static_cast<size_t>(c)];
      return p < static_cast<int64_t>(plane.size()) ? plane[static_cast<size_t>(p)] : 0;
    };
    const bool has_alpha = l.planes_used >= 4 && !planes[3].empty();
    for (int64_t x = 0; x < l.w; ++x, out += 4) {
      const int64_t p = y * l.w + x;
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (psd.ColorMode) {
        case 0: {
          const int64_t byte = y * l.row_bytes + x / 8;
          const bool black = byte < static_cast<int64_t>(planes[0].size()) &&
                             (planes[0][static_cast<size_t>(byte)] & (0x80 >> (x % 8))) != 0;
          r = g = b = black ? 0 : 255;
          break;
        }
        case 1:
          r = g = b = sample(0, p);
          if (has_alpha) a = sample(3, p);
          break;
        case 2:
          if (psd.palette.size() == 768) {
            const uint8_t i = sample(0, p);
            r = static_cast<uint8_t>(psd.palette[i]);
            g = static_cast<uint8_t>(psd.palette[256 + i]);
            b = static_cast<uint8_t>(psd.palette[512 + i]);
          }
          break;
        default:
          r = sample(0, p);
          g = sample(1, p);
          b = sample(2, p);
          if (has_alpha) a = sample(3, p);
          break;
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }

  void Next(uint8_t* rgba) {
    if (y >= l.h) return;
    if (l.psd.bits == 1) {
      OneBitRow(rgba);
      ++y;
      return;
    }
    const PSD& psd = l.psd;
    std::memset(rgba, 0, static_cast<size_t>(4 * l.w));
    for (int64_t x = 0; x < l.w; ++x) rgba[4 * x + 3] = 255;
    const bool palette = psd.palette.size() == 768;
    for (int c = 0; c < l.planes_used; ++c) {
      if (!l.HasData(c)) continue;
      const uint8_t* row = ChannelRow(c, y);
      uint8_t* out = rgba;
      for (int64_t x = 0; x < l.w; ++x, out += 4) {
        switch (psd.ColorMode) {
          case 0:  // set bits are black
            out[0] = out[1] = out[2] = (row[x / 8] & (0x80 >> (x % 8))) != 0 ? 0 : 255;
            break;
          case 1:
            if (c == 0) {
              out[0] = out[1] = out[2] = Sample(row, x, psd.bits);
            } else {
              out[3] = Sample(row, x, psd.bits);
            }
            break;
          case 2:
            if (palette) {
              const uint8_t i = Sample(row, x, psd.bits);
              out[0] = static_cast<uint8_t>(psd.palette[i]);
              out[1] = static_cast<uint8_t>(psd.palette[256 + i]);
              out[2] = static_cast<uint8_t>(psd.palette[512 + i]);
            }
            break;
          default:
            out[c] = Sample(row, x, psd.bits);
            break;
        }
      }
    }
    ++y;
  }

  int64_t HeldBytes() const {
    int64_t held = l.compression == 1 ? l.planes_used * l.row_bytes : 0;
    if (l.psd.bits == 1) {
      for (int c = 0; c < l.planes_used; ++c) held += l.HasData(c) ? l.h * l.row_bytes : 0;
    }
    return held;
  }
};

Result<PSD> ReadPSD(std::string_view bytes) {
  try {
    return Reader(bytes).Read();
  } catch (const PsdError& e) {
    return Fail(Error::Corruption(e.message));
  }
}

int64_t PSDCompositeBytes(const PSD& psd) {
  const int64_t w = psd.Width, h = psd.Height;
  if (w <= 0 || h <= 0) return 0;
  const int64_t row_bytes = RowBytes(psd);
  int64_t read = 0;
  for (int c = 0; c < std::min(psd.channels, 4); ++c) read += ChannelShown(psd.ColorMode, c) ? h * row_bytes : 0;
  return 4 * w * h + read;
}

Result<PSDCompositeRows> PSDCompositeRows::Open(std::string_view bytes) {
  auto layout = Locate(bytes, false);
  if (!layout) return Fail(layout.error());
  PSDCompositeRows rows;
  rows.d_ = std::make_unique<Decoder>(bytes, std::move(*layout));
  return rows;
}

PSDCompositeRows::PSDCompositeRows() = default;
PSDCompositeRows::PSDCompositeRows(PSDCompositeRows&&) noexcept = default;
PSDCompositeRows& PSDCompositeRows::operator=(PSDCompositeRows&&) noexcept = default;
PSDCompositeRows::~PSDCompositeRows() = default;

int PSDCompositeRows::width() const { return static_cast<int>(d_->l.w); }
int PSDCompositeRows::height() const { return static_cast<int>(d_->l.h); }
int64_t PSDCompositeRows::HeldBytes() const { return d_->HeldBytes(); }
int64_t PSDCompositeRows::ChannelBytes() const {
  const PSD& psd = d_->l.psd;
  return PSDCompositeBytes(psd) - 4 * int64_t{psd.Width} * psd.Height;
}
void PSDCompositeRows::Next(uint8_t* rgba) { d_->Next(rgba); }

Result<PSDImage> ReadPSDComposite(std::string_view bytes) {
  auto layout = Locate(bytes, true);
  if (!layout) return Fail(layout.error());
  PSDCompositeRows::Decoder d(bytes, std::move(*layout));
  PSDImage img;
  img.width = static_cast<int>(d.l.w);
  img.height = static_cast<int>(d.l.h);
  img.rgba.assign(static_cast<size_t>(d.l.w * d.l.h * 4), 0);
  for (int64_t y = 0; y < d.l.h; ++y) d.Next(img.rgba.data() + y * d.l.w * 4);
  return img;
}

}  // namespace nuvra::media
