// What the indexing worker reserves for an office file against what reading
// it takes: each crafted file is run through the extraction pipeline, as a
// file worker runs it, and the peak heap of that run must stay within the
// file's declared expansion (reserved beside the file's own bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/indexing/job/memory_budget.h"
#include "testutil/heap_counter.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "extract/pipeline.h"
#include "office/heavy_word_files.h"
#include "office/heavy_workbooks.h"
#include "office/legacy_builders.h"
#include "office/preview.h"
#include "office/test_support.h"
#include "office/zip_writer.h"

namespace nuvra::core::testing {
namespace {

using office::testing::MakeZip;
using office::testing::ZipEntry;

constexpr int64_t kMiB = int64_t{1} << 20;

// The sanitizer's build reads a workbook's cells some fifty times slower:
// five million of them took a minute a read there, and the tests below read
// such workbooks up to six times. There the workbooks keep a tenth of the
// cells. The heap counter counts the bytes the code asks for, which the
// sanitizer leaves as they are, so the peaks are checked there too.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFormulaCells = 500'000;
constexpr const char* kFormulaRow = "xlsx of 500k formula cells";
#else
constexpr size_t kFormulaCells = 5'000'000;
constexpr const char* kFormulaRow = "xlsx of 5M formula cells";
#endif

// A Word package whose body is one paragraph after another of plain text.
std::string LongTextDocx(size_t text_bytes) {
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const std::string words = "The quick brown fox jumps over the lazy dog near the riverbank at dawn. ";
  std::string para;
  while (para.size() < 4000) para += words;
  for (size_t n = 0; n < text_bytes; n += para.size()) xml += "<w:p><w:r><w:t>" + para + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  return MakeZip({ZipEntry("word/document.xml", xml)});
}

// A workbook whose one sheet names every shared string once.
std::string SharedStringXlsx(size_t strings, size_t length) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string sst = "<sst xmlns=\"" + main + "\">";
  std::string sheet = "<worksheet xmlns=\"" + main + "\"><sheetData>";
  for (size_t i = 0; i < strings; ++i) {
    std::string text = "s" + std::to_string(i) + "-";
    text.resize(length, 'q');
    sst += "<si><t>" + text + "</t></si>";
    sheet += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A" + std::to_string(i + 1) + "\" t=\"s\"><v>" +
             std::to_string(i) + "</v></c></row>";
  }
  sst += "</sst>";
  sheet += "</sheetData></worksheet>";
  const std::string workbook = "<workbook xmlns=\"" + main +
                               "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                               "<sheets><sheet name=\"Strings\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  return MakeZip({ZipEntry("xl/workbook.xml", workbook), ZipEntry("xl/_rels/workbook.xml.rels", rels),
                  ZipEntry("xl/sharedStrings.xml", sst), ZipEntry("xl/worksheets/sheet1.xml", sheet)});
}

// A Word package of a few hundred kilobytes whose body inflates to nearly
// what one part may expand to: white space between two paragraphs.
std::string DeflateBombDocx() {
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>before</w:t></w:r></w:p>";
  xml.append(250 * kMiB, ' ');
  xml += "<w:p><w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>";
  return MakeZip({ZipEntry("word/document.xml", xml)});
}

// A Word package of a few large photographs (bytes that do not compress),
// each shown in its own paragraph.
std::string PicturesDocx(int pictures, size_t picture_bytes) {
  std::string body, rels = "<Relationships>";
  std::vector<ZipEntry> entries;
  uint32_t seed = 12345;
  for (int i = 0; i < pictures; ++i) {
    const std::string id = "r" + std::to_string(i), name = "photo" + std::to_string(i) + ".png";
    body += "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\"/><a:graphic><a:graphicData><pic:pic>"
            "<pic:blipFill><a:blip r:embed=\"" + id + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
            "</wp:inline></w:drawing></w:r></w:p>";
    rels += "<Relationship Id=\"" + id + "\" Target=\"media/" + name + "\"/>";
    std::string photo(picture_bytes, '\0');
    for (char& ch : photo) {
      seed = seed * 1664525u + 1013904223u;
      ch = static_cast<char>(seed >> 24);
    }
    entries.emplace_back("word/media/" + name, std::move(photo), false);
  }
  entries.emplace_back("word/document.xml",
                       "<w:document" + office::testing::kWordNamespaces + "><w:body>" + body + "</w:body></w:document>");
  entries.emplace_back("word/_rels/document.xml.rels", rels + "</Relationships>");
  return MakeZip(entries);
}

// A legacy workbook of many text cells.
std::string LabelHeavyXls(int rows, size_t length) {
  office::testing::BiffBook book;
  std::string cells;
  for (int r = 0; r < rows; ++r) {
    std::string text = "row " + std::to_string(r) + " ";
    text.resize(length, 'x');
    cells += book.LabelCell(static_cast<uint16_t>(r % 65536), static_cast<uint16_t>(r / 65536), text);
  }
  book.Sheet("Labels", cells);
  return book.File();
}

