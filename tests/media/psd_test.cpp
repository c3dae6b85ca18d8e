#include "media/psd.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "imaging/memory_cap.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

std::string Fixture(const std::string& name) {
  return testutil::ReadFile(std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/imaging/" + name);
}

// Big-endian byte writing for hand-built documents.
struct Bytes {
  std::string b;
  Bytes& U8(uint32_t v) { b += static_cast<char>(v); return *this; }
  Bytes& U16(uint32_t v) { return U8(v >> 8).U8(v & 0xFF); }
  Bytes& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  Bytes& Str(std::string_view s) { b += s; return *this; }
  // A section: its 4-byte (or, long, 8-byte) length, then the body.
  Bytes& Sec(const std::string& body, bool long_length = false) {
    if (long_length) U32(0);
    return U32(static_cast<uint32_t>(body.size())).Str(body);
  }
};

struct Doc {
  int version = 1;
  uint32_t channels = 3, height = 1, width = 1, bits = 8, mode = 3;
  std::string color_data, resources, layer_mask;
  std::string image_data;  // compression field and what follows

  std::string Build() const {
    Bytes d;
    d.Str("8BPS").U16(version).Str(std::string(6, '\0')).U16(channels).U32(height).U32(width).U16(bits).U16(mode);
    d.Sec(color_data).Sec(resources).Sec(layer_mask, version == 2);
    return d.b + image_data;
  }
};

// A layer record of a 1 × 1 rectangle without channels, with its name and
// additional blocks (each "8BIM", key, length, data).
std::string Record(const std::string& name, const std::string& blocks = "") {
  Bytes r;
  r.U32(0).U32(0).U32(1).U32(1).U16(0).Str("8BIMnorm").U8(255).U8(0).U8(0).U8(0);
  Bytes extra;
  extra.U32(0).U32(0).U8(static_cast<uint32_t>(name.size())).Str(name);
  while ((extra.b.size() - 8) % 4 != 0) extra.U8(0);
  extra.Str(blocks);
  return r.Sec(extra.b).b;
}
std::string Block(const std::string& key, const std::string& data) {
  return Bytes().Str("8BIM").Str(key).Sec(data).b;
}
std::string Divider(uint32_t type) { return Block("lsct", Bytes().U32(type).b); }
std::string LayerInfo(int16_t count, const std::vector<std::string>& records) {
  Bytes info;
  info.U16(static_cast<uint16_t>(count));
  for (const auto& r : records) info.Str(r);
  if (info.b.size() % 2) info.U8(0);
  return info.b;
}
std::string LayerMask(int16_t count, const std::vector<std::string>& records) {
  return Bytes().Sec(LayerInfo(count, records)).b;
}

TEST(ReadPSD, AnImageMagickDocument) {
  auto psd = ReadPSD(Fixture("layers.psd"));
  ASSERT_TRUE(psd) << psd.error().message();
  EXPECT_EQ(psd->Width, 24);
  EXPECT_EQ(psd->Height, 16);
  EXPECT_EQ(psd->ColorMode, 3);
  EXPECT_EQ(psd->LayerNames, (std::vector<std::string>{"Red layer", "Blue"}));
  EXPECT_EQ(psd->bits, 8);
  EXPECT_FALSE(psd->large);
}

void ExpectQuadrants(const PSDImage& img, int tolerance) {
  ASSERT_EQ(img.width, 24);
  ASSERT_EQ(img.height, 16);
  auto near = [&](int x, int y, std::array<int, 4> want) {
    const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * 24 + x) * 4];
    for (int c = 0; c < 4; ++c) {
      if (std::abs(p[c] - want[static_cast<size_t>(c)]) > tolerance) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(5, 3, {255, 0, 0, 255}));
  EXPECT_TRUE(near(18, 3, {0, 255, 0, 255}));
  EXPECT_TRUE(near(5, 12, {0, 0, 255, 255}));
  EXPECT_TRUE(near(18, 12, {255, 255, 255, 255}));
}

