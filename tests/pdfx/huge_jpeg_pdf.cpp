#include "pdfx/huge_jpeg_pdf.h"

#include <fmt/format.h>

#include <vector>

namespace nuvra::pdfx::testing {

namespace {

std::string Segment(char marker, const std::string& body) {
  const std::size_t n = body.size() + 2;
  return std::string{'\xFF', marker, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
}

std::string ProgressiveJpeg(int side) {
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
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> "
      "/Font << /F1 6 0 R >> >> /Contents 4 0 R >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      fmt::format("<< /Type /XObject /Subtype /Image /Width {0} /Height {0} /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8 /Filter /DCTDecode /Length {1} >>\nstream\n{2}\nendstream",
                  claimed_side, jpeg.size(), jpeg),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Title (Huge picture) /Author (Nuvra Tests) >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 7 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     xref);
  return out;
}

}  // namespace nuvra::pdfx::testing
