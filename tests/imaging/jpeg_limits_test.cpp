// JPEG pictures of several scans are refused before their coefficients
// exist when their scans cannot fill what they claim or are too many, the
// coefficients of a decode by rows are reserved for as long as it runs, and
// a decode stops when its scope says so; real pictures decode as libjpeg
// decodes them, whole and by rows alike.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// After <cstdio>: the library's header uses FILE and size_t without them.
#include <jpeglib.h>

#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/memory_cap.h"
#include "imaging/memory_reserve.h"
#include "imaging/picture_writers.h"
#include "imaging/rows.h"

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

enum class Colour { kRgb, kGrey, kCmyk, kYcck };

struct Encoding {
  int width = 320;
  int height = 240;
  Colour colour = Colour::kRgb;
  bool progressive = false;            // libjpeg's own progression
  std::vector<jpeg_scan_info> script = {};  // else this script, when given
  bool arithmetic = false;
  bool full_chroma = false;  // 4:4:4 instead of 4:2:0
  int restart_rows = 0;
  bool flat = false;  // all black
};

jpeg_scan_info Scan(std::initializer_list<int> components, int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  for (int c : components) s.component_index[s.comps_in_scan++] = c;
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

// A picture written by libjpeg: gradients and stripes, or all black.
Bytes Encode(const Encoding& e) {
  const bool inks = e.colour == Colour::kCmyk || e.colour == Colour::kYcck;
  const int n = e.colour == Colour::kGrey ? 1 : inks ? 4 : 3;
  const auto tune = [&](jpeg_compress_struct& c) {
    if (e.colour == Colour::kYcck) jpeg_set_colorspace(&c, JCS_YCCK);
    if (e.full_chroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    c.arith_code = e.arithmetic ? TRUE : FALSE;
    c.restart_in_rows = e.restart_rows;
    if (e.progressive) jpeg_simple_progression(&c);
    if (!e.script.empty()) {
      c.scan_info = e.script.data();
      c.num_scans = static_cast<int>(e.script.size());
    }
  };
  return Of(testing::WriteJpeg(
      e.width, e.height, e.colour == Colour::kGrey ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_RGB, 85, tune,
      [&](int y, JSAMPLE* row) {
        for (int x = 0; x < e.width; ++x) {
          const int v[4] = {x * 255 / e.width, y * 255 / e.height, ((x / 7 + y / 5) % 2) * 200 + 20,
                            (x + 2 * y) % 256};
          for (int k = 0; k < n; ++k) row[static_cast<size_t>(x) * n + k] = e.flat ? 0 : static_cast<uint8_t>(v[k]);
        }
      }));
}

// Where each SOS marker starts, walking the marker segments and the
// entropy-coded data between them.
std::vector<size_t> ScanStarts(const Bytes& b) {
  std::vector<size_t> starts;
  size_t p = 2;
  bool in_scan = false;
  while (p + 1 < b.size()) {
    if (b[p] != 0xFF || (in_scan && (b[p + 1] == 0x00 || (b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7)))) {
      ++p;
      continue;
    }
    const uint8_t m = b[p + 1];
    if (m == 0xD9) break;
    if (m == 0xDA) starts.push_back(p);
    const size_t len = (size_t{b[p + 2]} << 8) | b[p + 3];
    p += 2 + len;
    in_scan = m == 0xDA;
  }
  return starts;
}

// The picture cut just before its scan number `scan` (from 0): its first
// complete scans.
Bytes CutBeforeScan(const Bytes& whole, size_t scan) {
  const std::vector<size_t> starts = ScanStarts(whole);
  EXPECT_GT(starts.size(), scan);
  return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(starts.at(scan)));
}

struct JumpingErrors {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// What libjpeg itself gives, as the codec hands it over: RGBA, with CMYK and
// YCCK inks (Adobe's, inverted) made into RGB; false on a libjpeg error.
bool LibjpegDecode(const Bytes& bytes, int denom, Image* out) {
  jpeg_decompress_struct d{};
  JumpingErrors err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr cinfo) { longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1); };
  err.pub.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  const bool inks = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  d.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  d.scale_num = 1;
  d.scale_denom = static_cast<unsigned>(denom);
  jpeg_start_decompress(&d);
  *out = Image::Make(static_cast<int>(d.output_width), static_cast<int>(d.output_height));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out->At(0, static_cast<int>(d.output_scanline));
    jpeg_read_scanlines(&d, &row, 1);
    for (int x = 0; inks && x < out->width; ++x) {
      uint8_t* p = row + 4 * x;
      const unsigned k = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * k + 127) / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Counts the rows it is given; `after_row` runs after each.
struct CountingRows : RowSink {
  bool started = false;
  int rows = 0;
  std::function<void()> after_row;
  Status Start(int, int) override {
    started = true;
    return {};
  }
  void Row(int, const uint8_t*) override {
    ++rows;
    if (after_row) after_row();
  }
};

// Refuses every reservation; counts what is asked.
ReserveFunction Refusing(int* asked) {
  return [asked](int64_t) -> Result<MemoryHold> {
    ++*asked;
    return Fail(Error("no memory for you"));
  };
}

struct RealCase {
  const char* name;
  std::function<Bytes()> make;
};

// The progressions the tests write by hand (three components).
std::vector<jpeg_scan_info> SpectralOnly() {
  return {Scan({0, 1, 2}, 0, 0, 0, 0), Scan({0}, 1, 5, 0, 0), Scan({0}, 6, 63, 0, 0), Scan({1}, 1, 63, 0, 0),
          Scan({2}, 1, 63, 0, 0)};
}
std::vector<jpeg_scan_info> ApproximatedLuma() {
  return {Scan({0, 1, 2}, 0, 0, 0, 1), Scan({0}, 1, 63, 0, 2), Scan({1}, 1, 63, 0, 0), Scan({2}, 1, 63, 0, 0),
          Scan({0}, 1, 63, 2, 1),      Scan({0}, 1, 63, 1, 0), Scan({0, 1, 2}, 0, 0, 1, 0)};
}
std::vector<jpeg_scan_info> DcScanPerComponent() {
  return {Scan({0}, 0, 0, 0, 0),  Scan({1}, 0, 0, 0, 0),  Scan({2}, 0, 0, 0, 0),
          Scan({0}, 1, 63, 0, 0), Scan({1}, 1, 63, 0, 0), Scan({2}, 1, 63, 0, 0)};
}
std::vector<jpeg_scan_info> SequentialScanPerComponent() {
  return {Scan({0}, 0, 63, 0, 0), Scan({1}, 0, 63, 0, 0), Scan({2}, 0, 63, 0, 0)};
}

// Real pictures of one scan and of several, in every colour model and
// coding, whole and cut after their first complete scans: the codec's
// pixels are libjpeg's, at every reduction, whole and by rows alike.
TEST(JpegLimits, RealPicturesDecodeAsLibjpegDoes) {
  const RealCase cases[] = {
      {"baseline", [] { return Encode({}); }},
      {"baseline 4:4:4 odd size", [] { return Encode({.width = 333, .height = 221, .full_chroma = true}); }},
      {"baseline restarts", [] { return Encode({.restart_rows = 2}); }},
      {"progressive", [] { return Encode({.progressive = true}); }},
      {"progressive odd size", [] { return Encode({.width = 301, .height = 97, .progressive = true}); }},
      {"progressive restarts", [] { return Encode({.progressive = true, .restart_rows = 1}); }},
      {"progressive spectral only", [] { return Encode({.script = SpectralOnly()}); }},
      {"progressive approximated", [] { return Encode({.script = ApproximatedLuma()}); }},
      {"progressive dc per component", [] { return Encode({.script = DcScanPerComponent()}); }},
      {"sequential scan per component", [] { return Encode({.script = SequentialScanPerComponent()}); }},
      {"progressive grey", [] { return Encode({.colour = Colour::kGrey, .progressive = true}); }},
      {"cmyk", [] { return Encode({.colour = Colour::kCmyk}); }},
      {"cmyk progressive", [] { return Encode({.colour = Colour::kCmyk, .progressive = true}); }},
      {"ycck", [] { return Encode({.colour = Colour::kYcck}); }},
      {"ycck progressive", [] { return Encode({.colour = Colour::kYcck, .progressive = true}); }},
      {"arithmetic", [] { return Encode({.arithmetic = true}); }},
      {"arithmetic progressive", [] { return Encode({.progressive = true, .arithmetic = true}); }},
      // Next to nothing to code: the arithmetic coder's flat picture without
      // DC refinement takes a few bytes.
      {"arithmetic progressive black",
       [] { return Encode({.width = 1024, .height = 1024, .script = SpectralOnly(), .arithmetic = true, .flat = true}); }},
      {"progressive black", [] { return Encode({.width = 1024, .height = 1024, .progressive = true, .flat = true}); }},
      {"many scans", [] { return Of(testing::ManyScansJpeg(100)); }},
      // Cut after the first complete scans: libjpeg shows what is there.
      {"progressive cut after 1 scan", [] { return CutBeforeScan(Encode({.progressive = true}), 1); }},
      {"progressive cut after 2 scans", [] { return CutBeforeScan(Encode({.progressive = true}), 2); }},
      {"progressive cut after 5 scans", [] { return CutBeforeScan(Encode({.progressive = true}), 5); }},
      {"progressive black cut after 1 scan",
       [] { return CutBeforeScan(Encode({.width = 1024, .height = 1024, .progressive = true, .flat = true}), 1); }},
      {"dc per component cut after 3 scans", [] { return CutBeforeScan(Encode({.script = DcScanPerComponent()}), 3); }},
      {"cmyk progressive cut after 1 scan",
       [] { return CutBeforeScan(Encode({.colour = Colour::kCmyk, .progressive = true}), 1); }},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    for (int denom : {1, 2, 8}) {
      SCOPED_TRACE(denom);
      Image expected;
      ASSERT_TRUE(LibjpegDecode(bytes, denom, &expected));
      auto whole = codecs::JpegDecode(bytes, denom);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->width, expected.width);
      EXPECT_EQ(whole->height, expected.height);
      EXPECT_TRUE(whole->pix == expected.pix);
      ImageRows rows;
      auto by_rows = codecs::JpegRows(bytes, denom, rows);
      ASSERT_TRUE(by_rows) << by_rows.error().message();
      const Image from_rows = rows.Take();
      EXPECT_EQ(from_rows.width, expected.width);
      EXPECT_TRUE(from_rows.pix == expected.pix);
    }
    EXPECT_TRUE(codecs::JpegBufferedBytes(bytes));
  }
}

