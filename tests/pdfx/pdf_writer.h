// A minimal writer of classic PDF files for tests: numbered objects written
// in order, a cross-reference table with their true offsets, and a trailer.
// Not thread-safe; one writer makes one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::pdfx::testing {

class PdfWriter {
 public:
  // The header names the file version, "1.4" say.
  explicit PdfWriter(std::string_view version);

  // A number for an object whose body is given later by Set, so that objects
  // can refer to each other before they are written.
  int Reserve();
  void Set(int number, std::string body);
  // Reserve and Set at once.
  int Add(std::string body);

  // The file: every object in number order, the cross-reference table and a
  // trailer naming root and info (no /Info when 0). The trailer's /Size is
  // the true one unless declared_size is given. Throws std::logic_error when
  // a reserved object was never set.
  std::string Finish(int root, int info, std::optional<int64_t> declared_size = std::nullopt) const;

 private:
  std::string header_;
  std::vector<std::optional<std::string>> objects_;
};

// A stream object's body: "<< entries /Length n >>", then the data between
// "stream" and "endstream" lines.
std::string StreamObject(std::string_view entries, std::string_view data);

// data compressed with zlib, as /FlateDecode reads it.
std::string Deflate(std::string_view data, int level = 6);

// A literal string, "(...)", with its parentheses and backslashes escaped.
std::string PdfString(std::string_view text);

}  // namespace nuvra::pdfx::testing
