// The MP4 and QuickTime video reader on hand-made movie boxes: codec tables,
// the esds refinement, frame rates, the three tag sources and their order,
// Apple creation dates, and the path reader's limits.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include "bytes_builder.h"
#include "jsutil/date.h"
#include "media/mp4_video.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

using namespace std::string_literals;
using testing::BE;
using testing::BoxOf;
using testing::FullBox;

std::string Handler(std::string_view kind) { return FullBox("hdlr", 0, 0, BE(0, 4) + std::string(kind) + std::string(12, '\0')); }

// A visual sample entry of the type with the given size.
std::string VisualEntry(std::string_view typ, uint16_t w, uint16_t h) {
  return BoxOf(typ, std::string(24, '\0') + BE(w, 2) + BE(h, 2) + std::string(50, '\0'));
}

std::string Esds(uint8_t object_type) {
  // ES descriptor (tag 3) with a one-byte size, id, flags 0; decoder config (tag 4).
  const std::string dc = "\x04\x80\x80\x80\x0D"s + static_cast<char>(object_type) + std::string(12, '\0');
  return FullBox("esds", 0, 0, "\x03\x19"s + BE(1, 2) + BE(0, 1) + dc);
}

std::string AudioEntry(std::string_view typ, const std::string& children = "") {
  return BoxOf(typ, std::string(28, '\0') + children);
}

std::string Track(std::string_view kind, const std::string& entry, const std::string& extra_stbl = "",
                  const std::string& mdhd = "") {
  const std::string stsd = FullBox("stsd", 0, 0, BE(1, 4) + entry);
  return BoxOf("trak", {BoxOf("mdia", {mdhd, Handler(kind), BoxOf("minf", {BoxOf("stbl", {stsd, extra_stbl})})})});
}

std::string Stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  std::string body = BE(entries.size(), 4);
  for (auto [count, delta] : entries) body += BE(count, 4) + BE(delta, 4);
  return FullBox("stts", 0, 0, body);
}

std::string Mdhd(uint32_t scale) { return FullBox("mdhd", 0, 0, BE(0, 4) + BE(0, 4) + BE(scale, 4) + BE(0, 4) + BE(0, 4)); }

std::string Movie(const std::string& moov_body) { return BoxOf("ftyp", "isom" + BE(0, 4)) + BoxOf("moov", moov_body); }

TEST(ReadMP4Video, NotFoundWithoutMovie) {
  EXPECT_FALSE(ReadMP4Video("short"));
  EXPECT_FALSE(ReadMP4Video(BoxOf("ftyp", "isom0000") + BoxOf("mdat", "xx")));
  // A movie box that holds nothing readable is still found.
  auto v = ReadMP4Video(Movie(""));
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(v->duration));
  EXPECT_EQ(v->video_codec, "");
  EXPECT_FALSE(v->creation_time);
}

TEST(ReadMP4Video, CodecTable) {
  struct Case {
    std::string entry;
    const char* want;
  };
  const Case video[] = {
      {"avc1", "h264"}, {"hev1", "hevc"}, {"AVdh", "dnxhd"}, {"AVC1", "avc1"}, {"abc ", "abc"}, {"png ", "png"},
  };
  for (const Case& c : video) {
    auto v = ReadMP4Video(Movie(Track("vide", VisualEntry(c.entry, 1920, 1080))));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->video_codec, c.want) << c.entry;
    EXPECT_EQ(v->width, 1920);
    EXPECT_EQ(v->height, 1080);
  }
  const Case audio[] = {
      {AudioEntry("mp4a", Esds(0x6B)), "mp3"},  // esds refines the table's name
      {AudioEntry("mp4a", Esds(0x20)), "aac"},  // an unlisted object type keeps it
      {AudioEntry("mp4a", Esds(0xAD)), "opus"},
      {AudioEntry("sowt"), "pcm_s16le"},
      {AudioEntry("xyz1"), "xyz1"},
  };
  for (const Case& c : audio) {
    auto v = ReadMP4Video(Movie(Track("soun", c.entry)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->audio_codec, c.want);
  }
  // The first track of a kind wins; other handlers are skipped.
  auto v = ReadMP4Video(Movie(Track("text", VisualEntry("tx3g", 1, 1)) + Track("vide", VisualEntry("vp09", 8, 6)) +
                              Track("vide", VisualEntry("av01", 9, 9))));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->video_codec, "vp9");
  EXPECT_EQ(v->width, 8);
}

TEST(ReadMP4Video, FrameRateFromTheCommonestDelta) {
  struct Case {
    std::string stts;
    double want;
  };
  const Case cases[] = {
      {Stts({{100, 1001}, {1, 500}}), 30000.0 / 1001},
      {Stts({{5, 0}, {5, 0}}), 0},
      {Stts({{3, 1000}, {3, 2000}}), 30},        // equal counts: the earlier entry
      {Stts({{7, 1000}}).substr(0, 20), 0},      // an entry cut short is not read
  };
  for (const Case& c : cases) {
    auto v = ReadMP4Video(Movie(Track("vide", VisualEntry("avc1", 2, 2), c.stts, Mdhd(30000))));
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(v->frame_rate, c.want);
  }
}