// A picture of several scans whose scans cannot code the blocks its header
// claims (a Huffman code takes a bit a block, an arithmetic decision more
// than 1/65,536 of one) is refused by every decode before its coefficient
// buffer is made, and what is refused allocates little.
TEST(JpegLimits, ScansThatCannotFillTheHeaderAreRefused) {
  const Bytes empty = Of(testing::EmptyProgressiveJpeg(16384, 16384));
  Bytes arithmetic = empty;  // the same, coded arithmetically (SOF10)
  for (size_t i = 0; i + 1 < arithmetic.size(); ++i) {
    if (arithmetic[i] == 0xFF && arithmetic[i + 1] == 0xC2) arithmetic[i + 1] = 0xCA;
  }
  // A real progressive picture whose header claims far more than it holds.
  Bytes stretched = Encode({.width = 64, .height = 64, .progressive = true});
  for (size_t i = 0; i + 8 < stretched.size(); ++i) {
    if (stretched[i] == 0xFF && stretched[i + 1] == 0xC2) {
      for (size_t k : {i + 5, i + 7}) {  // height, width: 12000
        stretched[k] = 12000 >> 8;
        stretched[k + 1] = 12000 & 0xFF;
      }
      break;
    }
  }
  const struct {
    const char* name;
    const Bytes& bytes;
  } cases[] = {{"empty cmyk", empty}, {"empty arithmetic", arithmetic}, {"stretched", stretched}};
  EXPECT_LT(empty.size(), 200u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = codecs::JpegSize(c.bytes);
    ASSERT_TRUE(size) << size.error().message();  // the size is still what it says
    auto whole = codecs::JpegDecode(c.bytes, 1);
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().message().find("cannot code the"), std::string::npos) << whole.error().message();
    CountingRows sink;
    auto by_rows = codecs::JpegRows(c.bytes, 1, sink);
    ASSERT_FALSE(by_rows);
    EXPECT_EQ(by_rows.error().message(), whole.error().message());
    EXPECT_FALSE(sink.started);
    auto buffered = codecs::JpegBufferedBytes(c.bytes);
    ASSERT_FALSE(buffered);
    EXPECT_EQ("jpeg: " + buffered.error().message(), whole.error().message());

    // Through the decoder's entry points, upright (by rows) and turned
    // (whole): nothing is reserved for the refused picture.
    int asked = 0;
    MemoryReserveScope scope(Refusing(&asked));
    EXPECT_EQ(Decode(c.bytes).error().message(), whole.error().message());
    EXPECT_EQ(DecodeRows(c.bytes, 0, sink).error().message(), whole.error().message());
    // Turned by its Exif orientation, such a JPEG decodes whole.
    const Bytes turned = testing::WithExifOrientation(c.bytes, 6);
    ASSERT_EQ(JpegOrientation(turned), 6);
    EXPECT_EQ(Decode(turned).error().message(), whole.error().message());
    EXPECT_EQ(DecodeRows(turned, 0, sink).error().message(), whole.error().message());
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(sink.started);

    if (testing::kCanCapMemory) {
      EXPECT_TRUE(testing::UnderMemoryCap(size_t{64} << 20, [&] {
        auto refused = codecs::JpegDecode(c.bytes, 1);
        CountingRows ignored;
        auto refused_rows = codecs::JpegRows(c.bytes, 1, ignored);
        return !refused && refused.error().message().find("cannot code the") != std::string::npos &&
               !refused_rows && refused_rows.error().message() == refused.error().message();
      }));
    }
  }
}

