// The box walker, nested lookup, sticky reader, movie header and HEIF items
// on hand-made bytes: the edge cases of truncated, oversized, 64-bit and
// malformed boxes.
#include <gtest/gtest.h>

#include <cmath>

#include "jsutil/date.h"
#include "media/bmff.h"
#include "bytes_builder.h"

namespace nuvra::media {
namespace {

using namespace std::string_literals;

using testing::BE;
using testing::BoxOf;
using testing::FullBox;

std::string Types(std::string_view data) {
  std::string out;
  for (const Box& b : Boxes(data)) out += std::string(b.typ) + ":" + std::to_string(b.payload.size()) + " ";
  return out;
}

TEST(Boxes, WalkTable) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"two boxes", BoxOf("abcd", "xy") + BoxOf("efgh", ""), "abcd:2 efgh:0 "},
      {"size 0 runs to the end", BE(0, 4) + "free" + "12345", "free:5 "},
      {"64-bit size", BE(1, 4) + "wide" + BE(20, 8) + "1234" + BoxOf("next", "z"), "wide:4 next:1 "},
      {"64-bit size without room ends the walk", BoxOf("abcd", "") + BE(1, 4) + "big!" + "1234", "abcd:0 "},
      {"64-bit size of 2^63 ends the walk", BE(1, 4) + "huge" + BE(uint64_t{1} << 63, 8), ""},
      {"size 4 ends the walk", BoxOf("abcd", "q") + BE(4, 4) + "bad!" + BoxOf("efgh", ""), "abcd:1 "},
      {"a box longer than the data is cut and last", BE(100, 4) + "long" + "abc", "long:3 "},
      {"huge 64-bit size is cut, not overflowed", BE(1, 4) + "wrap" + BE(~uint64_t{0} >> 1, 8) + "ab", "wrap:2 "},
      {"fewer than 8 bytes", "abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Types(c.data), c.want) << c.name;
  const auto boxes = Boxes(BoxOf("abcd", "xy") + BoxOf("efgh", ""));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].start, 10u);
}

