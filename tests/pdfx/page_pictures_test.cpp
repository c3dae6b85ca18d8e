// What the pictures of a PDF's first page are found to hold while they are
// decoded, read from the file's text.
#include "pdfx/page_pictures.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "imaging/picture_writers.h"
#include "pdfx/pdf_writer.h"

namespace nuvra::pdfx {
namespace {

using testing::Deflate;
using testing::PdfWriter;
using testing::StreamObject;

// A 100 × 60 colour JPEG written by libjpeg, tuned before it compresses.
std::string Jpeg(const std::function<void(jpeg_compress_struct&)>& tune) {
  return imaging::testing::WriteJpeg(100, 60, JCS_RGB, 85, tune, [](int y, JSAMPLE* row) {
    for (int x = 0; x < 100; ++x) {
      row[x * 3] = static_cast<JSAMPLE>(x * 2);
      row[x * 3 + 1] = static_cast<JSAMPLE>(y * 4);
      row[x * 3 + 2] = static_cast<JSAMPLE>((x + y) & 0xFF);
    }
  });
}

void FullSize(jpeg_compress_struct& c) {
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
}

// Sequential, but each component in a scan of its own.
void ScanPerComponent(jpeg_compress_struct& c) {
  FullSize(c);
  static jpeg_scan_info scans[3];
  for (int i = 0; i < 3; ++i) scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
  c.scan_info = scans;
  c.num_scans = 3;
}

// The headers of a JPEG up to its first scan, claiming any size: progressive
// (SOF2) or not (SOF0), three components sampled 1 × 1.
std::string JpegHeader(int width, int height, bool progressive) {
  auto segment = [](char marker, std::string body) {
    const std::size_t n = body.size() + 2;
    return std::string{'\xFF', marker, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
  };
  auto u16 = [](int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  std::string out("\xFF\xD8", 2);
  out += segment('\xDB', std::string(1, '\0') + std::string(64, '\x01'));
  out += segment(progressive ? '\xC2' : '\xC0', "\x08" + u16(height) + u16(width) +
                                                    std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10));
  out += segment('\xDA', std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 10));
  return out + std::string("\xFF\xD9", 2);
}

// The main header of a JPEG 2000 codestream: an image of width × height in
// `components` full-size components.
std::string Jpeg2000Header(uint32_t width, uint32_t height, int components) {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string siz = std::string("\x00\x00", 2) + u32(width) + u32(height) + u32(0) + u32(0) + u32(width) +
                    u32(height) + u32(0) + u32(0) + std::string{0, static_cast<char>(components)};
  for (int c = 0; c < components; ++c) siz += std::string("\x07\x01\x01", 3);
  const std::size_t n = siz.size() + 2;
  // A JP2 signature box first, as files carry them.
  return std::string("\x00\x00\x00\x0CjP  \r\n\x87\n", 12) + std::string("\xFF\x4F\xFF\x51", 4) +
         std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + siz;
}

std::string Picture(int width, int height, std::string_view filter, std::string_view data,
                    std::string_view extra = "") {
  return StreamObject(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                                  "/BitsPerComponent 8 /Filter {}{}",
                                  width, height, filter, extra),
                      data);
}

// A document of one page whose resources name the picture object `picture`
// (made by the caller on the writer) as /Im0.
std::string OnePage(const std::function<int(PdfWriter&)>& picture) {
  PdfWriter pdf("1.5");
  const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const int page = pdf.Reserve();
  const int content = pdf.Add(StreamObject("", "q 100 0 0 60 0 0 cm /Im0 Do Q"));
  const int im = picture(pdf);
  pdf.Set(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                            "/Resources << /XObject << /Im0 {} 0 R >> >> /Contents {} 0 R >>",
                            im, content));
  return pdf.Finish(catalog, 0);
}

std::string WithPicture(std::string picture) {
  return OnePage([&](PdfWriter& pdf) { return pdf.Add(picture); });
}

