// HEIC/HEIF through libheif and AVIF through libavif. Both parse the
// container first; the declared size is checked there, before the image
// decoder allocates its planes, so a grid or item that claims a huge size
// is refused at the cost of reading a few boxes. What the decode of the
// primary item will decode and hold is read from the same boxes (ItemBoxes
// below): a grid decodes every tile it references, once per reference, so a
// few kilobytes naming one tile a thousand times can cost minutes.
#include <avif/avif.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "imaging/codecs.h"

namespace nuvra::imaging::codecs {
namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct AvifFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

Error HeifError(const heif_error& err) {
  std::string_view text = err.message ? err.message : "decode error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return Error::Corruption(fmt::format("heif: {}", text));
}

bool Oversize(int64_t width, int64_t height, int64_t max_pixels) {
  return width < 1 || height < 1 || width * height > max_pixels;
}

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Big-endian fields of a box, each read checked: past the end it gives 0
// and marks the reader failed.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> b) : b_(b) {}
  uint64_t Get(size_t n) {
    if (failed_ || b_.size() - at_ < n) {
      failed_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }
  // A field of 0, 4 or 8 bytes (the sizes iloc allows).
  uint64_t GetSized(uint64_t n) {
    if (n != 0 && n != 4 && n != 8) failed_ = true;
    return Get(static_cast<size_t>(n));
  }
  bool failed() const { return failed_; }
  std::span<const uint8_t> Rest() const { return failed_ ? std::span<const uint8_t>() : b_.subspan(at_); }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
  bool failed_ = false;
};

// Calls fn(type, body) for the boxes laid end to end in `data`, up to the
// first that does not fit.
template <class Fn>
void ForEachBox(std::span<const uint8_t> data, Fn fn) {
  while (data.size() >= 8) {
    Fields f(data);
    uint64_t size = f.Get(4);
    const auto type = static_cast<uint32_t>(f.Get(4));
    size_t head = 8;
    if (size == 1) {
      size = f.Get(8);
      head = 16;
    } else if (size == 0) {
      size = data.size();
    }
    if (f.failed() || size < head || size > data.size()) return;
    fn(type, data.subspan(head, static_cast<size_t>(size) - head));
    data = data.subspan(static_cast<size_t>(size));
  }
}

// What the item boxes of a HEIF file (HEIC and AVIF alike) say about each
// item: enough to count what decoding the primary item decodes and holds.
struct Item {
  uint32_t type = 0;
  int64_t width = 0, height = 0;       // its "ispe"
  int chroma = -1;                     // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4 (hvcC, av1C)
  int bit_depth = 0;
  std::vector<uint32_t> derived_from;  // "dimg", in order
  std::vector<uint32_t> auxiliary_of;  // "auxl"
  uint8_t construction = 0;            // iloc: 0 in the file, 1 in idat
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset (base added), length
};

struct ItemBoxes {
  uint32_t primary = 0;
  std::map<uint32_t, Item> items;
  std::span<const uint8_t> idat;
};

void ReadIloc(std::span<const uint8_t> body, ItemBoxes& boxes) {
  Fields f(body);
  const auto version = f.Get(1);
  f.Get(3);
  const uint64_t sizes = f.Get(2);
  const uint64_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15, base_size = (sizes >> 4) & 15;
  const uint64_t index_size = version >= 1 ? sizes & 15 : 0;
  const uint64_t count = f.Get(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && !f.failed(); ++i) {
    Item& item = boxes.items[static_cast<uint32_t>(f.Get(version < 2 ? 2 : 4))];
    item.construction = version >= 1 ? static_cast<uint8_t>(f.Get(2) & 15) : 0;
    f.Get(2);  // data reference
    const uint64_t base = f.GetSized(base_size);
    const uint64_t extents = f.Get(2);
    item.extents.clear();
    for (uint64_t e = 0; e < extents && !f.failed(); ++e) {
      f.GetSized(index_size);
      const uint64_t offset = f.GetSized(offset_size);
      const uint64_t length = f.GetSized(length_size);
      if (!f.failed()) item.extents.emplace_back(base + offset, length);
    }
  }
}

void ReadIref(std::span<const uint8_t> body, ItemBoxes& boxes) {
  Fields head(body);
  const size_t id_size = head.Get(1) == 0 ? 2 : 4;
  ForEachBox(body.subspan(std::min<size_t>(4, body.size())), [&](uint32_t type, std::span<const uint8_t> ref) {
    Fields f(ref);
    Item& from = boxes.items[static_cast<uint32_t>(f.Get(id_size))];
    const uint64_t count = f.Get(2);
    std::vector<uint32_t>* to = type == FourCC("dimg") ? &from.derived_from
                                : type == FourCC("auxl") ? &from.auxiliary_of
                                                         : nullptr;
    for (uint64_t i = 0; to && i < count; ++i) {
      const auto id = static_cast<uint32_t>(f.Get(id_size));
      if (f.failed()) break;
      to->push_back(id);
    }
  });
}

void ReadIprp(std::span<const uint8_t> body, ItemBoxes& boxes) {
  std::vector<std::pair<uint32_t, std::span<const uint8_t>>> properties;
  ForEachBox(body, [&](uint32_t type, std::span<const uint8_t> inner) {
    if (type == FourCC("ipco")) {
      ForEachBox(inner, [&](uint32_t t, std::span<const uint8_t> p) { properties.emplace_back(t, p); });
    }
  });
  ForEachBox(body, [&](uint32_t type, std::span<const uint8_t> ipma) {
    if (type != FourCC("ipma")) return;
    Fields f(ipma);
    const auto version = f.Get(1);
    const bool wide_index = (f.Get(3) & 1) != 0;
    const uint64_t entries = f.Get(4);
    for (uint64_t i = 0; i < entries && !f.failed(); ++i) {
      const auto id = static_cast<uint32_t>(f.Get(version < 1 ? 2 : 4));
      const uint64_t count = f.Get(1);
      for (uint64_t a = 0; a < count && !f.failed(); ++a) {
        const uint64_t index = wide_index ? f.Get(2) & 0x7FFF : f.Get(1) & 0x7F;
        if (f.failed() || index == 0 || index > properties.size()) continue;
        const auto& [ptype, p] = properties[index - 1];
        Item& item = boxes.items[id];
        Fields pf(p);
        if (ptype == FourCC("ispe")) {
          pf.Get(4);
          const auto w = static_cast<int64_t>(pf.Get(4)), h = static_cast<int64_t>(pf.Get(4));
          if (!pf.failed()) item.width = w, item.height = h;
        } else if (ptype == FourCC("hvcC") && p.size() >= 18) {
          item.chroma = p[16] & 3;
          item.bit_depth = 8 + (p[17] & 7);
        } else if (ptype == FourCC("av1C") && p.size() >= 3) {
          const bool high = (p[2] & 0x40) != 0, twelve = (p[2] & 0x20) != 0, mono = (p[2] & 0x10) != 0;
          const bool sub_x = (p[2] & 0x08) != 0, sub_y = (p[2] & 0x04) != 0;
          item.chroma = mono ? 0 : sub_x && sub_y ? 1 : sub_x ? 2 : 3;
          item.bit_depth = high ? (twelve ? 12 : 10) : 8;
        }
      }
    }
  });
}

// The item boxes of the file's "meta" box; nothing when it has none.
ItemBoxes ReadItemBoxes(std::span<const uint8_t> bytes) {
  ItemBoxes boxes;
  ForEachBox(bytes, [&](uint32_t type, std::span<const uint8_t> meta) {
    if (type != FourCC("meta") || meta.size() < 4) return;
    ForEachBox(meta.subspan(4), [&](uint32_t t, std::span<const uint8_t> body) {
      Fields f(body);
      if (t == FourCC("pitm")) {
        const size_t id_size = f.Get(1) == 0 ? 2 : 4;
        f.Get(3);
        boxes.primary = static_cast<uint32_t>(f.Get(id_size));
      } else if (t == FourCC("iinf")) {
        const size_t count_size = f.Get(1) == 0 ? 2 : 4;
        f.Get(3);
        f.Get(count_size);
        ForEachBox(f.Rest(), [&](uint32_t it, std::span<const uint8_t> infe) {
          Fields e(infe);
          const auto version = e.Get(1);
          e.Get(3);
          if (it != FourCC("infe") || version < 2) return;
          const auto id = static_cast<uint32_t>(e.Get(version == 2 ? 2 : 4));
          e.Get(2);  // protection
          const auto item_type = static_cast<uint32_t>(e.Get(4));
          if (!e.failed()) boxes.items[id].type = item_type;
        });
      } else if (t == FourCC("iloc")) {
        ReadIloc(body, boxes);
      } else if (t == FourCC("iref")) {
        ReadIref(body, boxes);
      } else if (t == FourCC("iprp")) {
        ReadIprp(body, boxes);
      } else if (t == FourCC("idat")) {
        boxes.idat = body;
      }
    });
  });
  return boxes;
}

// The first `n` bytes of an item's data, fewer when it has fewer or they
// lie outside the file.
std::vector<uint8_t> ItemHead(std::span<const uint8_t> bytes, const ItemBoxes& boxes, const Item& item, size_t n) {
  std::vector<uint8_t> out;
  if (item.construction > 1) return out;
  const std::span<const uint8_t> source = item.construction == 1 ? boxes.idat : bytes;
  for (const auto& [offset, length] : item.extents) {
    if (out.size() >= n || offset > source.size()) break;
    const uint64_t available = source.size() - offset;
    const uint64_t take = std::min<uint64_t>({length == 0 ? available : length, available, n - out.size()});
    out.insert(out.end(), source.begin() + static_cast<ptrdiff_t>(offset),
               source.begin() + static_cast<ptrdiff_t>(offset + take));
    if (take < length) break;
  }
  return out;
}

bool IsDerived(uint32_t type) { return type == FourCC("grid") || type == FourCC("iden") || type == FourCC("iovl"); }

// Counts stop growing here (sums of counts at most this never overflow).
constexpr int64_t kCountCap = int64_t{1} << 61;
int64_t CappedSum(int64_t a, int64_t b) { return std::min(kCountCap, a + b); }

// Derived items of derived items: real files nest at most two deep, and a
// chain that loops back must not recurse without end.
constexpr int kMaxDerivationDepth = 8;

// Pixels a derived item's references may decode beyond four times what it
// shows: a small picture is often one tile of 512 × 512 or more.
constexpr int64_t kDerivedSlackPixels = int64_t{2048} * 2048;

// What decoding an item decodes: the pixels of the coded items it is made
// of, once per reference (a tile referenced twice decodes twice).
struct Cost {
  int64_t pixels = 0;
  int64_t coded = 0;          // coded items decoded
  int64_t largest = 0;        // pixels of the largest of them
  int64_t largest_bytes = 0;  // coded bytes of the largest of them by bytes
  int chroma = -1, bit_depth = 0;