struct Row {
  const char* name;
  const char* file_name;
  const char* type;
  std::function<std::string()> make;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"docx of long text", "long.docx", "word", [] { return LongTextDocx(size_t{24} << 20); }},
      {"xlsx of shared strings", "strings.xlsx", "excel", [] { return SharedStringXlsx(300'000, 64); }},
      {"docx with a deflate-bomb part", "bomb.docx", "word", DeflateBombDocx},
      {"docx of photographs", "photos.docx", "word", [] { return PicturesDocx(3, size_t{4} << 20); }},
      {"xls of text cells", "labels.xls", "excel", [] { return LabelHeavyXls(200'000, 48); }},
      {kFormulaRow, "formulas.xlsx", "excel", [] { return office::testing::FormulaWorkbook(kFormulaCells); }},
      {"docx of long-named elements", "names.docx", "word",
       [] { return office::testing::NameHeavyDocx(350'000, 340); }},
      {"pptx of slides inflating to 192 MB", "slides.pptx", "powerpoint",
       [] { return office::testing::BigSlidesPptx(3, size_t{64} << 20); }},
      {"doc of a repeated bin table", "listings.doc", "word",
       [] { return office::testing::RepeatedBinTableDoc(100'000); }},
  };
  return rows;
}

// One line of figures per file, for the log of a run.
void Report(const char* name, bool read, size_t file, int64_t peak, int64_t reserved) {
  std::printf("%-44s %-7s file %8.2f MiB  peak %8.2f MiB  reserved %8.2f MiB\n", name, read ? "read" : "refused",
              static_cast<double>(file) / kMiB, static_cast<double>(peak) / kMiB,
              static_cast<double>(reserved) / kMiB);
}

TEST(OfficeReservations, EachReaderStaysWithinWhatItsFileReserves) {
  const extract::Pipeline pipeline = extract::NewPipeline();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.make();
    const int64_t reserved = indexing::DeclaredExpansion(row.type, bytes);
    bool read = false;
    const int64_t peak = testutil::HeapPeakDuring([&] {
      // A reader may refuse a hostile file; what it held until then counts.
      extract::Metadata metadata = pipeline.Run(base::Context::Background(), bytes, row.file_name, row.type);
      read = !metadata.Has(extract::kExtractionError);
    });
    Report(row.name, read, bytes.size(), peak, reserved);
    EXPECT_LE(peak, reserved) << "file " << bytes.size();
  }
}

// The api process reserves the same for an office preview.
TEST(OfficeReservations, EachPreviewStaysWithinWhatItsFileReserves) {
  for (const Row& row : Rows()) {
    const std::string kind = office::KindFor(row.file_name);
    if (kind.empty()) continue;
    SCOPED_TRACE(row.name);
    const std::string bytes = row.make();
    const int64_t reserved = indexing::DeclaredExpansion(row.type, bytes);
    bool read = false;
    const int64_t peak = testutil::HeapPeakDuring([&] { read = office::Render(kind, bytes).has_value(); });
    Report(("preview of " + std::string(row.name)).c_str(), read, bytes.size(), peak, reserved);
    EXPECT_LE(peak, reserved) << "file " << bytes.size();
  }
}

// Four heavy previews asked of the api process together hold about what the
// heaviest holds alone, not what all four add up to: each reserves more
// than the previews' budget, so they render one at a time.
TEST(OfficeReservations, FourHeavyPreviewsAskedTogetherHoldAboutOne) {
#if defined(__SANITIZE_ADDRESS__)
  // Files a tenth the size, under a budget they each still pass, and room
  // for the other requests' bytes in proportion.
  constexpr size_t kNameElements = 35'000;
  constexpr int64_t kCap = 32 * kMiB, kRoom = 4 * kMiB;
#else
  constexpr size_t kNameElements = 350'000;
  constexpr int64_t kCap = Files::kPreviewMemoryCap, kRoom = 32 * kMiB;
#endif
  TestApp app;
  ASSERT_NE(app.get(), nullptr);
  app->files->SetPreviewMemoryCap(kCap);
  Exec(*app, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
  testutil::TempDir folder;
  const std::string loc = db::NewID();
  Exec(*app,
       "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, 'u1', 'local', ?, "
       "'active')",
       {loc, folder.path().string()});
  struct File {
    std::string name, bytes, id{};
  };
  std::vector<File> files = {{"formulas1.xlsx", office::testing::FormulaWorkbook(kFormulaCells)},
                             {"names1.docx", office::testing::NameHeavyDocx(kNameElements, 340)},
                             {"formulas2.xlsx", office::testing::FormulaWorkbook(kFormulaCells)},
                             {"names2.docx", office::testing::NameHeavyDocx(kNameElements, 340)}};
  int64_t heaviest = 0;
  for (File& f : files) {
    f.id = db::NewID();
    Exec(*app,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'unknown', 'h', ?)",
         {f.id, loc, folder.Write(f.name, f.bytes).string(), f.name, static_cast<int64_t>(f.bytes.size())});
    ASSERT_GT(indexing::DeclaredExpansion(f.name.ends_with(".xlsx") ? "excel" : "word", f.bytes), kCap);
    heaviest = std::max(heaviest, testutil::HeapPeakDuring([&] {
                          (void)app->files->GetOfficePreview(app->ctx, {"u1", "a@x"}, f.id);
                        }));
  }
  const int64_t together = testutil::HeapPeakDuring([&] {
    std::vector<std::thread> requests;
    for (const File& f : files) {
      requests.emplace_back([&app, id = f.id] { (void)app->files->GetOfficePreview(app->ctx, {"u1", "a@x"}, id); });
    }
    for (auto& t : requests) t.join();
  });
  std::printf("four heavy previews together: peak %.2f MiB; the heaviest alone %.2f MiB\n",
              static_cast<double>(together) / kMiB, static_cast<double>(heaviest) / kMiB);
  // Room for the other requests' file bytes and the answers still held.
  EXPECT_LE(together, heaviest + kRoom);
}

}  // namespace
}  // namespace nuvra::core::testing
