#include "e2e/hostile_corpus.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "office/cfb_writer.h"
#include "office/legacy_builders.h"
#include "ocr/words_jpeg.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using office::testing::BiffRecord;
using office::testing::CFBWriter;
using office::testing::Le16;
using office::testing::Le32;
using office::testing::MakeZip;
using office::testing::ZipEntry;

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string StepFile(const std::string& data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('hostile','2026-01-01T00:00:00',(''),(''),'','','');\n"
         "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n" +
         data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// 200,000 vertices each naming the next, and a face whose surface is the
// end of 200,000 trimmed surfaces each naming the next: a reader that
// follows either chain by recursion overflows its stack.
std::string StepChains() {
  constexpr int kLinks = 200000;
  std::string d;
  d.reserve(14 << 20);
  for (int i = 1; i <= kLinks; ++i) d += "#" + std::to_string(i) + "=VERTEX_POINT('',#" + std::to_string(i + 1) + ");\n";
  d += "#" + std::to_string(kLinks + 1) + "=CARTESIAN_POINT('',(1.,2.,3.));\n";
  const int s0 = 300000;
  for (int i = 0; i < kLinks; ++i) {
    d += "#" + std::to_string(s0 + i) + "=RECTANGULAR_TRIMMED_SURFACE('',#" + std::to_string(s0 + i + 1) +
         ",0.,1.,0.,1.,.T.,.T.);\n";
  }
  d += "#" + std::to_string(s0 + kLinks) + "=PLANE('',#900003);\n";
  d += "#900001=CARTESIAN_POINT('',(0.,0.,0.));#900002=CARTESIAN_POINT('',(1.,0.,0.));\n"
       "#900003=AXIS2_PLACEMENT_3D('',#900001,$,$);#900004=CARTESIAN_POINT('',(1.,1.,0.));\n"
       "#900005=CARTESIAN_POINT('',(0.,1.,0.));#900006=POLY_LOOP('',(#900001,#900002,#900004,#900005));\n"
       "#900007=FACE_OUTER_BOUND('',#900006,.T.);#900008=ADVANCED_FACE('',(#900007),#" + std::to_string(s0) + ",.T.);\n"
       "#900009=OPEN_SHELL('',(#900008));#900010=SHELL_BASED_SURFACE_MODEL('',(#900009));\n";
  return StepFile(d);
}

// A sphere seen through 40 nested offset surfaces, bounded by one vertex
// loop: each level projects onto the one below twice.
std::string StepNestedOffsets() {
  std::string d =
      "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=AXIS2_PLACEMENT_3D('',#1,$,$);#3=SPHERICAL_SURFACE('',#2,5.);\n"
      "#4=CARTESIAN_POINT('',(0.,0.,5.));#5=VERTEX_POINT('',#4);#6=VERTEX_LOOP('',#5);#7=FACE_BOUND('',#6,.T.);\n";
  constexpr int kLevels = 40;
  for (int i = 0; i < kLevels; ++i) {
    const std::string base = i + 1 == kLevels ? "#3" : "#" + std::to_string(101 + i);
    d += "#" + std::to_string(100 + i) + "=OFFSET_SURFACE(''," + base + ",0.01,.F.);\n";
  }
  d += "#8=ADVANCED_FACE('',(#7),#100,.T.);#9=OPEN_SHELL('',(#8));#10=SHELL_BASED_SURFACE_MODEL('',(#9));\n";
  return StepFile(d);
}

// The suite's box whose every directory entry claims 99,999,999 parameter
// lines instead of its one or few.
std::string IgesOverclaimedCounts() {
  std::string iges = testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/cad/fixtures/iges/box_faces_mm.igs");
  std::string out;
  size_t at = 0;
  int d_line = 0;
  while (at < iges.size()) {
    size_t end = iges.find('\n', at);
    if (end == std::string::npos) end = iges.size();
    std::string line = iges.substr(at, end - at);
    if (line.size() >= 73 && line[72] == 'D' && ++d_line % 2 == 0) line.replace(24, 8, "99999999");
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

const char* const kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* const kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string Workbook(const std::string& sheet_xml, const std::string& shared) {
  const std::string types =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>";
  const std::string root_rels = std::string("<Relationships xmlns=\"") + kPackageRels +
                                "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                                "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string book = std::string("<workbook xmlns=\"") + kSheetMain + "\" xmlns:r=\"" + kRelNs +
                           "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string book_rels = std::string("<Relationships xmlns=\"") + kPackageRels +
                                "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                                "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  return MakeZip({ZipEntry("[Content_Types].xml", types), ZipEntry("_rels/.rels", root_rels),
                  ZipEntry("xl/workbook.xml", book), ZipEntry("xl/_rels/workbook.xml.rels", book_rels),
                  ZipEntry("xl/worksheets/sheet1.xml", sheet_xml), ZipEntry("xl/sharedStrings.xml", shared)});
}

std::string SharedStrings(size_t length) {
  return std::string("<sst xmlns=\"") + kSheetMain + "\" count=\"1\" uniqueCount=\"1\"><si><t>" +
         std::string(length, 'A') + "</t></si></sst>";
}

// One 100 MB shared string named by 1,000 cells.
std::string XlsxSharedStringBomb() {
  std::string rows;
  for (int r = 1; r <= 1000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
  }
  return Workbook(std::string("<worksheet xmlns=\"") + kSheetMain + "\"><sheetData>" + rows + "</sheetData></worksheet>",
                  SharedStrings(100u << 20));
}

// One 1 MB shared string in a cell merged across the whole sheet.
std::string XlsxMergedRangeBomb() {
  return Workbook(std::string("<worksheet xmlns=\"") + kSheetMain +
                      "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"
                      "<mergeCells count=\"1\"><mergeCell ref=\"A1:XFD1048576\"/></mergeCells></worksheet>",
                  SharedStrings(1u << 20));
}

// The workbook globals' shared-string table of one string of n letters.
std::string OneStringSST(size_t n) {
  return BiffRecord(0x00FC, Le32(1) + Le32(1) + Le16(static_cast<uint16_t>(n)) + std::string(1, '\0') +
                                std::string(n, 'B'));
}

std::string Bof(uint16_t kind) { return BiffRecord(0x0809, Le16(0x0600) + Le16(kind) + std::string(12, '\0')); }

// A BIFF8 workbook stream: globals, `bounds` sheet entries all naming one
// sheet whose body is `cells`.
std::string BiffStream(const std::string& globals, int bounds, const std::string& cells) {
  const std::string eof = BiffRecord(0x000A, "");
  auto bound = [](uint32_t pos) {
    return BiffRecord(0x0085, Le32(pos) + std::string(2, '\0') + std::string("\x06\x00", 2) + "Sheet1");
  };
  const size_t head = Bof(0x0005).size() + globals.size() + eof.size() + bound(0).size() * static_cast<size_t>(bounds);
  std::string out = Bof(0x0005) + globals;
  for (int i = 0; i < bounds; ++i) out += bound(static_cast<uint32_t>(head));
  out += eof + Bof(0x0010) + cells + eof;
  return out;
}

std::string CompoundFile(std::string stream) {
  CFBWriter w;
  w.AddStream("Workbook", std::move(stream));
  return w.Build().bytes;
}

std::string SstCells(int n) {
  std::string cells;
  cells.reserve(static_cast<size_t>(n) * 14);
  for (int i = 0; i < n; ++i) {
    cells += office::testing::LabelSSTCell(static_cast<uint16_t>(i % 65536), static_cast<uint16_t>(i / 65536), 0);
  }
  return cells;
}

// 100,000 LABELSST cells naming one 8,000-letter string: 800 MB of text.
std::string XlsLabelSstBomb() { return CompoundFile(BiffStream(OneStringSST(8000), 1, SstCells(100000))); }

// 5,000 sheet entries naming one sheet of 2,000 such cells: 80 GB of text.
std::string XlsRepeatedBoundSheets() { return CompoundFile(BiffStream(OneStringSST(8000), 5000, SstCells(2000))); }

// A Word document whose body is 67 million empty elements side by side,
// just under the 256 MiB a package entry may expand to. The sanitizer's
// build walks elements some fifty times slower: a sixteenth of them keeps
// its job within minutes and still far past what a tree of nodes could hold.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFlatElements = ((16u << 20) - 4096) / 4;
#else
constexpr size_t kFlatElements = ((256u << 20) - 4096) / 4;
#endif

std::string FlatDocx() {
  const std::string types =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels = std::string("<Relationships xmlns=\"") + kPackageRels +
                           "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                           "/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  std::string doc =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
      "<w:t>Flat document</w:t></w:r></w:p>";
  doc.reserve(doc.size() + kFlatElements * 4 + 64);
  for (size_t i = 0; i < kFlatElements; ++i) doc += "<a/>";
  doc += "</w:body></w:document>";
  return MakeZip({ZipEntry("[Content_Types].xml", types), ZipEntry("_rels/.rels", rels),
                  ZipEntry("word/document.xml", std::move(doc))});
}

// The picture with words. The sanitizer's build decodes and scales it some
// fifty times slower, past the file's recognition budget on a busy machine:
// there it has a sixteenth of the pixels, its words drawn at a third of the
// zoom (a little larger once scaled for the engine).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPosterSide = 4096;
constexpr int kPosterZoom = 2;
#else
constexpr int kPosterSide = 16384;
constexpr int kPosterZoom = 6;
#endif

std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string Be32(uint32_t v) { return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v & 0xFFFF)); }