  void Add(const Cost& part) {
    pixels = CappedSum(pixels, part.pixels);
    coded = CappedSum(coded, part.coded);
    largest = std::max(largest, part.largest);
    largest_bytes = std::max(largest_bytes, part.largest_bytes);
    if (chroma < 0) chroma = part.chroma;
    bit_depth = std::max(bit_depth, part.bit_depth);
  }
};

class CostWalk {
 public:
  CostWalk(const ItemBoxes& boxes, int64_t file_bytes, std::string_view codec)
      : boxes_(boxes), file_bytes_(file_bytes), codec_(codec) {}

  Result<Cost> Of(uint32_t id, int depth = 0) {
    if (auto it = done_.find(id); it != done_.end()) return it->second;
    if (depth > kMaxDerivationDepth) return Fail(Error::Corruption(fmt::format("{}: derived images nested too deep", codec_)));
    Cost cost;
    const auto found = boxes_.items.find(id);
    if (found == boxes_.items.end()) return cost;  // the decoder reports a missing item itself
    const Item& item = found->second;
    if (!IsDerived(item.type)) {
      cost.pixels = std::min<int64_t>(item.width, 1 << 30) * std::min<int64_t>(item.height, 1 << 30);
      cost.coded = 1;
      cost.largest = cost.pixels;
      cost.chroma = item.chroma;
      cost.bit_depth = item.bit_depth;
      for (const auto& [offset, length] : item.extents) {
        cost.largest_bytes = CappedSum(cost.largest_bytes, length == 0 ? file_bytes_ : static_cast<int64_t>(
                                                                                          std::min<uint64_t>(length, kCountCap)));
      }
      cost.largest_bytes = std::min(cost.largest_bytes, file_bytes_);
    }
    for (uint32_t ref : IsDerived(item.type) ? item.derived_from : std::vector<uint32_t>()) {
      auto part = Of(ref, depth + 1);
      if (!part) return part;
      cost.Add(*part);
    }
    done_[id] = cost;
    return cost;
  }