TEST(ReadPSDComposite, PackBitsRawAndSixteenBitDocuments) {
  for (const char* file : {"layers.psd", "raw.psd", "deep.psd"}) {
    SCOPED_TRACE(file);
    auto img = ReadPSDComposite(Fixture(file));
    ASSERT_TRUE(img) << img.error().message();
    ExpectQuadrants(*img, 0);
  }
  auto gray = ReadPSDComposite(Fixture("gray.psd"));
  ASSERT_TRUE(gray) << gray.error().message();
  const uint8_t* white = &gray->rgba[(12 * 24 + 18) * 4];
  const uint8_t* blue = &gray->rgba[(12 * 24 + 5) * 4];
  EXPECT_EQ(std::vector<int>(white, white + 4), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(blue[0], blue[1]);
  EXPECT_LT(blue[0], 60);
  auto alpha = ReadPSDComposite(Fixture("alpha.psd"));
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_EQ(alpha->rgba[0], 255);
  EXPECT_NEAR(alpha->rgba[3], 128, 1);
}

TEST(ReadPSD, Rejections) {
  auto doc = [](auto edit) {
    Doc d;
    edit(d);
    return d.Build();
  };
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"8BPX" + std::string(30, '\0'), "Invalid signature: '8BPX' at 0x0"},
      {doc([](Doc& d) { d.version = 3; }), "Invalid PSD file version: 3"},
      {doc([](Doc& d) { d.width = 30001; d.height = 100; }), "Invalid size: 30001x100"},
      {doc([](Doc& d) { d.channels = 17; }), "Invalid channel count: 17"},
      {doc([](Doc& d) { d.bits = 4; }), "Invalid bitsPerChannel: 4"},
      {doc([](Doc& d) { d.mode = 4; }), "Color mode not supported: CMYK"},
      {doc([](Doc& d) { d.mode = 12; }), "Color mode not supported: 12"},
      {doc([](Doc& d) { d.mode = 5; }), "Color mode not supported: "},
      {doc([](Doc&) {}).substr(0, 20), "Offset is outside the bounds of the DataView"},
      {doc([](Doc& d) { d.mode = 2; d.color_data = std::string(100, 'x'); }), "Invalid color palette size"},
      {[&] {
         std::string s = doc([](Doc& d) { d.version = 2; d.layer_mask = "x"; });
         s[34] = 1;  // the high half of the 8-byte length
         return s;
       }(),
       "Sizes larger than 4GB are not supported"},
      {doc([](Doc& d) { d.layer_mask = LayerMask(1, {Record("A").replace(16, 2, "\xFF\xFF")}); }),
       "Offset is outside the bounds of the DataView"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto psd = ReadPSD(c.bytes);
    ASSERT_FALSE(psd);
    EXPECT_EQ(psd.error().message(), c.message);
    // The composite passes the reader's rejection on unchanged.
    EXPECT_EQ(ReadPSDComposite(c.bytes).error().message(), c.message);
  }
  // A section longer than the file, and a layer rectangle upside down.
  std::string long_section = doc([](Doc& d) { d.resources = "abc"; });
  long_section[30] = 0x40;
  EXPECT_EQ(ReadPSD(long_section).error().message(), "Section exceeds file size");
  Bytes bad_rect;
  bad_rect.U32(5).U32(0).U32(1).U32(1);
  EXPECT_EQ(ReadPSD(doc([&](Doc& d) { d.layer_mask = LayerMask(1, {bad_rect.b + Record("A").substr(16)}); }))
                .error()
                .message(),
            "Invalid layer size");
}

TEST(ReadPSD, LargeDocumentsAllowTheirOwnLimitAndIndexedMayLackAPalette) {
  Doc psb;
  psb.version = 2;
  psb.width = 30001;
  psb.height = 100;
  auto big = ReadPSD(psb.Build());
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->large);
  Doc indexed;
  indexed.mode = 2;
  indexed.channels = 1;
  indexed.image_data = Bytes().U16(0).U8(7).b;
  auto img = ReadPSDComposite(indexed.Build());
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{0, 0, 0, 255}));
  indexed.color_data = std::string(768, '\0');
  indexed.color_data[7] = 'r';
  indexed.color_data[256 + 7] = 'g';
  indexed.color_data[512 + 7] = 'b';
  img = ReadPSDComposite(indexed.Build());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{'r', 'g', 'b', 255}));
}

