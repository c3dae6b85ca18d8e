#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "extract/solidworks.h"
#include "solidworks_builder.h"

namespace nuvra::extract {
namespace {

using testing::EncodeRecord;
using testing::RawDeflate;
using testing::Record;
using testing::SolidWorksFile;

const std::string kPNG = "\x89PNG\r\n\x1a\n fake picture";

TEST(SolidWorksSectionsTest, ReadsTheFourWantedSections) {
  std::string file = SolidWorksFile({
      {"Contents/Config-0", "geometry that is skipped"},
      {"PreviewPNG", kPNG},
      {"docProps/core.xml", "<core/>"},
      {"docProps/custom.xml", "<custom/>"},
      {"swXmlContents/KeyWords", "<kw/>"},
      {"docProps/app.xml", "<app/>"},
  });
  auto s = ReadSolidWorksSections(file);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s["PreviewPNG"], kPNG);
  EXPECT_EQ(s["docProps/core.xml"], "<core/>");
  EXPECT_EQ(s["docProps/custom.xml"], "<custom/>");
  EXPECT_EQ(s["swXmlContents/KeyWords"], "<kw/>");
}

TEST(SolidWorksSectionsTest, FirstReadableCopyWins) {
  auto s = ReadSolidWorksSections(SolidWorksFile({{"PreviewPNG", "first"}, {"PreviewPNG", "second"}}));
  EXPECT_EQ(s["PreviewPNG"], "first");
  // A damaged first copy is skipped and the next readable one kept.
  Record bad{"PreviewPNG", "broken"};
  bad.raw = std::string("\xFF\xFF\xFF\xFF", 4);
  s = ReadSolidWorksSections(SolidWorksFile({bad, {"PreviewPNG", "second"}}));
  EXPECT_EQ(s["PreviewPNG"], "second");
}

TEST(SolidWorksSectionsTest, DamagedRecordsAreSkipped) {
  struct Case {
    std::string what;
    Record record;
  };
  std::string truncated = RawDeflate(std::string(5000, 'x') + "tail");
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases = {
      {"wrong uncompressed size", {"PreviewPNG", "abc", std::nullopt, std::nullopt, 4u, std::nullopt}},
      {"declared larger than 64 MiB", {"PreviewPNG", "abc", std::nullopt, std::nullopt, 64u * 1024 * 1024 + 1, std::nullopt}},
      {"empty name", {"", "abc"}},
      {"name of 256 bytes", {std::string(256, 'N'), "abc"}},
      {"name not printable", {"Preview\x01PNG", "abc"}},
      {"compressed size beyond the file", {"PreviewPNG", "abc", std::nullopt, 1u << 30, std::nullopt, std::nullopt}},
      {"not DEFLATE", {"PreviewPNG", "abc", std::string("\x07\x07\x07\x07"), std::nullopt, std::nullopt, std::nullopt}},
      {"truncated stream", {"PreviewPNG", std::string(5000, 'x') + "tail", truncated, std::nullopt, std::nullopt, std::nullopt}},
      {"empty stream", {"PreviewPNG", "", std::string(), std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto s = ReadSolidWorksSections(SolidWorksFile({c.record, {"docProps/core.xml", "<ok/>"}}));
    EXPECT_FALSE(s.contains("PreviewPNG")) << c.what;
    EXPECT_EQ(s["docProps/core.xml"], "<ok/>") << c.what;
  }
}

TEST(SolidWorksSectionsTest, ZeroLengthSectionIsKept) {
  auto s = ReadSolidWorksSections(SolidWorksFile({{"docProps/core.xml", ""}}));
  ASSERT_TRUE(s.contains("docProps/core.xml"));
  EXPECT_EQ(s["docProps/core.xml"], "");
}

// A record whose data fails to inflate is rescanned from the byte after its
// marker, so a record hidden inside it is still found.
TEST(SolidWorksSectionsTest, RecordInsideADamagedOneIsFound) {
  std::string inner = EncodeRecord({"docProps/core.xml", "<inner/>"});
  Record outer{"PreviewPNG", "x"};
  outer.raw = "\x07" + inner;  // an invalid block type first
  outer.u = 1;
  auto s = ReadSolidWorksSections(SolidWorksFile({outer}));
  EXPECT_EQ(s["docProps/core.xml"], "<inner/>");
  EXPECT_FALSE(s.contains("PreviewPNG"));
}

// A record that is read (or skipped by name) is stepped over whole.
TEST(SolidWorksSectionsTest, ReadRecordIsSteppedOver) {
  std::string inner = EncodeRecord({"docProps/core.xml", "<inner/>"});
  Record stored{"docProps/app.xml", inner};  // another section whose data holds a record
  stored.raw = RawDeflate(inner, 0);         // level 0 keeps the inner record's bytes visible
  auto s = ReadSolidWorksSections(SolidWorksFile({stored}));
  EXPECT_FALSE(s.contains("docProps/core.xml"));
}

TEST(SolidWorksSectionsTest, OversizedStreamIsDropped) {
  Record r{"PreviewPNG", std::string(100'000, 'z')};
  r.u = 1000;  // the stream yields more than declared
  auto s = ReadSolidWorksSections(SolidWorksFile({r}));
  EXPECT_TRUE(s.empty());
}

TEST(SolidWorksSectionsTest, GarbageGivesEmptyMap) {
  EXPECT_TRUE(ReadSolidWorksSections("").empty());
  EXPECT_TRUE(ReadSolidWorksSections(std::string("\x14\x00\x06\x00\x08\x00", 6)).empty());
  EXPECT_TRUE(ReadSolidWorksSections(std::string(1000, '\x14')).empty());
}

// Short texts at the edges of what a reader takes (quotes, brackets,
// STEP-like escapes, a NUL, invalid UTF-8) are no section, alone or right
// after a record marker, nor is a marker with a header cut short.
TEST(SolidWorksSectionsTest, EdgeTextsGiveNoSection) {
  const std::string marker("\x14\x00\x06\x00\x08\x00", 6);
  const std::vector<std::string> edges = {
      "", "'", "(", ")", "\\X2\\", "\\X2\\0\\X0\\", "\\X4\\1234567\\X0\\", "\\X\\", "#", "$",
      std::string(1, '\0'), "\xff\xfe"};
  for (const std::string& edge : edges) {
    EXPECT_TRUE(ReadSolidWorksSections(edge).empty()) << ::testing::PrintToString(edge);
    EXPECT_TRUE(ReadSolidWorksSections(marker + edge).empty()) << ::testing::PrintToString(edge);
    EXPECT_TRUE(ReadSolidWorksSections(edge + marker).empty()) << ::testing::PrintToString(edge);
  }
  EXPECT_TRUE(ReadSolidWorksSections(marker + marker + marker).empty());
}

// A file cut anywhere gives each section whose record lies wholly before the
// cut, with its whole content, and never one whose record the cut goes
// through.
TEST(SolidWorksSectionsTest, FileCutAnywhereGivesOnlyWholeSections) {
  const std::string file = SolidWorksFile({{"docProps/core.xml", "<core/>"}, {"PreviewPNG", kPNG}});
  const size_t lead = SolidWorksFile({}).size();
  const size_t core_end = lead + EncodeRecord({"docProps/core.xml", "<core/>"}).size();
  const size_t preview_end = core_end + 17 + EncodeRecord({"PreviewPNG", kPNG}).size();
  ASSERT_LT(preview_end, file.size());
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    auto s = ReadSolidWorksSections(std::string_view(file).substr(0, n));
    EXPECT_EQ(s.contains("docProps/core.xml"), n >= core_end);
    EXPECT_EQ(s.contains("PreviewPNG"), n >= preview_end);
    if (s.contains("docProps/core.xml")) {
      EXPECT_EQ(s["docProps/core.xml"], "<core/>");
    }
    if (s.contains("PreviewPNG")) {
      EXPECT_EQ(s["PreviewPNG"], kPNG);
    }
    EXPECT_LE(s.size(), 2u);
  }
}

// Streams that expand a thousandfold cost at most a fixed amount of work per
// file: the scan gives up once the inflate budget is spent instead of running
// for minutes.
TEST(SolidWorksSectionsTest, InflateWorkIsBounded) {
  std::string bomb = RawDeflate(std::string(64u * 1024 * 1024, '\0'), 9);
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) {
    Record r{"PreviewPNG", ""};
    r.raw = bomb;
    r.u = 10;
    records.push_back(r);
  }
  records.push_back({"docProps/core.xml", "<late/>"});
  auto s = ReadSolidWorksSections(SolidWorksFile(records));
  EXPECT_TRUE(s.empty());  // the budget ran out before the last record
}

}  // namespace
}  // namespace nuvra::extract