 private:
  const ItemBoxes& boxes_;
  const int64_t file_bytes_;
  const std::string_view codec_;
  std::map<uint32_t, Cost> done_;
};

// The decode of a primary item: the size it gives, and the most bytes the
// decoder and our copy hold at once.
struct Plan {
  int64_t width = 0, height = 0;
  int64_t held = 0;
};

enum class Codec { kHeif, kAvif };

// What one of libavif's AV1 decoders (dav1d, one thread) holds besides the
// picture it gives and its metadata of the picture's size, measured at
// 0.35 MiB.
constexpr int64_t kAv1DecoderBytes = int64_t{384} << 10;

// Bytes of planes of `pixels` pixels in the coded layout (the chroma planes
// as subsampled), with an alpha plane of the same depth when `alpha`.
int64_t PlaneBytes(int64_t pixels, int chroma, int bit_depth, bool alpha) {
  const int64_t halves = (chroma == 0 ? 2 : chroma == 1 ? 3 : chroma == 2 ? 4 : 6) + (alpha ? 2 : 0);
  return pixels * halves * (bit_depth > 8 ? 2 : 1) / 2;
}

// Reads what decoding the primary item decodes and holds, and refuses it
// when its output is above max_pixels or when it is derived (a grid, say)
// from items that decode to more than max_pixels, or to far more than it
// shows. `width` and `height` are the primary item's size as the decoder
// reports it; a grid's output size is its own description's.
Result<Plan> PlanDecode(std::span<const uint8_t> bytes, Codec codec, int64_t width, int64_t height, bool alpha,
                        int bit_depth, int64_t max_pixels) {
  const std::string_view name = codec == Codec::kHeif ? "heif" : "avif";
  const ItemBoxes boxes = ReadItemBoxes(bytes);
  const auto primary = boxes.items.find(boxes.primary);
  const Item none;
  const Item& item = primary == boxes.items.end() ? none : primary->second;
  Plan plan{width, height, 0};
  if (item.type == FourCC("grid")) {
    const std::vector<uint8_t> head = ItemHead(bytes, boxes, item, 12);
    Fields f(head);
    f.Get(1);
    const size_t field = (f.Get(1) & 1) != 0 ? 4 : 2;
    f.Get(2);  // rows and columns less one
    plan.width = static_cast<int64_t>(f.Get(field));
    plan.height = static_cast<int64_t>(f.Get(field));
    if (f.failed()) return Fail(Error::Corruption(fmt::format("{}: unreadable grid description", name)));
  }
  if (Oversize(plan.width, plan.height, max_pixels)) return Fail(Error(TooLargeMessage(plan.width, plan.height)));
  const int64_t shown = plan.width * plan.height;

  // The primary item and, with alpha, its auxiliary items (alpha and
  // depth alike: which is which is not worth telling apart here).
  CostWalk walk(boxes, static_cast<int64_t>(bytes.size()), name);
  Cost color, aux;
  bool aux_derived = false;
  for (const auto& [id, other] : boxes.items) {
    const auto& of = other.auxiliary_of;
    const bool is_aux = alpha && std::find(of.begin(), of.end(), boxes.primary) != of.end();
    if (id != boxes.primary && !is_aux) continue;
    auto cost = walk.Of(id);
    if (!cost) return Fail(cost.error());
    if (!IsDerived(other.type)) {
      if (cost->pixels > max_pixels) return Fail(Error(TooLargeMessage(other.width, other.height)));
    } else if (cost->pixels > max_pixels || cost->pixels > 4 * shown + kDerivedSlackPixels) {
      return Fail(Error(fmt::format("Image is too large to decode ({}x{} from {} tiles of {} pixels in all)",
                                    plan.width, plan.height, cost->coded, cost->pixels)));
    }
    if (id == boxes.primary) {
      color = *cost;
    } else {
      aux.Add(*cost);
      aux_derived = aux_derived || IsDerived(other.type);
    }
  }
  if (bit_depth <= 0) bit_depth = color.bit_depth;
  const bool derived = IsDerived(item.type);
  const int64_t planes = PlaneBytes(shown, color.chroma, bit_depth, alpha);
  const int64_t alpha_plane = alpha ? PlaneBytes(shown, 0, bit_depth, false) : 0;

  if (codec == Codec::kHeif) {
    // libheif decodes the coded pictures one after another (a grid's tiles
    // up to four at a time, pasted into its own planes of the output), each
    // with libde265's planes and metadata, libheif's copy of the planes and
    // two copies of the coded data, the alpha picture before or after the
    // colour; it turns the result (a copy when rotated or cropped) and
    // converts it to RGB (through 16-bit RGB planes when deeper than 8
    // bits), which we copy into RGBA.
    auto one = [&](int64_t pixels, int chroma, int64_t coded_bytes) {
      return 2 * PlaneBytes(pixels, chroma, bit_depth, false) + 3 * pixels / 2 + 2 * coded_bytes;
    };
    auto part = [&](const Cost& cost, bool part_derived, int64_t part_planes) {
      if (!part_derived) return one(shown, cost.chroma, cost.largest_bytes);
      return part_planes + std::min<int64_t>(cost.coded, 4) * one(cost.largest, cost.chroma, cost.largest_bytes);
    };
    const int64_t color_planes = planes - alpha_plane;
    const int64_t decode = alpha ? std::max(alpha_plane + part(color, derived, color_planes),
                                            color_planes + part(aux, aux_derived, alpha_plane))
                                 : part(color, derived, color_planes);
    const int64_t rgb = alpha ? 4 : 3;
    const int64_t convert = bit_depth > 8 ? 4 * (3 + (alpha ? 1 : 0)) * shown : planes + rgb * shown;
    const int64_t copy = (rgb + 4) * shown;
    plan.held = std::max({decode, convert, copy});
  } else {
    // libavif keeps a decoder (its metadata about 5/8 of a byte a pixel)
    // and the picture it gave for every coded item (a grid's tiles besides
    // its output planes) while it converts into our RGBA.
    const int64_t tiles = derived ? PlaneBytes(color.pixels, color.chroma, bit_depth, false) : 0;
    const int64_t aux_tiles = aux_derived ? PlaneBytes(aux.pixels, aux.chroma, bit_depth, false) : 0;
    const int64_t decoders = CappedSum(color.coded, aux.coded) * kAv1DecoderBytes +
                             CappedSum(color.pixels, aux.pixels) * 5 / 8;
    plan.held = planes + tiles + aux_tiles + decoders + 4 * shown;
  }
  return plan;
}

}  // namespace

