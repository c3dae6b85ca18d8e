// Many damaged copies of every fixture (truncated, bytes changed, table
// fields overwritten with hostile values, XML parts mangled and re-zipped)
// go through every reader: none may crash, hang or break an invariant.
// Seeded, so every run checks the same inputs.
#include <gtest/gtest.h>

#include <random>

#include "office/cfb.h"
#include "office/cfb_writer.h"
#include "office/office_fuzz.h"
#include "office/zip_archive.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

const std::string kDir = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/office/";

void RunAll(std::string_view bytes) {
  testing::FuzzCompoundFile(bytes);
  testing::FuzzZipPackage(bytes);
  testing::FuzzLegacyExcel(bytes);
  testing::FuzzLegacyWord(bytes);
}

constexpr uint32_t kHostile[] = {0,          1,          2,          0x7F,       0x200,      0x1000,     0xFFFF,
                                 0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFA, 0xFFFFFFFB, 0xFFFFFFFC, 0xFFFFFFFD,
                                 0xFFFFFFFE, 0xFFFFFFFF};

// Mutated copies of bytes, deterministic for a seed.
std::vector<std::string> Mutations(const std::string& bytes, uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  const size_t n = bytes.size();
  for (int k = 1; k <= 32; ++k) out.push_back(bytes.substr(0, n * k / 33));
  for (int i = 0; i < count; ++i) {
    std::string m = bytes;
    switch (rng() % 4) {
      case 0: {  // a few random bytes
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) m[rng() % n] = static_cast<char>(rng());
        break;
      }
      case 1: {  // a hostile 32-bit value at an aligned offset, often in the first sectors
        const size_t span = (rng() % 2) ? std::min<size_t>(n, 4096) : n;
        const size_t off = (rng() % (span / 4)) * 4;
        const uint32_t v = kHostile[rng() % std::size(kHostile)];
        for (int b = 0; b < 4 && off + b < n; ++b) m[off + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
        break;
      }
      case 2: {  // a range removed
        const size_t at = rng() % n;
        m.erase(at, std::min<size_t>(n - at, 1 + rng() % 512));
        break;
      }
      default: {  // a range repeated
        const size_t at = rng() % n;
        m.insert(at, m.substr(at, 1 + rng() % 256));
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

class Robustness : public ::testing::TestWithParam<const char*> {};

TEST_P(Robustness, DamagedCopiesFailCleanly) {
  const std::string bytes = testutil::ReadFile(kDir + GetParam());
  ASSERT_FALSE(bytes.empty());
  RunAll(bytes);
  uint64_t seed = std::hash<std::string>{}(GetParam());
  for (const auto& m : Mutations(bytes, seed, 400)) RunAll(m);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Robustness,
                         ::testing::Values("sample.doc", "sample.xls", "sample.ppt", "sample.docx", "sample.xlsx",
                                           "sample.pptx", "body.doc", "workbook.xls", "workbook.xlsx"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s) c = (c == '.') ? '_' : c;
                           return s;
                         });

TEST(Robustness, FourKibibyteSectorFileWithDIFATChain) {
  testing::CFBWriter w(testing::CFBWriter::Options{.sector_shift = 12, .header_difat_slots = 1, .min_fat_sectors = 3});
  w.AddStream("WordDocument", std::string(9000, 'w'));
  w.AddStream("\x05SummaryInformation", std::string(300, 's'));
  w.AddStream({"Storage"}, "Inner", std::string(5000, 'i'));
  const std::string bytes = w.Build().bytes;
  RunAll(bytes);
  for (const auto& m : Mutations(bytes, 7, 400)) RunAll(m);
}

// Damaged Workbook and WordDocument streams (and their table and Data
// streams) repacked into sound compound files reach the record and piece
// readers beyond the compound-file layer.
class StreamRobustness : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamRobustness, DamagedStreamsFailCleanly) {
  const std::string bytes = testutil::ReadFile(kDir + GetParam());
  auto file = CompoundFile::Open(bytes);
  ASSERT_TRUE(file);
  std::vector<std::pair<std::string, std::string>> streams;
  for (const auto& entry : file->entries()) {
    if (entry.parent != -1 || entry.type != CFBEntry::Type::kStream) continue;
    auto data = file->ReadStream(entry);
    ASSERT_TRUE(data);
    streams.emplace_back(entry.name, *data);
  }
  uint64_t seed = std::hash<std::string>{}(GetParam()) + 1;
  for (size_t target = 0; target < streams.size(); ++target) {
    if (streams[target].second.size() < 16) continue;
    for (const auto& m : Mutations(streams[target].second, seed++, 150)) {
      testing::CFBWriter w;
      for (size_t i = 0; i < streams.size(); ++i) w.AddStream(streams[i].first, i == target ? m : streams[i].second);
      const std::string repacked = w.Build().bytes;
      testing::FuzzLegacyExcel(repacked);
      testing::FuzzLegacyWord(repacked);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LegacyFiles, StreamRobustness, ::testing::Values("body.doc", "workbook.xls", "sample.doc"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s) c = (c == '.') ? '_' : c;
                           return s;
                         });

// Mangled XML inside otherwise sound packages reaches the XML readers.
std::string MangleXML(std::string xml, std::mt19937_64& rng) {
  static const char* kPieces[] = {"<", ">", "&", "&amp", "&#x0;", "</w:p>", "<w:t>", "</a:t>", "<a:t>", "]]>",
                                  "<![CDATA[", "\"", "xmlns:w=\"\"", "<!--", "\xFF", "\xC3", "<?xml encoding=\"UTF-16\"?>"};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !xml.empty(); ++e) {
    const size_t at = rng() % xml.size();
    if (rng() % 2) {
      xml.insert(at, kPieces[rng() % std::size(kPieces)]);
    } else {
      xml.erase(at, 1 + rng() % 64);
    }
  }
  return xml;
}

class XMLRobustness : public ::testing::TestWithParam<const char*> {};

TEST_P(XMLRobustness, MangledPartsFailCleanly) {
  const std::string bytes = testutil::ReadFile(kDir + GetParam());
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip);
  std::vector<testing::ZipEntry> parts;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    auto data = zip->ReadIndex(i);
    ASSERT_TRUE(data);
    parts.emplace_back(zip->entries()[i].name, *data, false);
  }
  std::mt19937_64 rng(std::hash<std::string>{}(GetParam()));
  for (int round = 0; round < 150; ++round) {
    std::vector<testing::ZipEntry> mangled = parts;
    for (auto& p : mangled) {
      if (p.name.ends_with(".xml") || p.name.ends_with(".rels")) {
        if (rng() % 3 == 0) p.data = MangleXML(p.data, rng);
        testing::FuzzXML(p.data);
      }
    }
    const std::string package = testing::MakeZip(mangled);
    testing::FuzzZipPackage(package);
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, XMLRobustness,
                         ::testing::Values("sample.docx", "sample.xlsx", "sample.pptx", "workbook.xlsx"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s) c = (c == '.') ? '_' : c;
                           return s;
                         });

TEST(XMLRobustness, SourcesAndHostileDocuments) {
  for (const char* name : {"sample.fodt", "sample.fods", "sample.fodp"}) {
    const std::string xml = testutil::ReadFile(kDir + name);
    testing::FuzzXML(xml);
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    for (int i = 0; i < 300; ++i) testing::FuzzXML(MangleXML(xml, rng));
  }
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a x='1'>";
  testing::FuzzXML(deep);
  testing::FuzzXML(std::string(100000, '<'));
  testing::FuzzXML(std::string(100000, '&'));
  testing::FuzzXML("<!DOCTYPE x [" + std::string(50000, '<') + "]>");
}

}  // namespace
}  // namespace nuvra::office
