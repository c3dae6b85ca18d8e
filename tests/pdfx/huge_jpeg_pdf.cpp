/*
 * Builds a PDF of about a kilobyte whose one page draws a JPEG that declares any square size but
 * holds almost no data. ProgressiveJpeg assembles the JPEG by hand from Segment-wrapped marker
 * segments, and PdfDrawingHugeJpeg embeds it unchanged as a DCTDecode image whose /Width and
 * /Height repeat the claimed side, so the image dictionary and the frame header agree.
 */
#include "pdfx/huge_jpeg_pdf.h"

#include <fmt/format.h>

#include "pdfx/pdf_writer.h"

namespace nuvra::pdfx::testing {

namespace {

// The segment length is big-endian and counts its own two bytes: the 65-byte quantisation body
// gives n = 67, written as 0x00 0x43.
std::string Segment(char marker, const std::string& body) {
  const std::size_t n = body.size() + 2;
  return std::string{'\xFF', marker, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
}

std::string ProgressiveJpeg(int side) {
  // Height and width are both written as this 16-bit big-endian pair: 28000 gives hi 0x6D and lo
  // 0x60.
  const char hi = static_cast<char>((side >> 8) & 0xFF), lo = static_cast<char>(side & 0xFF);
  std::string out("\xFF\xD8", 2);
  out += Segment('\xDB', std::string(1, '\x00') + std::string(64, '\x01'));  // a flat quantisation table
  // Progressive, 8 bits, three components sampled 1 × 1 with table 0.
  out += Segment('\xC2', std::string{'\x08', hi, lo, hi, lo, '\x03', '\x01', '\x11', '\x00', '\x02', '\x11', '\x00',
                                     '\x03', '\x11', '\x00'});
  // A DC table of one 1-bit code (difference 0).
  out += Segment('\xC4', std::string{'\x00', '\x01'} + std::string(15, '\x00') + std::string(1, '\x00'));
  // The first DC scan of all three components, with no data before the end.
  out += Segment('\xDA', std::string{'\x03', '\x01', '\x00', '\x02', '\x00', '\x03', '\x00', '\x00', '\x00', '\x00'});
  out += std::string(16, '\x00');
  out += std::string("\xFF\xD9", 2);
  return out;
}

}  // namespace

std::string PdfDrawingHugeJpeg(int claimed_side) {
  const std::string jpeg = ProgressiveJpeg(claimed_side);
  const std::string content = "BT /F1 24 Tf 72 720 Td (Huge picture page) Tj ET\nq 468 0 0 468 72 144 cm /Im0 Do Q\n";
  PdfWriter pdf("1.4");
  // The literal references (2 0 R up to 6 0 R) rely on Add numbering objects 1, 2, 3 and so on in
  // call order, so these Add calls must keep their order.
  const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.Add(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> "
      "/Font << /F1 6 0 R >> >> /Contents 4 0 R >>");
  pdf.Add(StreamObject("", content));
  pdf.Add(StreamObject(fmt::format("/Type /XObject /Subtype /Image /Width {0} /Height {0} /ColorSpace /DeviceRGB "
                                   "/BitsPerComponent 8 /Filter /DCTDecode",
                                   claimed_side),
                       jpeg));
  pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int info = pdf.Add("<< /Title (Huge picture) /Author (Nuvra Tests) >>");
  return pdf.Finish(catalog, info);
}

}  // namespace nuvra::pdfx::testing