Result<Image> HeifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit) {
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return Fail(Error("heif: cannot create decoder"));
  // A grid's output size lives in the grid's own description, not in the
  // size the image handle reports; libheif checks it against this bound (a
  // side at or above it) before allocating the output.
  heif_context_set_maximum_image_size_limit(ctx.get(), 16385);
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  const int64_t width = heif_image_handle_get_width(handle.get());
  const int64_t height = heif_image_handle_get_height(handle.get());
  if (Oversize(width, height, max_pixels)) return Fail(Error(TooLargeMessage(width, height)));
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  auto plan = PlanDecode(bytes, Codec::kHeif, width, height, alpha,
                         heif_image_handle_get_luma_bits_per_pixel(handle.get()), max_pixels);
  if (!plan) return Fail(plan.error());
  if (admit) {
    if (auto st = admit(4 * width * height, std::max<int64_t>(0, plan->held - 4 * width * height)); !st) {
      return Fail(st.error());
    }
  }

  // An opaque picture comes as RGB, a quarter smaller than RGBA while it
  // is held beside our copy (libheif gives the same red, green and blue).
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  if (err.code != heif_error_Ok) return Fail(HeifError(err));
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || Oversize(w, h, max_pixels) || stride < channels * w ||
      heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 8 * channels) {
    return Fail(Error::Corruption("heif: decoder returned no picture"));
  }
  Image img = Image::Make(w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* from = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
    uint8_t* to = img.At(0, y);
    if (alpha) {
      std::memcpy(to, from, img.Stride());
      continue;
    }
    for (int x = 0; x < w; ++x, from += 3, to += 4) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      to[3] = 255;
    }
  }
  if (alpha && !heif_image_is_premultiplied_alpha(image.get())) Premultiply(img.pix);
  return img;
}