std::string Item(std::string_view typ, std::string_view text) {
  return BoxOf(typ, BoxOf("data", BE(1, 4) + BE(0, 4) + std::string(text)));
}

std::string UserData(std::string_view typ, std::string_view text) {
  return BoxOf(typ, BE(text.size(), 2) + BE(0x55C4, 2) + std::string(text));
}

std::string AppleMeta(std::initializer_list<std::pair<std::string, std::string>> keys) {
  std::string key_body = BE(keys.size(), 4), items;
  uint32_t n = 0;
  for (const auto& [key, value] : keys) {
    key_body += BE(8 + key.size(), 4) + "mdta" + key;
    items += BoxOf(BE(++n, 4), BoxOf("data", BE(1, 4) + BE(0, 4) + value));
  }
  return FullBox("meta", 0, 0, Handler("mdta") + FullBox("keys", 0, 0, key_body) + BoxOf("ilst", items));
}

TEST(ReadMP4Video, TagSourcesInOrder) {
  const std::string ilst = BoxOf("ilst", {Item("\xA9nam", "  \0\0"s), Item("\xA9" "ART", "Item Artist\0\0"s),
                                          Item("ldes", "Long"), Item("desc", "Short")});
  const std::string udta = BoxOf("udta", {FullBox("meta", 0, 0, Handler("mdir") + ilst), UserData("\xA9nam", "User Title"),
                                          UserData("\xA9" "ART", "User Artist"), UserData("\xA9" "cmt", "x")});
  const std::string apple = AppleMeta({{"com.apple.quicktime.comment", "Apple Comment"},
                                       {"com.apple.quicktime.title", "Apple Title"}});
  auto v = ReadMP4Video(Movie(udta + apple));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "User Title");     // the item list's title is only blanks and zero bytes
  EXPECT_EQ(v->artist, "Item Artist");   // trailing zero bytes removed
  EXPECT_EQ(v->description, "Long");     // the first description item
  EXPECT_EQ(v->comment, "x");            // user data before Apple keys
  // A user-data text whose length runs past its box is not used.
  auto cut = ReadMP4Video(Movie(BoxOf("udta", BoxOf("\xA9nam", BE(50, 2) + BE(0, 2) + "short")) + apple));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->title, "Apple Title");
  EXPECT_EQ(cut->comment, "Apple Comment");
}

TEST(ReadMP4Video, CreationTimeFromMovieHeaderThenAppleKey) {
  const std::string mvhd0 = FullBox("mvhd", 0, 0, BE(0, 4) + BE(0, 4) + BE(600, 4) + BE(1200, 4));
  const std::string mvhd = FullBox("mvhd", 0, 0, BE(3600, 4) + BE(0, 4) + BE(600, 4) + BE(1200, 4));
  struct Case {
    std::string date;
    const char* want;
  };
  const Case cases[] = {
      {"2023-05-06T07:08:09+0200", "2023-05-06T05:08:09.000Z"},
      {"2023-05-06T07:08:09Z", "2023-05-06T07:08:09.000Z"},
      {"2023-05-06T07:08:09.25-01:30", "2023-05-06T08:38:09.250Z"},
      {"2023-05-06T07:08:09Z\0"s, ""},  // taken exactly as stored
      {"2023-02-30T07:08:09Z", ""},
      {"2023-05-06 07:08:09Z", ""},
  };
  for (const Case& c : cases) {
    auto v = ReadMP4Video(Movie(mvhd0 + AppleMeta({{"com.apple.quicktime.creationdate", c.date}})));
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(v->duration, 2);
    EXPECT_EQ(v->creation_time ? jsutil::ISO(*v->creation_time) : "", c.want) << c.date;
  }
  auto v = ReadMP4Video(Movie(mvhd + AppleMeta({{"com.apple.quicktime.creationdate", "2023-05-06T07:08:09Z"}})));
  ASSERT_TRUE(v && v->creation_time);
  EXPECT_EQ(jsutil::ISO(*v->creation_time), "1904-01-01T01:00:00.000Z");
}

TEST(ReadMP4VideoFile, ReadsOnlyTheMovieBoxWithinItsLimits) {
  testutil::TempDir dir;
  const std::string movie = Movie(Track("vide", VisualEntry("avc1", 320, 240)));
  // The movie box after a large media box, as cameras write it.
  const auto path = dir.Write("end.mp4", BoxOf("ftyp", "isom0000") + BoxOf("mdat", std::string(5000, 'm')) +
                                             movie.substr(16));
  auto v = ReadMP4VideoFile(path.string());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->width, 320);
  // A box whose size runs past the end of the file hides the movie box.
  const auto broken = dir.Write("broken.mp4", BE(100000, 4) + "mdat" + movie);
  EXPECT_FALSE(ReadMP4VideoFile(broken.string()));
  EXPECT_FALSE(ReadMP4VideoFile((dir.path() / "missing.mp4").string()));
  // A 300 MiB file whose movie box claims 257 MiB: not found, and not read.
  const auto big = dir.Write("big.mp4", BoxOf("ftyp", "isom0000") + BE(257u << 20, 4) + "moov");
  ASSERT_EQ(::truncate(big.c_str(), 300l << 20), 0);
  EXPECT_FALSE(ReadMP4VideoFile(big.string()));
}

}  // namespace
}  // namespace nuvra::media