// A 16384 x 16384 RGBA document of 32 bits a channel, PackBits-compressed:
// 64 MB of runs that decode to four 1 GiB planes.
void WriteBigPsd(const fs::path& path) {
  constexpr uint32_t kSide = 16384;
  constexpr uint16_t kChannels = 4;
  constexpr size_t kRowBytes = kSide * 4;
  constexpr size_t kRunsPerRow = kRowBytes / 128;
  std::ofstream out(path, std::ios::binary);
  out << "8BPS" << Be16(1) << std::string(6, '\0') << Be16(kChannels) << Be32(kSide) << Be32(kSide) << Be16(32)
      << Be16(3) << Be32(0) << Be32(0) << Be32(0) << Be16(1);
  const std::string count = Be16(static_cast<uint16_t>(kRunsPerRow * 2));
  std::string counts;
  for (uint32_t r = 0; r < kSide; ++r) counts += count;
  for (uint16_t c = 0; c < kChannels; ++c) out << counts;
  std::string row;
  for (size_t i = 0; i < kRunsPerRow; ++i) row += std::string("\x81\x7f", 2);  // 128 × 0x7f
  for (uint32_t r = 0; r < kSide * kChannels; ++r) out << row;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::vector<HostileFile> WriteHostileCorpus(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<HostileFile> files = {
      // The face is found at the chains' ends: the unit square it bounds.
      {"chains.step", "200,000-link vertex and surface chains", "", "boundingBox", R"("size":[1,1,0])"},
      // The header is read; how deep an offset chain is followed is the
      // reader's choice.
      {"offsets.step", "40 nested offset surfaces", "", "fullTextContent", "AUTOMOTIVE_DESIGN"},
      // The box is read whole from the lines the entries really have.
      {"overclaimed.igs", "every directory entry claims 99,999,999 parameter lines", "", "boundingBox",
       R"("size":[40,25,10])"},
      {"shared-strings.xlsx", "a 100 MB shared string named by 1,000 cells", "", "fullTextContent", "Sheet1\nAAAA"},
      {"merged-range.xlsx", "a 1 MB shared string merged across the whole sheet", "", "fullTextContent",
       "Sheet1\nAAAA"},
      {"labelsst.xls", "100,000 cells naming one 8,000-letter string", "Workbook text is larger than",
       "fullTextContent", "Sheet1\nBBBB"},
      // The one sheet is read once, however many entries name it.
      {"boundsheets.xls", "5,000 sheet entries naming one sheet", "Workbook text is larger than", "fullTextContent",
       "Sheet1\nBBBB"},
      {"flat.docx", fmt::format("{} million empty elements side by side", kFlatElements / 1'000'000), "",
       "fullTextContent", "Flat document"},
      // The header's facts, without decoding the composite.
      {"deep.psd", "a 32-bit 16384 x 16384 composite in 64 MB of runs", "", "fullTextContent", "16384x16384px"},
      // The words are found on the full-size picture.
      {"poster.jpg", fmt::format("a {0} x {0} picture with words", kPosterSide), "", "fullTextContent",
       "Harbour survey invoice"},
  };
  Write(folder / "chains.step", StepChains());
  Write(folder / "offsets.step", StepNestedOffsets());
  Write(folder / "overclaimed.igs", IgesOverclaimedCounts());
  Write(folder / "shared-strings.xlsx", XlsxSharedStringBomb());
  Write(folder / "merged-range.xlsx", XlsxMergedRangeBomb());
  Write(folder / "labelsst.xls", XlsLabelSstBomb());
  Write(folder / "boundsheets.xls", XlsRepeatedBoundSheets());
  Write(folder / "flat.docx", FlatDocx());
  WriteBigPsd(folder / "deep.psd");
  Write(folder / "poster.jpg",
        ocr::testing::WordsJpeg({.width = kPosterSide,
                                 .height = kPosterSide,
                                 .zoom = kPosterZoom,
                                 .left = 4000 * kPosterSide / 16384,
                                 .top = 6000 * kPosterSide / 16384,
                                 .quality = 80}));
  return files;
}

}  // namespace nuvra::e2e
