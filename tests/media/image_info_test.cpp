// The photo reader on hand-made files: format sniffing, JPEG, PNG, WebP,
// TIFF walks with their loops and bounds, the EXIF and GPS mapping, XMP in
// each container, embedded previews and tag text decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "bytes_builder.h"
#include "media/image_info.h"
#include "media/text.h"
#include "media/tiff.h"
#include "media/xmp.h"

namespace nuvra::media {
namespace {

using namespace std::string_literals;
using testing::Ascii;
using testing::BE;
using testing::Field;
using testing::LE;
using testing::Long;
using testing::Rationals;
using testing::Short;
using testing::TiffWriter;

// A TIFF with IFD0 fields, and EXIF and GPS IFDs when given.
std::string Tiff(std::vector<Field> ifd0, const std::vector<Field>& exif = {}, const std::vector<Field>& gps = {}) {
  TiffWriter w;
  if (!exif.empty()) ifd0.push_back(Long(34665, w.Add(exif)));
  if (!gps.empty()) ifd0.push_back(Long(34853, w.Add(gps)));
  w.First(w.Add(ifd0));
  return w.bytes();
}

std::string Segment(uint8_t marker, std::string_view payload) {
  return "\xFF"s + static_cast<char>(marker) + BE(payload.size() + 2, 2) + std::string(payload);
}
std::string ExifSegment(const std::string& tiff) { return Segment(0xE1, "Exif\0\0"s + tiff); }
std::string Sof(uint16_t w, uint16_t h) { return Segment(0xC0, "\x08"s + BE(h, 2) + BE(w, 2) + "\x03"); }
std::string Jpeg(const std::string& segments) { return "\xFF\xD8"s + segments + "\xFF\xDA" + BE(2, 2) + "\xFF\xD9"; }

std::string PngChunk(std::string_view type, std::string_view data) {
  return BE(data.size(), 4) + std::string(type) + std::string(data) + BE(0, 4);
}
const std::string kPngSig = "\x89PNG\r\n\x1A\n";

std::string RiffChunk(std::string_view type, std::string_view data) {
  std::string c = std::string(type) + LE(data.size(), 4) + std::string(data);
  if (data.size() % 2) c += '\0';
  return c;
}
std::string WebP(const std::string& chunks) { return "RIFF" + LE(4 + chunks.size(), 4) + "WEBP" + chunks; }

std::string Xmp(std::string_view description) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
         "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:exifEX='http://cipa.jp/exif/1.0/' " +
         std::string(description) + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}
std::string XmpSegment(std::string_view packet) {
  return Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0"s + std::string(packet));
}

ImageInfo Read(const std::string& bytes) {
  auto r = ReadImageInfo(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ImageInfo{};
}

TEST(ReadImageInfo, SniffingTable) {
  for (const std::string& bad : {"\xFF\xD8"s, "BM" + std::string(18, '\0'), "hello world"s}) {
    auto r = ReadImageInfo(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unrecognized image format");
  }
  ImageInfo gif = Read("GIF89a\x40\x01\xF0\x00"s);
  EXPECT_EQ(gif.width, 320);
  EXPECT_EQ(gif.height, 240);
  std::string bmp = "BM" + std::string(16, '\0') + LE(640, 4) + LE(static_cast<uint32_t>(-480), 4);
  ImageInfo b = Read(bmp);
  EXPECT_EQ(b.width, 640);
  EXPECT_EQ(b.height, 480);
  // A matched format always yields a record, however little it holds.
  ImageInfo damaged = Read("\xFF\xD8\xFF\xE1\xFF\xFF"s);
  EXPECT_EQ(damaged.width, 0);
}

// The size from each kind of bitmap header: OS/2's 12-byte one has unsigned
// 16-bit sides, the 40-byte one signed 32-bit sides, top-down when the
// height is negative. Each file is its headers and two rows of 24-bit pixels.
TEST(ReadImageInfo, BitmapSizeFromEachHeaderKind) {
  struct Case {
    const char* name;
    uint32_t header;  // 12 or 40
    uint32_t width;
    int32_t height;
    int64_t want_width, want_height;
  };
  const Case cases[] = {
      {"core", 12, 300, 200, 300, 200},
      {"core, sides above 32767", 12, 40000, 65535, 40000, 65535},
      {"info, bottom-up", 40, 640, 480, 640, 480},
      {"info, top-down", 40, 640, -480, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        c.header == 12 ? LE(12, 4) + LE(c.width, 2) + LE(static_cast<uint16_t>(c.height), 2) + LE(1, 2) + LE(24, 2)
                       : LE(40, 4) + LE(c.width, 4) + LE(static_cast<uint32_t>(c.height), 4) + LE(1, 2) + LE(24, 2) +
                             std::string(24, '\0');
    const uint32_t offset = 14 + c.header;
    const std::string pixels(static_cast<size_t>((c.width * 3 + 3) / 4 * 4) * 2, '\0');
    const std::string bmp = "BM" + LE(offset + pixels.size(), 4) + LE(0, 4) + LE(offset, 4) + head + pixels;
    ImageInfo info = Read(bmp);
    EXPECT_EQ(info.width, c.want_width);
    EXPECT_EQ(info.height, c.want_height);
  }
}

TEST(ReadImageInfo, JpegSizeFromFrameOverExifAndTwoExifSegments) {
  const std::string exif1 = Tiff({Ascii(271, "First Make")}, {Long(40962, 4000), Long(40963, 3000)});
  const std::string exif2 = Tiff({Ascii(271, "Second Make"), Ascii(272, "Second Model")});
  ImageInfo info = Read(Jpeg(ExifSegment(exif1) + ExifSegment(exif2) + Sof(800, 600)));
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(info.make, "First Make");
  EXPECT_EQ(info.model, "Second Model");
  // Without a frame header the EXIF pixel size stands in.
  info = Read(Jpeg(ExifSegment(exif1)));
  EXPECT_EQ(info.width, 4000);
  EXPECT_EQ(info.height, 3000);
  // A segment running past the end stops the walk and keeps what was read.
  info = Read(Jpeg(Sof(10, 20)).substr(0, 13) + Segment(0xE1, "Exif").substr(0, 3));
  EXPECT_EQ(info.width, 10);
}

TEST(ReadImageInfo, PngWithoutHeaderTakesExifSize) {
  const std::string exif = Tiff({Ascii(271, "Png Make")}, {Short(40962, 1234), Short(40963, 567)});
  ImageInfo info = Read(kPngSig + PngChunk("eXIf", exif) + PngChunk("IEND", ""));
  EXPECT_EQ(info.width, 1234);
  EXPECT_EQ(info.height, 567);
  EXPECT_EQ(info.make, "Png Make");
  info = Read(kPngSig + PngChunk("IHDR", BE(33, 4) + BE(44, 4) + "\x08\x06\0\0\0"s) + PngChunk("eXIf", exif));
  EXPECT_EQ(info.width, 33);
  EXPECT_EQ(info.height, 44);
}

TEST(ReadImageInfo, WebPChunks) {
  const std::string vp8l = RiffChunk("VP8L", "\x2F"s + LE((99u) | (49u << 14), 4));
  const std::string vp8x = RiffChunk("VP8X", std::string(4, '\0') + LE(1999, 3) + LE(999, 3));
  ImageInfo info = Read(WebP(vp8l + vp8x));
  EXPECT_EQ(info.width, 2000);
  EXPECT_EQ(info.height, 1000);
  info = Read(WebP(vp8l));
  EXPECT_EQ(info.width, 100);
  EXPECT_EQ(info.height, 50);
  const std::string vp8 = RiffChunk("VP8 ", std::string(6, '\0') + LE(0xC000 | 321, 2) + LE(0x4000 | 123, 2));
  info = Read(WebP(vp8 + RiffChunk("EXIF", "Exif\0\0"s + Tiff({Ascii(272, "Web Model")}))));
  EXPECT_EQ(info.width, 321);
  EXPECT_EQ(info.height, 123);
  EXPECT_EQ(info.model, "Web Model");
}

TEST(ParseTIFF, LoopsAndBoundsEndTheWalk) {
  // IFD0 whose next IFD is itself.
  TiffWriter w;
  w.First(8);
  w.Add({Short(256, 10), Short(257, 20)}, 8);
  auto t = ParseTIFF(w.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ifds.size(), 1u);
  // Sub-IFDs that point back at IFD0, and an EXIF pointer at IFD0: read once.
  TiffWriter loop;
  loop.First(8);
  loop.Add({Long(330, 8), Long(34665, 8)});
  t = ParseTIFF(loop.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ifds.size(), 1u);
  EXPECT_FALSE(t->exif);
  // Entry counts of 0 and above 1,000 are no IFD; an IFD past the end neither.
  for (uint16_t count : {uint16_t{0}, uint16_t{1001}}) {
    std::string b = "II*\0"s + LE(8, 4) + LE(count, 2) + std::string(12 * 1001 + 4, '\0');
    t = ParseTIFF(b);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->ifds.empty()) << count;
  }
  t = ParseTIFF("MM\0\x2A"s + BE(1000, 4));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ifds.empty());
  EXPECT_FALSE(ParseTIFF("II\x2B\0"s + LE(8, 4)));  // BigTIFF magic is not read
  EXPECT_TRUE(ParseTIFF("IIRO"s + LE(0, 4)));       // a raw format's magic
  // A chain of 20 IFDs stops at 16.
  TiffWriter chain;
  chain.First(8);
  for (int i = 0; i < 20; ++i) chain.Add({Short(256, static_cast<uint16_t>(i))}, 8 + 18 * (i + 1));
  t = ParseTIFF(chain.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ifds.size(), 16u);
}

TEST(ParseTIFF, ValuesOutsideTheBufferAreSkippedAndLaterEntriesWin) {
  TiffWriter w;
  w.First(8);
  w.Add({Ascii(271, "Early Make"), Field{271, 2, 100, LE(5000, 4)}, Ascii(272, "A"), Ascii(272, "Later")});
  auto t = ParseTIFF(w.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(t->ifds[0], 271), "Early Make");
  EXPECT_EQ(t->String(t->ifds[0], 272), "Later");
}

TEST(ExifMapping, ColorSpaceAndDates) {
  struct Case {
    uint16_t value;
    const char* want;
  };
  const Case cases[] = {{1, "sRGB"}, {2, "Adobe RGB"}, {0xFFFD, "Wide Gamut RGB"}, {0xFFFF, "Uncalibrated"}, {3, ""}};
  for (const Case& c : cases) {
    ImageInfo info = Read(Tiff({Short(256, 1), Short(257, 1)}, {Short(40961, c.value)}));
    EXPECT_EQ(info.color_space, c.want) << c.value;
  }
  // An unnamed EXIF value leaves the field for XMP.
  const std::string packet = Xmp("><exif:ColorSpace> 65535 </exif:ColorSpace>");
  TiffWriter w;
  const uint32_t exif = w.Add({Short(40961, 3), Ascii(36867, "2020:01:01 10:00:00"), Ascii(36881, "+01:00  ")});
  w.First(w.Add({Long(34665, exif), Field{700, 7, static_cast<uint32_t>(packet.size()), packet}}));
  ImageInfo info = Read(w.bytes());
  EXPECT_EQ(info.color_space, "Uncalibrated");
  EXPECT_EQ(info.date_time_original, "2020:01:01 10:00:00");
  EXPECT_EQ(info.offset_time_original, "+01:00");  // trailing blanks cut
}

TEST(ExifMapping, GpsCoordinatesAndTime) {
  const std::vector<Field> gps = {Ascii(1, "s"), Rationals(2, {{48, 1}, {51, 1}, {2956, 100}}), Ascii(3, "E"),
                                  Rationals(4, {{2, 1}, {0, 0}, {30, 1}}), Rationals(7, {{14, 1}, {5, 1}, {599, 10}}),
                                  Ascii(29, "2021:05:01")};
  ImageInfo info = Read(Tiff({Short(256, 1)}, {}, gps));
  ASSERT_TRUE(info.gps_latitude && info.gps_longitude);
  EXPECT_DOUBLE_EQ(*info.gps_latitude, -(48 + 51.0 / 60 + 29.56 / 3600));
  EXPECT_DOUBLE_EQ(*info.gps_longitude, 2 + 30.0 / 3600);  // a NaN minute adds nothing
  EXPECT_EQ(info.gps_date_time, "2021:05:01 14:05:59");
  // A latitude without a longitude sets neither; a zero first value is no coordinate.
  info = Read(Tiff({Short(256, 1)}, {}, {Rationals(2, {{48, 1}})}));
  EXPECT_FALSE(info.gps_latitude);
  EXPECT_FALSE(info.gps_longitude);
  info = Read(Tiff({Short(256, 1)}, {}, {Rationals(2, {{48, 0}}), Rationals(4, {{2, 1}})}));
  EXPECT_FALSE(info.gps_latitude);
}

TEST(Xmp, FirstValueWinsAndTextIsTrimmed) {
  const std::string packet = Xmp(
      "tiff:Make='Attr Make'><tiff:Make>Element Make</tiff:Make><tiff:Model>  Spaced Model \n</tiff:Model>"
      "<tiff:Artist><rdf:Seq><rdf:li>First</rdf:li><rdf:li>Second</rdf:li></rdf:Seq></tiff:Artist>"
      "<exifEX:LensModel>Lens &amp; Co &bogus;</exifEX:LensModel>"
      "<xmp:CreateDate>2021-05-01</xmp:CreateDate>"
      "<exif:DateTimeOriginal>2021-05-01T10:00:00+02:00</exif:DateTimeOriginal>"
      "<exif:GPSLatitude>51,30.5N</exif:GPSLatitude><exif:GPSLongitude>0,30W</exif:GPSLongitude>");
  ImageInfo info = Read(Jpeg(XmpSegment(packet) + Sof(1, 1)));
  EXPECT_EQ(info.make, "Attr Make");
  EXPECT_EQ(info.model, "Spaced Model");
  EXPECT_EQ(info.artist, "First");
  EXPECT_EQ(info.lens_model, "Lens & Co &bogus;");  // the lenient tokenizer keeps unknown entities
  EXPECT_EQ(info.create_date, "");                   // a date without a time
  EXPECT_EQ(info.date_time_original, "2021:05:01T10:00:00+02:00");
  ASSERT_TRUE(info.gps_latitude && info.gps_longitude);
  EXPECT_NEAR(*info.gps_latitude, 51.5083333333, 1e-9);
  EXPECT_DOUBLE_EQ(*info.gps_longitude, -0.5);
  // 51.5N has no minutes: no coordinate, so neither is set.
  info = Read(Jpeg(XmpSegment(Xmp("><exif:GPSLatitude>51.5N</exif:GPSLatitude>"
                                  "<exif:GPSLongitude>0,30W</exif:GPSLongitude>"))));
  EXPECT_FALSE(info.gps_latitude);
  // EXIF comes first: XMP only fills what is still empty.
  info = Read(Jpeg(ExifSegment(Tiff({Ascii(271, "Exif Make")})) + XmpSegment(packet)));
  EXPECT_EQ(info.make, "Exif Make");
  EXPECT_EQ(info.model, "Spaced Model");
}

TEST(Xmp, MalformedXmlKeepsWhatWasGathered) {
  const auto fields = XmpFields(Xmp("><tiff:Make>Kept</tiff:Make><tiff:Model>Cut <</tiff:Model>"));
  ASSERT_TRUE(fields.contains("http://ns.adobe.com/tiff/1.0/Make"));
  EXPECT_EQ(fields.at("http://ns.adobe.com/tiff/1.0/Make"), "Kept");
  // An undeclared prefix stays as written.
  const auto plain = XmpFields("<x:xmpmeta><rdf:RDF><rdf:Description><foo:Bar>v</foo:Bar>");
  EXPECT_EQ(plain.count("fooBar"), 1u);
}

TEST(Xmp, PacketInEachContainer) {
  const std::string packet = Xmp("><tiff:Make>Found</tiff:Make>");
  const std::string itxt = "XML:com.adobe.xmp\0\0\0\0\0"s + packet;
  const std::string png = kPngSig + PngChunk("IHDR", BE(1, 4) + BE(1, 4) + "\x08\x06\0\0\0"s) + PngChunk("iTXt", itxt);
  const std::string webp = WebP(RiffChunk("VP8L", "\x2F\0\0\0\0"s) + RiffChunk("XMP ", packet));
  const std::string latin = Xmp("><tiff:Make>Caf\xE9</tiff:Make>");
  std::string gif_blocks;  // the packet as data sub-blocks of up to 255 bytes
  for (size_t i = 0; i < latin.size(); i += 200) {
    const std::string part = latin.substr(i, 200);
    gif_blocks += static_cast<char>(part.size()) + part;
  }
  const std::string gif_plain = "GIF89a\1\0\1\0"s + "\x21\xFF\x0BXMP DataXMP" + packet + "\x01\x00";
  const std::string gif_latin = "GIF89a\1\0\1\0"s + "\x21\xFF\x0BXMP DataXMP" + gif_blocks + "\x00";
  const std::string tiff = Tiff({Field{700, 1, static_cast<uint32_t>(packet.size()), packet}});
  for (const std::string& file : {png, webp, gif_plain, tiff}) EXPECT_EQ(Read(file).make, "Found");
  // A GIF whose bytes before the closing tag are not UTF-8 joins its sub-blocks.
  EXPECT_EQ(GifXmp(gif_latin), latin);
}

std::string JpegOf(size_t n) { return "\xFF\xD8"s + std::string(n - 2, 'j'); }

TEST(EmbeddedJPEG, LargestPreviewOfARawPhoto) {
  TiffWriter w;
  const uint32_t small = w.Append(JpegOf(100));
  const uint32_t large = w.Append(JpegOf(400));
  const uint32_t bogus = w.Append(std::string(900, 'x'));  // not a JPEG
  const uint32_t sub = w.Add({Short(259, 7), Long(273, large), Long(279, 400)});
  const uint32_t odd = w.Add({Long(513, bogus), Long(514, 900)});
  const uint32_t ifd1 = w.Add({Long(513, small), Long(514, 100)}, odd);
  w.First(w.Add({Long(330, sub), Short(256, 1)}, ifd1));
  const std::string_view preview = EmbeddedJPEG(w.bytes());
  EXPECT_EQ(preview.size(), 400u);
  EXPECT_EQ(preview.data(), w.bytes().data() + large);
  // RAF: the header's offset and length, whatever the bytes there are.
  std::string raf = "FUJIFILMCCD-RAW " + std::string(68, '\0') + BE(100, 4) + BE(20, 4) + std::string(200, 'r');
  EXPECT_EQ(EmbeddedJPEG(raf).size(), 20u);
  EXPECT_EQ(EmbeddedJPEG(raf.substr(0, 110)).size(), 0u);
  EXPECT_TRUE(EmbeddedJPEG("not a raw photo").empty());
}

TEST(ReadImageInfo, RafReportsItsEmbeddedJpeg) {
  const std::string jpeg = Jpeg(ExifSegment(Tiff({Ascii(271, "FUJIFILM")})) + Sof(6000, 4000));
  std::string raf = "FUJIFILMCCD-RAW " + std::string(68, '\0') + BE(92, 4) + BE(jpeg.size(), 4) + jpeg;
  ImageInfo info = Read(raf);
  EXPECT_EQ(info.make, "FUJIFILM");
  EXPECT_EQ(info.width, 6000);
}

TEST(ReadImageInfo, CanonRawMetadataBoxes) {
  using testing::BoxOf;
  // CMT1: IFD0 with the camera and size; CMT2: its IFD0 is the EXIF IFD;
  // CMT4: its IFD0 is the GPS IFD. The uuid's identifier is not compared.
  const std::string cmt1 = Tiff({Ascii(271, "Canon"), Ascii(272, "EOS R5"), Long(256, 8192), Long(257, 5464)});
  const std::string cmt2 = Tiff({Ascii(36867, "2022:03:04 05:06:07"), Ascii(42036, "RF24-105mm")});
  const std::string cmt4 = Tiff({Ascii(1, "N"), Rationals(2, {{10, 1}}), Ascii(3, "W"), Rationals(4, {{20, 1}})});
  const std::string uuid = BoxOf("uuid", std::string(16, '\x85') + BoxOf("CMT1", cmt1) + BoxOf("CMT2", cmt2) +
                                             BoxOf("CMT4", cmt4) + BoxOf("THMB", "not TIFF"));
  const ImageInfo info = Read(BoxOf("ftyp", "crx " + BE(1, 4)) + BoxOf("moov", uuid));
  EXPECT_EQ(info.make, "Canon");
  EXPECT_EQ(info.model, "EOS R5");
  EXPECT_EQ(info.width, 8192);
  EXPECT_EQ(info.height, 5464);
  EXPECT_EQ(info.date_time_original, "2022:03:04 05:06:07");
  EXPECT_EQ(info.lens_model, "RF24-105mm");
  ASSERT_TRUE(info.gps_latitude && info.gps_longitude);
  EXPECT_DOUBLE_EQ(*info.gps_latitude, 10);
  EXPECT_DOUBLE_EQ(*info.gps_longitude, -20);
}

TEST(Latin1OrUTF8, DecidesForTheWholeText) {
  EXPECT_EQ(Latin1OrUTF8("Caf\xE9"), "Caf\xC3\xA9");
  EXPECT_EQ(Latin1OrUTF8("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(Latin1OrUTF8("\xEF\xBF\xBD"), "\xC3\xAF\xC2\xBF\xC2\xBD");
}

}  // namespace
}  // namespace nuvra::media