// More scans than real encoders write are refused before the decode, whole
// and by rows; as many as the bound decode.
TEST(JpegLimits, TooManyScansAreRefused) {
  for (int scans : {101, 900}) {
    SCOPED_TRACE(scans);
    const Bytes bytes = Of(testing::ManyScansJpeg(scans));
    ASSERT_EQ(ScanStarts(bytes).size(), static_cast<size_t>(scans));
    auto whole = codecs::JpegDecode(bytes, 1);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "jpeg: more than 100 scans");
    CountingRows sink;
    auto by_rows = codecs::JpegRows(bytes, 1, sink);
    ASSERT_FALSE(by_rows);
    EXPECT_EQ(by_rows.error().message(), whole.error().message());
    EXPECT_FALSE(sink.started);
    EXPECT_FALSE(codecs::JpegBufferedBytes(bytes));
  }
  EXPECT_TRUE(codecs::JpegDecode(Of(testing::ManyScansJpeg(100)), 8));
}

// A decode stops, with an error of its own, when its scope's stop function
// says so: a picture of several scans between its scans, before any row,
// and any picture between its rows.
TEST(JpegLimits, DecodesStopWhenTheScopeSaysSo) {
  const Bytes progressive = Encode({.width = 640, .height = 480, .progressive = true});
  const Bytes baseline = Encode({.width = 640, .height = 480});
  const std::string stopped = "jpeg: decode stopped: its file was cancelled or ran out of time";
  for (const Bytes* bytes : {&progressive, &baseline}) {
    SCOPED_TRACE(bytes == &progressive ? "progressive" : "baseline");
    {
      // Stopped from the start.
      MemoryReserveScope scope({}, [] { return true; });
      auto whole = codecs::JpegDecode(*bytes, 1);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().message(), stopped);
      EXPECT_TRUE(whole.error().Is(ErrorCode::kCanceled));
      CountingRows sink;
      auto by_rows = codecs::JpegRows(*bytes, 1, sink);
      ASSERT_FALSE(by_rows);
      EXPECT_EQ(by_rows.error().message(), stopped);
      EXPECT_EQ(sink.rows, 0);
      if (bytes == &progressive) {
        EXPECT_FALSE(sink.started);
      }
    }
    {
      // Stopped while the scans are read: on the third time it is asked.
      int asked = 0;
      MemoryReserveScope scope({}, [&asked] { return ++asked >= 3; });
      CountingRows sink;
      auto by_rows = codecs::JpegRows(*bytes, 1, sink);
      ASSERT_FALSE(by_rows);
      EXPECT_EQ(by_rows.error().message(), stopped);
      EXPECT_EQ(asked, 3);
    }
    {
      // Stopped once ten rows have been handed over: no row comes after.
      bool stop = false;
      MemoryReserveScope scope({}, [&stop] { return stop; });
      CountingRows sink;
      sink.after_row = [&] { stop = sink.rows == 10; };
      auto by_rows = codecs::JpegRows(*bytes, 1, sink);
      ASSERT_FALSE(by_rows);
      EXPECT_EQ(by_rows.error().message(), stopped);
      EXPECT_EQ(sink.rows, 10);
    }
    {
      // A scope that does not say stop changes nothing.
      MemoryReserveScope scope({}, [] { return false; });
      EXPECT_TRUE(codecs::JpegDecode(*bytes, 1));
    }
  }
}