struct Case {
  const char* name;
  std::function<std::string()> make;
  int64_t bytes;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// What libjpeg holds of three full-size components of across × down
// blocks: 128 bytes a block, and a pointer to each row of blocks.
constexpr int64_t Coefficients(int64_t across, int64_t down) { return (across * down * 128 + down * 8) * 3; }

// 100 × 60 pixels in 13 × 8 blocks.
constexpr int64_t kFullSizeCoefficients = Coefficients(13, 8);

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"NoPictures",
       [] {
         PdfWriter pdf("1.4");
         const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
         pdf.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
         pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
         pdf.Add(StreamObject("", "BT /F1 12 Tf 72 720 Td (Dear Sir) Tj ET"));
         return pdf.Finish(catalog, 0);
       },
       0},
      {"Progressive444",
       [] {
         return WithPicture(Picture(100, 60, "/DCTDecode", Jpeg([](jpeg_compress_struct& c) {
                                      FullSize(c);
                                      jpeg_simple_progression(&c);
                                    })));
       },
       kFullSizeCoefficients},
      // Luma 14 × 8 blocks (whole 2 × 2 units) in 8 rows, each chroma 7 × 4
      // in 4.
      {"Progressive420",
       [] {
         return WithPicture(Picture(100, 60, "/DCTDecode",
                                    Jpeg([](jpeg_compress_struct& c) { jpeg_simple_progression(&c); })));
       },
       (14 * 8 + 2 * 7 * 4) * 128 + (8 + 2 * 4) * 8},
      {"Baseline", [] { return WithPicture(Picture(100, 60, "/DCTDecode", Jpeg(FullSize))); }, 0},
      {"SequentialScanPerComponent",
       [] { return WithPicture(Picture(100, 60, "/DCTDecode", Jpeg(ScanPerComponent))); }, kFullSizeCoefficients},
      // The frame header holds the truth when the dictionary says otherwise.
      {"FrameOverDictionary",
       [] { return WithPicture(Picture(10, 10, "/DCTDecode", JpegHeader(800, 600, true))); },
       Coefficients(100, 75)},
      {"DeclaresSixtyThousandSquare",
       [] { return WithPicture(Picture(60000, 60000, "/DCTDecode", JpegHeader(60000, 60000, true))); },
       Coefficients(7500, 7500)},
      // Behind another filter the frame is not read: three components in
      // several scans are assumed, 6 bytes a pixel.
      {"BehindFlate",
       [] {
         return WithPicture(
             Picture(100, 60, "[/FlateDecode /DCTDecode]", Deflate(JpegHeader(100, 60, false))));
       },
       100 * 60 * 6},
      {"Jpeg2000",
       [] { return WithPicture(Picture(2480, 3508, "/JPXDecode", Jpeg2000Header(2480, 3508, 3))); },
       int64_t{2480} * 3508 * 3 * 4},
      {"FlateRowsWithSoftMask",
       [] {
         return OnePage([](PdfWriter& pdf) {
           const int mask = pdf.Add(StreamObject(
               "/Type /XObject /Subtype /Image /Width 400 /Height 300 /ColorSpace /DeviceGray /BitsPerComponent 8 "
               "/Filter /FlateDecode",
               Deflate(std::string(400 * 300, '\x80'))));
           return pdf.Add(Picture(400, 300, "/FlateDecode", Deflate(std::string(400 * 300 * 3, '\x40')),
                                  fmt::format(" /SMask {} 0 R", mask)));
         });
       },
       400 * 300},
      {"InAForm",
       [] {
         return OnePage([](PdfWriter& pdf) {
           const int photo = pdf.Add(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
           return pdf.Add(StreamObject(
               fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /P {} 0 R >> >>",
                           photo),
               "/P Do"));
         });
       },
       Coefficients(100, 75)},
      // Two forms naming each other: each is read once.
      {"FormsInACircle",
       [] {
         return OnePage([](PdfWriter& pdf) {
           const int a = pdf.Reserve(), b = pdf.Reserve();
           const int photo = pdf.Add(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
           pdf.Set(a, StreamObject(fmt::format("/Subtype /Form /Resources << /XObject << /B {} 0 R >> >>", b), ""));
           pdf.Set(b, StreamObject(
                          fmt::format("/Subtype /Form /Resources << /XObject << /A {} 0 R /P {} 0 R >> >>", a, photo),
                          ""));
           return a;
         });
       },
       Coefficients(100, 75)},
      {"InheritedResources",
       [] {
         PdfWriter pdf("1.4");
         const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
         pdf.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /Im0 4 0 R >> >> >>");
         pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
         pdf.Add(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
         return pdf.Finish(catalog, 0);
       },
       Coefficients(100, 75)},
      // The first page in the tree's order, through a node of its own.
      {"OnlyTheFirstPage",
       [] {
         PdfWriter pdf("1.4");
         const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
         pdf.Add("<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
         pdf.Add("<< /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1 >>");
         pdf.Add("<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Resources << >> >>");
         pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 6 0 R >> >> >>");
         pdf.Add(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
         return pdf.Finish(catalog, 0);
       },
       0},
      // An update appended to the file gives the picture object anew.
      {"IncrementalUpdate",
       [] {
         std::string pdf = WithPicture(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
         pdf += "5 0 obj\n" + Picture(1600, 1200, "/DCTDecode", JpegHeader(1600, 1200, true)) +
                "\nendobj\ntrailer\n<< /Size 6 /Root 1 0 R >>\n%%EOF\n";
         return pdf;
       },
       Coefficients(200, 150)},
      // The page object is kept in a compressed object stream.
      {"PageNotInTheText",
       [] {
         PdfWriter pdf("1.5");
         const int catalog = pdf.Add("<< /Type /Catalog /Pages 9 0 R >>");
         pdf.Add(Picture(800, 600, "/DCTDecode", JpegHeader(800, 600, true)));
         return pdf.Finish(catalog, 0);
       },
       0},
      {"PageTreeInACircle",
       [] {
         PdfWriter pdf("1.4");
         const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
         pdf.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
         pdf.Add("<< /Type /Pages /Kids [2 0 R] /Count 1 >>");
         return pdf.Finish(catalog, 0);
       },
       0},
  };
  return cases;
}

class FirstPagePictureBytesTest : public ::testing::TestWithParam<Case> {};

TEST_P(FirstPagePictureBytesTest, LargestDecodeOfThePagesPictures) {
  EXPECT_EQ(FirstPagePictureBytes(GetParam().make()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Documents, FirstPagePictureBytesTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of a document, and its bytes turned one at a time, give an
// answer no larger than a whole picture's, without faults.
TEST(FirstPagePictureBytes, CutAndDamagedFilesAnswer) {
  std::string pdf;
  for (const Case& c : Cases()) {
    if (std::string_view(c.name) == "InAForm") pdf = c.make();
  }
  ASSERT_FALSE(pdf.empty());
  const int64_t whole = FirstPagePictureBytes(pdf);
  for (std::size_t n = 0; n <= pdf.size(); n += 7) {
    EXPECT_LE(FirstPagePictureBytes(std::string_view(pdf).substr(0, n)), whole) << n;
  }
  for (std::size_t at = 0; at < pdf.size(); ++at) {
    std::string damaged = pdf;
    damaged[at] = damaged[at] == '<' ? '(' : '<';
    (void)FirstPagePictureBytes(damaged);
  }
}

}  // namespace
}  // namespace nuvra::pdfx