TEST(ReadPSD, ImageResourcesAreRealignedOverAFewStrayBytes) {
  const std::string resource = Bytes().Str("8BIM").U16(1000).U16(0).Sec("abcd").b;
  Doc two_late;
  two_late.resources = "\0\0" + resource;
  EXPECT_TRUE(ReadPSD(two_late.Build())) << ReadPSD(two_late.Build()).error().message();
  Doc six_late;
  six_late.resources = std::string(6, '\0') + resource;
  const std::string message = ReadPSD(six_late.Build()).error().message();
  EXPECT_TRUE(message.starts_with("Invalid signature: '")) << message;
  EXPECT_TRUE(message.ends_with("' at 0x22")) << message;  // where the resource should have started
}

TEST(ReadPSD, LayerTreeGroupsAndNames) {
  Doc d;
  // File order: end of group, A, B, then the group G (open); a lone end of
  // group (no group open) first changes nothing.
  d.layer_mask = LayerMask(-5, {Record("", Divider(3)), Record("", Divider(3)), Record("A"), Record("B"),
                                Record("G", Divider(1))});
  auto psd = ReadPSD(d.Build());
  ASSERT_TRUE(psd) << psd.error().message();
  EXPECT_EQ(psd->LayerNames, (std::vector<std::string>{"G", "A", "B"}));
  EXPECT_TRUE(psd->globalAlpha);

  // A Unicode name replaces the Pascal one; an empty name is left out.
  Bytes luni;
  luni.U32(3).U16(0x00C4).U16(0x00DF).U16(0);
  d.layer_mask = LayerMask(2, {Record("pascal", Block("luni", luni.b)), Record("")});
  psd = ReadPSD(d.Build());
  ASSERT_TRUE(psd) << psd.error().message();
  EXPECT_EQ(psd->LayerNames, (std::vector<std::string>{"\xC3\x84\xC3\x9F"}));
  EXPECT_FALSE(psd->globalAlpha);

  // A damaged Unicode name is skipped with its block, leaving the Pascal name.
  Bytes bad;
  bad.U32(100).U16(0x41);
  d.layer_mask = LayerMask(1, {Record("kept", Block("luni", bad.b))});
  psd = ReadPSD(d.Build());
  ASSERT_TRUE(psd) << psd.error().message();
  EXPECT_EQ(psd->LayerNames, (std::vector<std::string>{"kept"}));
}

TEST(ReadPSD, SixteenBitLayersInTheirDocumentBlock) {
  Doc d;
  d.bits = 16;
  const std::string lr16 = Block("Lr16", LayerInfo(2, {Record("one"), Record("two")}));
  d.layer_mask = Bytes().Sec(LayerInfo(0, {})).Sec("").b + lr16;
  auto psd = ReadPSD(d.Build());
  ASSERT_TRUE(psd) << psd.error().message();
  EXPECT_EQ(psd->LayerNames, (std::vector<std::string>{"one", "two"}));
}

TEST(ReadPSDComposite, CompressionAndTruncation) {
  Doc d;
  d.image_data = Bytes().U16(2).b;
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "Compression type not supported: 2");
  d.image_data = "";
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "PSD has no composite image data to render");
  d.width = 4;
  d.image_data = Bytes().U16(0).U8(1).U8(2).b;  // half a plane
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "PSD composite image data is truncated");
  d.image_data = Bytes().U16(0).U8(10).U8(20).U8(30).U8(40).b;  // the red plane only
  auto img = ReadPSDComposite(d.Build());
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 40, 0, 0, 255}));
  d.width = 0;
  d.image_data = Bytes().U16(0).b;
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "PSD has no composite image data to render");
  // A document without channels declares a size and holds no pixels.
  d.width = 16000;
  d.height = 4000;
  d.channels = 0;
  d.image_data = Bytes().U16(1).b;
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "PSD has no composite image data to render");
}