Result<Image> AvifDecode(std::span<const uint8_t> bytes, int64_t max_pixels, const Admit& admit) {
  std::unique_ptr<avifDecoder, AvifFree> decoder(avifDecoderCreate());
  if (!decoder) return Fail(Error("avif: cannot create decoder"));
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  avifResult res = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
  if (res == AVIF_RESULT_OK) res = avifDecoderParse(decoder.get());
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  const int64_t width = decoder->image->width;
  const int64_t height = decoder->image->height;
  if (Oversize(width, height, max_pixels)) return Fail(Error(TooLargeMessage(width, height)));
  auto plan = PlanDecode(bytes, Codec::kAvif, width, height, decoder->alphaPresent != 0,
                         static_cast<int>(decoder->image->depth), max_pixels);
  if (!plan) return Fail(plan.error());
  if (admit) {
    if (auto st = admit(4 * width * height, std::max<int64_t>(0, plan->held - 4 * width * height)); !st) {
      return Fail(st.error());
    }
  }
  res = avifDecoderNextImage(decoder.get());
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  const avifImage* src = decoder->image;
  if (Oversize(src->width, src->height, max_pixels)) return Fail(Error(TooLargeMessage(src->width, src->height)));
  Image img = Image::Make(static_cast<int>(src->width), static_cast<int>(src->height));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, src);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.alphaPremultiplied = AVIF_TRUE;
  rgb.pixels = img.pix.data();
  rgb.rowBytes = static_cast<uint32_t>(img.Stride());
  res = avifImageYUVToRGB(src, &rgb);
  if (res != AVIF_RESULT_OK) return Fail(Error::Corruption(fmt::format("avif: {}", avifResultToString(res))));
  return img;
}

}  // namespace nuvra::imaging::codecs
