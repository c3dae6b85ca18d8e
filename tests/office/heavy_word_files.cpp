#include "office/heavy_word_files.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "office/cfb_writer.h"
#include "office/legacy_builders.h"
#include "office/zip_writer.h"

namespace nuvra::office::testing {
namespace {

constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

uint32_t Get32(std::string_view s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
  return v;
}
uint16_t Get16(std::string_view s, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[off]) | (static_cast<uint8_t>(s[off + 1]) << 8));
}
void Put32(std::string& s, size_t off, uint32_t v) { s.replace(off, 4, Le32(v)); }

// A zip whose entries all carry the one compressed payload of `sample`, a
// zip of a single entry as MakeZip writes it (no data descriptor, no extra
// field), under each of `names`.
std::string ZipOfCopies(const std::string& sample, const std::vector<std::string>& names) {
  const uint16_t method = Get16(sample, 8);
  const uint32_t crc = Get32(sample, 14);
  const uint32_t compressed = Get32(sample, 18);
  const uint32_t size = Get32(sample, 22);
  const std::string_view payload = std::string_view(sample).substr(30 + Get16(sample, 26), compressed);
  std::string body, central;
  for (const auto& name : names) {
    const std::string fields = Le16(20) + Le16(0x0800) + Le16(method) + Le16(0) + Le16(0x21) + Le32(crc) +
                               Le32(compressed) + Le32(size) + Le16(static_cast<uint16_t>(name.size())) + Le16(0);
    central += Le32(0x02014b50) + Le16(20) + fields + Le16(0) + Le16(0) + Le16(0) + Le32(0) +
               Le32(static_cast<uint32_t>(body.size())) + name;
    body += Le32(0x04034b50) + fields + name;
    body += payload;
  }
  const auto count = static_cast<uint16_t>(names.size());
  return body + central + Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(count) + Le16(count) +
         Le32(static_cast<uint32_t>(central.size())) + Le32(static_cast<uint32_t>(body.size())) + Le16(0);
}

}  // namespace

std::string NameHeavyDocx(size_t elements, size_t name_length) {
  std::string name = "w:";
  for (size_t i = 0; i < name_length; ++i) name += static_cast<char>('a' + i % 26);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"";
  xml += kWordNamespace;
  xml += "\"><w:body>";
  xml.reserve(xml.size() + elements * (name.size() + 4) + 64);
  // A last letter that changes every few elements keeps the names from
  // compressing to nothing, as real markup would not either.
  for (size_t i = 0; i < elements; ++i) {
    xml += '<';
    xml += name;
    if (name_length > 0) xml.back() = static_cast<char>('a' + (i / 4 * 7) % 26);
    xml += "/>";
  }
  xml += "<w:p><w:r><w:t>end</w:t></w:r></w:p></w:body></w:document>";
  // Entries built in place: a list initializer would copy the document.
  std::vector<ZipEntry> entries;
  entries.emplace_back("[Content_Types].xml",
                       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                       "content-types\"><Override PartName=\"/word/document.xml\" ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  entries.emplace_back("word/document.xml", std::move(xml));
  return MakeZip(entries);
}

std::string BigSlidesPptx(int slides, size_t text_bytes_per_slide) {
  // Words of a length that deflate packs as tightly as it packs anything.
  static constexpr std::string_view kWords = "txt ";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
      "<a:p><a:r><a:t>";
  xml.reserve(xml.size() + text_bytes_per_slide + 128);
  for (size_t left = text_bytes_per_slide; left > 0;) {
    const size_t n = std::min(left, kWords.size());
    xml.append(kWords.substr(0, n));
    left -= n;
  }
  xml += "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  std::vector<ZipEntry> one;
  one.emplace_back("s", std::move(xml));
  const std::string sample = MakeZip(one);
  std::vector<std::string> names;
  for (int i = 1; i <= slides; ++i) names.push_back("ppt/slides/slide" + std::to_string(i) + ".xml");
  return ZipOfCopies(sample, names);
}

std::string RepeatedBinTableDoc(int listings) {
  constexpr uint32_t kTextAt = 1024;  // behind the FIB
  constexpr uint32_t kChars = 1'000'000;
  std::string word(kTextAt, '\0');
  word.replace(0, 2, Le16(0xA5EC));
  word.replace(10, 2, Le16(0x0200));  // the table stream is 1Table
  Put32(word, 76, kChars);            // ccpText
  for (uint32_t i = 0; i < kChars; ++i) word += i % 64 == 63 ? '\r' : static_cast<char>('a' + i % 26);
  const uint32_t text_end = kTextAt + kChars;

  // One character FKP page of eleven runs, every other one over the whole
  // text (the boundaries go back and forth), all sharing one CHPX that
  // turns sprmCFRMarkDel on.
  word.resize((word.size() + 511) / 512 * 512, '\0');
  const auto pn = static_cast<uint32_t>(word.size() / 512);
  std::string page(512, '\0');
  constexpr size_t kChpxAt = 500;
  constexpr size_t kRuns = 11;
  for (size_t j = 0; j <= kRuns; ++j) Put32(page, 4 * j, j % 2 == 0 ? kTextAt : text_end);
  for (size_t j = 0; j < kRuns; ++j) page[4 * (kRuns + 1) + j] = static_cast<char>(kChpxAt / 2);
  const std::string chpx = std::string(1, 3) + Le16(0x0800) + std::string(1, 1);
  page.replace(kChpxAt, chpx.size(), chpx);
  page[511] = static_cast<char>(kRuns);
  word += page;

  // The bin table: listings + 1 file positions, then the page number once
  // per listing.
  const auto n = static_cast<uint32_t>(listings < 0 ? 0 : listings);
  std::string table;
  for (uint32_t i = 0; i < n; ++i) table += Le32(kTextAt);
  table += Le32(text_end);
  for (uint32_t i = 0; i < n; ++i) table += Le32(pn);
  Put32(word, 250, 0);
  Put32(word, 254, static_cast<uint32_t>(table.size()));

  // The piece table: one 8-bit piece holding the text.
  Put32(word, 418, static_cast<uint32_t>(table.size()));
  const std::string plc = Le32(0) + Le32(kChars) + Le16(0) + Le32((kTextAt * 2) | 0x40000000u) + Le16(0);
  table += std::string(1, 2) + Le32(static_cast<uint32_t>(plc.size())) + plc;

  CFBWriter w;
  w.AddStream("WordDocument", std::move(word));
  w.AddStream("1Table", std::move(table));
  return w.Build().bytes;
}

}  // namespace nuvra::office::testing