TEST(ReadPSDComposite, SamplesOfSixteenAndThirtyTwoBits) {
  Doc d;
  d.channels = 1;
  d.mode = 1;
  d.bits = 16;
  d.image_data = Bytes().U16(0).U8(0x12).U8(0x34).b;
  auto img = ReadPSDComposite(d.Build());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba[0], 18);
  d.bits = 32;
  for (auto [value, want] : {std::pair{0.5f, 186}, std::pair{1.0f, 255}, std::pair{2.0f, 255}, std::pair{-1.0f, 0}}) {
    d.image_data = Bytes().U16(0).U32(std::bit_cast<uint32_t>(value)).b;
    img = ReadPSDComposite(d.Build());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->rgba[0], want) << value;
  }
}

TEST(ReadPSDComposite, AlphaFromTheFourthChannelOnly) {
  Doc rgba;
  rgba.channels = 4;
  rgba.image_data = Bytes().U16(0).U8(1).U8(2).U8(3).U8(4).b;
  EXPECT_EQ(ReadPSDComposite(rgba.Build())->rgba, (std::vector<uint8_t>{1, 2, 3, 4}));
  Doc gray;
  gray.channels = 2;
  gray.mode = 1;
  gray.image_data = Bytes().U16(0).U8(9).U8(50).b;
  EXPECT_EQ(ReadPSDComposite(gray.Build())->rgba, (std::vector<uint8_t>{9, 9, 9, 255}));
}

TEST(ReadPSDComposite, PackBitsRunsLiteralsAndTheNoOpHeader) {
  Doc d;
  d.channels = 1;
  d.mode = 1;
  d.width = 8;
  const std::string row = "\xFE\xAA\x80\x02\x01\x02\x03";
  d.image_data = Bytes().U16(1).U16(static_cast<uint32_t>(row.size())).Str(row).b;
  auto img = ReadPSDComposite(d.Build());
  ASSERT_TRUE(img) << img.error().message();
  std::vector<int> gray;
  for (size_t i = 0; i < img->rgba.size(); i += 4) gray.push_back(img->rgba[i]);
  EXPECT_EQ(gray, (std::vector<int>{0xAA, 0xAA, 0xAA, 1, 2, 3, 0, 0}));
  // A byte count that runs past the end of the file.
  d.image_data = Bytes().U16(1).U16(100).Str(row).b;
  EXPECT_EQ(ReadPSDComposite(d.Build()).error().message(), "PSD composite image data is truncated");
}

// A PSB that claims 300,000 × 300,000 pixels, and a PSD within every size
// limit whose packed rows could not fill a tenth of its planes: refused at
// once, inside a 128 MiB address-space cap (their planes would take 270 GB
// and 200 MB).
TEST(ReadPSDComposite, RefusesPackBitsBombsWithLittleMemory) {
  const struct {
    const char* file;
    const char* message;
  } cases[] = {{"bomb.psb", "PSD composite is too large to render (300000x300000)"},
               {"bomb.psd", "PSD composite image data is truncated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = Fixture(c.file);
    auto psd = ReadPSD(bytes);
    ASSERT_TRUE(psd) << psd.error().message();
    auto img = ReadPSDComposite(bytes);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), c.message);
    if (imaging::testing::kCanCapMemory) {
      EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{128} << 20, [&] {
        auto r = ReadPSDComposite(bytes);
        return !r && r.error().message() == c.message;
      }));
    }
  }
}