// The coefficients of a decode by rows are reserved once, for what libjpeg
// allocates (each component's blocks rounded up to whole MCUs, 128 bytes a
// block and a row pointer a row of blocks), and given back when the decode
// ends; JpegBufferedBytes gives the same figure. A refused reservation
// fails the decode before its first row.
TEST(JpegLimits, RowDecodesReserveTheCoefficientsWhileTheyRun) {
  // 2900 × 2900 at 4:2:0: luma 363 × 363 blocks rounded up to 364 × 364,
  // chroma 182 × 182 each.
  const Bytes bytes = Encode({.width = 2900, .height = 2900, .progressive = true, .flat = true});
  const int64_t expected = (int64_t{364} * 364 + 2 * int64_t{182} * 182) * 128 + (364 + 2 * 182) * 8;
  ASSERT_GE(expected, kSmallestReservation);
  auto buffered = codecs::JpegBufferedBytes(bytes);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(*buffered, expected);
  EXPECT_EQ(*codecs::JpegBufferedBytes(Encode({.width = 2900, .height = 2900, .flat = true})), 0);

  std::vector<int64_t> asked;
  int64_t held = 0;
  MemoryReserveScope scope([&](int64_t bytes) -> Result<MemoryHold> {
    asked.push_back(bytes);
    held += bytes;
    return MemoryHold(static_cast<void*>(nullptr), [&held, bytes](void*) { held -= bytes; });
  });
  CountingRows sink;
  int64_t held_during = 0;
  sink.after_row = [&] { held_during = held; };
  ASSERT_TRUE(codecs::JpegRows(bytes, 4, sink));
  EXPECT_EQ(sink.rows, 725);
  EXPECT_EQ(asked, std::vector<int64_t>{expected});
  EXPECT_EQ(held_during, expected);
  EXPECT_EQ(held, 0);

  int refused = 0;
  MemoryReserveScope refusing(Refusing(&refused));
  CountingRows none;
  auto st = codecs::JpegRows(bytes, 4, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no memory for you");
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(none.started);
}

}  // namespace
}  // namespace nuvra::imaging