TEST(Boxes, PathThroughIsoAndQuickTimeMeta) {
  const std::string hdlr = BoxOf("hdlr", std::string(12, 'h'));
  const std::string ilst = BoxOf("ilst", BoxOf("item", "v"));
  // QuickTime meta: no version and flags, "hdlr" at bytes 4 to 7.
  const std::string qt = BoxOf("moov", {BoxOf("udta", {BoxOf("meta", {hdlr, ilst})})});
  auto p = Path(qt, {"moov", "udta", "meta", "ilst"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, BoxOf("item", "v"));
  // ISO meta: its first 4 bytes (version and flags) are dropped.
  const std::string iso = BoxOf("moov", {FullBox("meta", 0, 0, hdlr + ilst)});
  p = Path(iso, {"moov", "meta", "ilst"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, BoxOf("item", "v"));
  auto whole = Path(qt, {"moov", "udta", "meta"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), hdlr.size() + ilst.size());
  EXPECT_FALSE(Path(qt, {"moov", "trak"}));
  EXPECT_FALSE(Path(BoxOf("meta", "ab"), {"meta"}));  // shorter than version and flags
}

TEST(Rd, StickyFailure) {
  Rd r(std::string_view("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(r.U(0), 0u);
  EXPECT_EQ(r.U(2), 0x0102u);
  EXPECT_EQ(r.U(4), 0u);  // only 3 bytes remain
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.U(1), 0u);  // stays failed
  Rd odd(std::string_view("\x01\x02\x03", 3));
  EXPECT_EQ(odd.U(3), 0u);  // widths other than 0, 1, 2, 4, 8 fail
  EXPECT_TRUE(odd.failed());
}

TEST(Mvhd, TimesAndDurations) {
  // version 0: creation, modification, time scale, duration
  MovieHeader h = Mvhd(BE(0, 4) + BE(3600, 4) + BE(0, 4) + BE(1000, 4) + BE(2500, 4));
  ASSERT_TRUE(h.creation);
  EXPECT_EQ(jsutil::ISO(*h.creation), "1904-01-01T01:00:00.000Z");
  EXPECT_DOUBLE_EQ(h.duration, 2.5);
  // version 1 with 64-bit fields
  h = Mvhd(BE(0x01000000, 4) + BE(3786912000ull, 8) + BE(0, 8) + BE(600, 4) + BE(6000, 8));
  ASSERT_TRUE(h.creation);
  EXPECT_EQ(jsutil::ISO(*h.creation), "2024-01-01T00:00:00.000Z");
  EXPECT_DOUBLE_EQ(h.duration, 10);
  h = Mvhd(BE(0, 4) + BE(0, 4) + BE(0, 4) + BE(0, 4) + BE(10, 4));  // time scale 0, creation 0
  EXPECT_TRUE(std::isnan(h.duration));
  EXPECT_FALSE(h.creation);
  h = Mvhd(BE(0, 4) + BE(5, 4));  // cut short
  EXPECT_TRUE(std::isnan(h.duration));
  EXPECT_FALSE(h.creation);
}

// A HEIF meta payload (after version and flags) with a primary item 1 of size
// 640 × 480 through ipma, and an Exif item 2 placed by iloc.
std::string HeifMeta(bool wide_associations, uint8_t iloc_version, uint16_t method, const std::string& idat,
                     uint32_t exif_offset, uint32_t exif_length) {
  const std::string pitm = FullBox("pitm", 0, 0, BE(1, 2));
  const std::string infe1 = FullBox("infe", 2, 0, BE(1, 2) + BE(0, 2) + "hvc1" + std::string(1, '\0'));
  const std::string infe2 = FullBox("infe", 2, 0, BE(2, 2) + BE(0, 2) + "Exif" + std::string(1, '\0'));
  const std::string iinf = FullBox("iinf", 0, 0, BE(2, 2) + infe1 + infe2);
  const std::string ispe = FullBox("ispe", 0, 0, BE(640, 4) + BE(480, 4));
  const std::string ipco = BoxOf("ipco", {BoxOf("hvcC", "x"), ispe});
  // item 1: property 1 (essential bit set), property 2 (ispe)
  const std::string assoc = wide_associations ? BE(0x8001, 2) + BE(0x0002, 2) : BE(0x81, 1) + BE(0x02, 1);
  const std::string ipma = FullBox("ipma", 0, wide_associations ? 1 : 0, BE(1, 4) + BE(1, 2) + BE(2, 1) + assoc);
  const std::string iprp = BoxOf("iprp", {ipco, ipma});
  // iloc: offset size 4, length size 4, base offset size 0
  std::string body = BE(0x44, 1) + BE(0x00, 1) + BE(1, 2) + BE(2, 2);
  if (iloc_version == 1) body += BE(method, 2);
  body += BE(0, 2) + BE(1, 2) + BE(exif_offset, 4) + BE(exif_length, 4);
  const std::string iloc = FullBox("iloc", iloc_version, 0, body);
  std::string meta = pitm + iinf + iprp + iloc;
  if (!idat.empty()) meta += BoxOf("idat", idat);
  return meta;
}

TEST(HeifItems, SizeFromIspeWithEitherAssociationWidth) {
  for (bool wide : {false, true}) {
    const HeifItemsResult r = HeifItems("", HeifMeta(wide, 0, 0, "", 0, 0));
    EXPECT_EQ(r.width, 640u) << wide;
    EXPECT_EQ(r.height, 480u) << wide;
  }
}

TEST(HeifItems, ExifFromIdatSkipsItsOffset) {
  // Exif item data: a 32-bit offset of 6, six bytes, then the TIFF bytes.
  const std::string exif_item = BE(6, 4) + "Exif\0\0"s + "II*\0tiff"s;
  const std::string idat = "pad" + exif_item;
  const HeifItemsResult r = HeifItems("", HeifMeta(false, 1, 1, idat, 3, static_cast<uint32_t>(exif_item.size())));
  ASSERT_TRUE(r.exif);
  EXPECT_EQ(*r.exif, "II*\0tiff"s);
}

TEST(HeifItems, ExifFromTheFileAndItsFailures) {
  const std::string exif_item = BE(0, 4) + "MM\0*rest"s;
  const std::string file = "0123456789" + exif_item;
  HeifItemsResult r = HeifItems(file, HeifMeta(false, 0, 0, "", 10, static_cast<uint32_t>(exif_item.size())));
  ASSERT_TRUE(r.exif);
  EXPECT_EQ(*r.exif, "MM\0*rest"s);
  // Length 0 runs to the end of the file.
  r = HeifItems(file, HeifMeta(false, 0, 0, "", 10, 0));
  ASSERT_TRUE(r.exif);
  EXPECT_EQ(*r.exif, "MM\0*rest"s);
  // An extent that starts beyond the file places nothing.
  r = HeifItems(file, HeifMeta(false, 0, 0, "", 1000, 4));
  EXPECT_FALSE(r.exif);
  // An offset that leaves nothing after it gives no Exif bytes.
  const std::string bad = BE(100, 4) + "abcd";
  r = HeifItems(bad, HeifMeta(false, 0, 0, "", 0, 8));
  EXPECT_FALSE(r.exif);
}

TEST(IlocData, ExtentsBeyondTheFileOrRepeatedWithoutEndGiveNothing) {
  // 65535 zero-width extents of a zero-size item would repeat the whole file.
  const std::string iloc = FullBox("iloc", 0, 0, BE(0x00, 1) + BE(0x00, 1) + BE(1, 2) + BE(7, 2) + BE(0, 2) +
                                                   BE(0xFFFF, 2));
  EXPECT_FALSE(IlocData(std::string(1000, 'x'), iloc, 7));
  // Item ids never met give nothing.
  EXPECT_FALSE(IlocData(std::string(1000, 'x'), iloc, 8));
  // A table cut short gives nothing.
  const std::string cut = FullBox("iloc", 0, 0, BE(0x44, 1) + BE(0x00, 1) + BE(1, 2) + BE(7, 2) + BE(0, 2) +
                                                  BE(1, 2) + BE(0, 2));
  EXPECT_FALSE(IlocData("abc", cut, 7));
}

}  // namespace
}  // namespace nuvra::media