// The bound counts bytes, channels × bit depth included: at the bound a
// document gets past the size check (and here fails on its missing data),
// one row more is refused, before any pixel memory exists.
TEST(ReadPSDComposite, SizeBoundCountsChannelsAndBitDepth) {
  const struct {
    uint32_t bits, channels, mode, width, height;
    const char* message;
  } cases[] = {
      {8, 1, 1, 16384, 6553, "PSD composite image data is truncated"},
      {8, 1, 1, 16384, 6554, "PSD composite is too large to render (16384x6554)"},
      {32, 4, 3, 16384, 1638, "PSD composite image data is truncated"},
      {32, 4, 3, 16384, 1639, "PSD composite is too large to render (16384x1639)"},
      // Channels the mode does not show cost nothing: grayscale reads 0 and 3.
      {8, 3, 1, 16384, 6553, "PSD composite image data is truncated"},
      {1, 1, 0, 16384, 7943, "PSD composite image data is truncated"},
      {1, 1, 0, 16384, 7944, "PSD composite is too large to render (16384x7944)"},
      {16, 3, 3, 30000, 30000, "PSD composite is too large to render (30000x30000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Doc d;
    d.bits = c.bits;
    d.channels = c.channels;
    d.mode = c.mode;
    d.width = c.width;
    d.height = c.height;
    d.image_data = Bytes().U16(0).U8(1).b;
    const std::string bytes = d.Build();
    auto psd = ReadPSD(bytes);
    ASSERT_TRUE(psd) << psd.error().message();
    EXPECT_EQ(PSDCompositeBytes(*psd) <= kMaxPSDCompositeBytes,
              std::string_view(c.message) == "PSD composite image data is truncated");
    EXPECT_EQ(ReadPSDComposite(bytes).error().message(), c.message);
  }
  // A 32-bit document of 16384 × 16384 pixels (5 GiB of planes and picture
  // before) is refused in a small address space.
  Doc deep;
  deep.bits = 32;
  deep.channels = 4;
  deep.width = deep.height = 16384;
  deep.image_data = Bytes().U16(1).b + std::string(size_t{16384} * 4 * 2, '\0');
  const std::string bytes = deep.Build();
  EXPECT_EQ(ReadPSDComposite(bytes).error().message(), "PSD composite is too large to render (16384x16384)");
  if (imaging::testing::kCanCapMemory) {
    EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{64} << 20, [&] { return !ReadPSDComposite(bytes); }));
  }
}

// A 32-bit RGBA PackBits document of 2048 × 2048: its planes would take
// 64 MiB, its picture 16 MiB. Converted row by row it renders in a 48 MiB
// address space, every channel in its place.
TEST(ReadPSDComposite, DeepChannelsAreConvertedAsTheirRowsAreDecoded) {
  constexpr uint32_t kSide = 2048;
  Doc d;
  d.bits = 32;
  d.channels = 4;
  d.width = d.height = kSide;
  // Each row: 64 runs of 128 copies of one byte (floats of four equal bytes).
  const uint8_t fill[4] = {0x7F, 0x00, 0x3F, 0x7F};  // above 1, 0, 0.747, above 1
  std::string row;
  Bytes image;
  image.U16(1);
  for (int c = 0; c < 4; ++c) {
    for (uint32_t y = 0; y < kSide; ++y) image.U16(128);
  }
  for (int c = 0; c < 4; ++c) {
    row.clear();
    for (int k = 0; k < 64; ++k) row += std::string("\x81", 1) + static_cast<char>(fill[c]);
    for (uint32_t y = 0; y < kSide; ++y) image.Str(row);
  }
  d.image_data = image.b;
  const std::string bytes = d.Build();
  auto check = [&] {
    auto img = ReadPSDComposite(bytes);
    if (!img || img->width != static_cast<int>(kSide) || img->height != static_cast<int>(kSide)) return false;
    for (size_t p = 0; p < img->rgba.size(); p += 4) {
      if (img->rgba[p] != 255 || img->rgba[p + 1] != 0 || img->rgba[p + 2] != 223 || img->rgba[p + 3] != 255) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(check());
  if (imaging::testing::kCanCapMemory) {
    EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{48} << 20, check));
  }
}

