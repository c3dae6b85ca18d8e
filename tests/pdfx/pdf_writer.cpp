/*
 * Builds classic PDF files in memory for tests. Objects are reserved or added to get numbers from
 * 1, and their bodies may be set in any order. Finish then writes them in number order, recording
 * each one's byte offset for the cross-reference table and the trailer. Free helpers build stream
 * bodies, zlib-compressed data and escaped literal strings.
 */
#include "pdfx/pdf_writer.h"

#include <zlib.h>

#include <fmt/format.h>

#include <stdexcept>

namespace nuvra::pdfx::testing {

PdfWriter::PdfWriter(std::string_view version) : header_(fmt::format("%PDF-{}\n", version)) {}

int PdfWriter::Reserve() {
  objects_.emplace_back();
  // The number is the new size, so numbering starts at 1 and object n is stored at index n - 1.
  return static_cast<int>(objects_.size());
}

void PdfWriter::Set(int number, std::string body) {
  if (number < 1 || static_cast<std::size_t>(number) > objects_.size()) {
    throw std::logic_error(fmt::format("PdfWriter: no object {} was reserved", number));
  }
  objects_[static_cast<std::size_t>(number) - 1] = std::move(body);
}

int PdfWriter::Add(std::string body) {
  const int number = Reserve();
  Set(number, std::move(body));
  return number;
}

std::string PdfWriter::Finish(int root, int info, std::optional<int64_t> declared_size) const {
  std::string out = header_;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    // Any object reserved but never set makes the whole file fail, not just its entry.
    if (!objects_[i]) throw std::logic_error(fmt::format("PdfWriter: object {} was never set", i + 1));
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, *objects_[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 is the free-list head with generation 65535, so the table counts one more than the
  // objects: with 3 objects the subsection line reads "0 4".
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
  // Offsets are padded to ten digits, so each entry line is exactly 20 bytes including its
  // trailing space and newline.
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  // A declared_size lets a test write a /Size that disagrees with the table it really wrote.
  const int64_t size = declared_size.value_or(static_cast<int64_t>(objects_.size()) + 1);
  std::string info_entry = info > 0 ? fmt::format(" /Info {} 0 R", info) : "";
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R{} >>\nstartxref\n{}\n%%EOF\n", size, root, info_entry, xref);
  return out;
}

std::string StreamObject(std::string_view entries, std::string_view data) {
  const std::string dict = entries.empty() ? fmt::format("<< /Length {} >>", data.size())
                                           : fmt::format("<< {} /Length {} >>", entries, data.size());
  return fmt::format("{}\nstream\n{}\nendstream", dict, data);
}

std::string Deflate(std::string_view data, int level) {
  // compressBound gives the worst-case output size, so one call to compress2 always has room. The
  // string is then cut to the real size.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("Deflate: zlib failed");
  }
  out.resize(size);
  return out;
}

std::string PdfString(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  out += ')';
  return out;
}

}  // namespace nuvra::pdfx::testing