// Bitmap documents of 1 bit (planes held whole) and of 8 bits (converted by
// rows): a set bit is black, read from the row's byte x / 8.
TEST(ReadPSDComposite, BitmapDocumentsOfOneAndEightBits) {
  for (uint32_t bits : {1u, 8u}) {
    SCOPED_TRACE(bits);
    Doc d;
    d.mode = 0;
    d.channels = 1;
    d.bits = bits;
    d.width = 10;
    d.height = 2;
    const uint32_t row_bytes = bits == 1 ? 2 : 10;
    std::string plane(row_bytes * 2, '\0');
    plane[0] = static_cast<char>(0xA0);              // row 0: x 0 and 2
    plane[1] = static_cast<char>(0x40);              // row 0: x 9
    plane[row_bytes] = static_cast<char>(0x01);      // row 1: x 7
    d.image_data = Bytes().U16(0).Str(plane).b;
    auto img = ReadPSDComposite(d.Build());
    ASSERT_TRUE(img) << img.error().message();
    std::string seen;
    for (size_t p = 0; p < img->rgba.size(); p += 4) {
      EXPECT_EQ(img->rgba[p + 3], 255);
      seen += img->rgba[p] == 0 ? '#' : '.';
    }
    EXPECT_EQ(seen, "#.#......#" ".......#..");
  }
}

// Rows read one at a time are the composite's, in every layout (PackBits,
// raw, 16-bit, grayscale, alpha, 1-bit bitmap and a 1-bit RGB document whose
// planes are read a byte per pixel), with its errors.
TEST(PSDCompositeRows, GiveTheCompositeRowByRow) {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const char* file : {"layers.psd", "raw.psd", "deep.psd", "gray.psd", "alpha.psd"}) {
    docs.emplace_back(file, Fixture(file));
  }
  for (uint32_t mode : {0u, 3u}) {
    Doc d;
    d.mode = mode;
    d.channels = mode == 0 ? 1 : 4;
    d.bits = 1;
    d.width = 13;
    d.height = 5;
    std::string planes;
    for (uint32_t i = 0; i < d.channels * 2 * 5; ++i) planes += static_cast<char>(i * 37 + 11);
    d.image_data = Bytes().U16(0).Str(planes).b;
    docs.emplace_back("one bit, mode " + std::to_string(mode), d.Build());
  }
  for (const auto& [name, bytes] : docs) {
    SCOPED_TRACE(name);
    auto whole = ReadPSDComposite(bytes);
    ASSERT_TRUE(whole) << whole.error().message();
    auto rows = PSDCompositeRows::Open(bytes);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->width(), whole->width);
    ASSERT_EQ(rows->height(), whole->height);
    std::vector<uint8_t> got(whole->rgba.size());
    for (int y = 0; y < rows->height(); ++y) rows->Next(got.data() + static_cast<size_t>(y) * whole->width * 4);
    EXPECT_TRUE(got == whole->rgba);
  }
  Doc d;
  d.image_data = Bytes().U16(2).b;
  EXPECT_EQ(PSDCompositeRows::Open(d.Build()).error().message(), "Compression type not supported: 2");
  d.image_data = Bytes().U16(0).b;
  auto truncated = PSDCompositeRows::Open(d.Build());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "PSD composite image data is truncated");
}

// Read by rows, a document holds a row of each channel, not its planes or
// its picture: an 8000 x 6000 16-bit RGBA PackBits document, which the whole
// composite refuses, opens holding a few kilobytes.
TEST(PSDCompositeRows, HoldRowsNotPlanes) {
  Doc d;
  d.bits = 16;
  d.channels = 4;
  d.width = 8000;
  d.height = 6000;
  Bytes image;
  image.U16(1);
  std::string row;
  for (int k = 0; k < 125; ++k) row += std::string("\x81\x40", 2);  // 125 runs of 128 bytes: 16,000 bytes
  for (uint32_t i = 0; i < 4 * d.height; ++i) image.U16(static_cast<uint32_t>(row.size()));
  for (uint32_t i = 0; i < 4 * d.height; ++i) image.Str(row);
  d.image_data = image.b;
  const std::string bytes = d.Build();
  EXPECT_EQ(ReadPSDComposite(bytes).error().message(), "PSD composite is too large to render (8000x6000)");
  auto rows = PSDCompositeRows::Open(bytes);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_LT(rows->HeldBytes(), int64_t{1} << 20);
  std::vector<uint8_t> last(8000 * 4);
  for (int y = 0; y < 6000; ++y) rows->Next(last.data());
  EXPECT_EQ(last[0], 0x40);
  EXPECT_EQ(last[4 * 7999 + 3], 0x40);
}

}  // namespace
}  // namespace nuvra::media
