#include "office/zip_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "office/zip_writer.h"

namespace nuvra::office {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

TEST(ZipArchive, ReadsStoredAndDeflatedEntriesByExactName) {
  const std::string big(100000, 'x');
  const std::string bytes = MakeZip({ZipEntry{"a.txt", "stored", false}, ZipEntry{"dir/B.xml", big, true}});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[1].name, "dir/B.xml");
  EXPECT_EQ(zip->entries()[1].size, big.size());
  EXPECT_EQ(zip->entries()[1].method, 8);
  EXPECT_EQ(*ZipFile(*zip, "a.txt"), "stored");
  EXPECT_EQ(*ZipFile(*zip, "dir/B.xml"), big);
  auto missing = ZipFile(*zip, "dir/b.xml");  // names are case-sensitive
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found in package");
}

TEST(ZipArchive, LastDuplicateWins) {
  const std::string bytes = MakeZip({ZipEntry{"p.xml", "first"}, ZipEntry{"q.xml", "q"}, ZipEntry{"p.xml", "second"}});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*ZipFile(*zip, "p.xml"), "second");
  EXPECT_EQ(zip->Find("p.xml"), 2);
}

TEST(ZipArchive, RawNamesAreKeptAsStored) {
  // A name in the legacy code page (no UTF-8 flag) comes back byte for byte.
  const std::string bytes = MakeZip({ZipEntry{"caf\xC3\xA9.xml", "u"}, ZipEntry("raw\x81.xml", "r").NoUTF8Flag()});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*ZipFile(*zip, "caf\xC3\xA9.xml"), "u");
  EXPECT_EQ(*ZipFile(*zip, "raw\x81.xml"), "r");
}

struct ReadFailure {
  const char* name;
  ZipEntry entry;
  const char* message;
};

class ZipReadFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ZipReadFailure, FailsWithClearError) {
  const std::string bytes = MakeZip({GetParam().entry});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  auto r = ZipFile(*zip, GetParam().entry.name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().message);
}

// Read in chunks, a faulty entry fails as a whole read of it does.
TEST_P(ZipReadFailure, FailsAlikeInChunks) {
  const std::string bytes = MakeZip({GetParam().entry});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  auto r = zip->ReadChunks(GetParam().entry.name, [](std::string_view) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipReadFailure,
    ::testing::Values(
        ReadFailure{"BadCRC", ZipEntry("a", std::string(5000, 'a')).Crc(0x12345678u), "zip: checksum error"},
        ReadFailure{"BadCRCStored", ZipEntry("a", "abc", false).Crc(1u), "zip: checksum error"},
        ReadFailure{"UnknownMethod", ZipEntry("a", "abc", false).Method(77), "zip: unsupported compression algorithm"},
        ReadFailure{"LargerThanDeclared", ZipEntry("a", std::string(5000, 'a')).DeclaredSize(100u),
                    "zip: entry a is larger than its declared size"},
        ReadFailure{"ShorterThanDeclared", ZipEntry("a", std::string(100, 'a')).DeclaredSize(5000u),
                    "zip: entry a is shorter than its declared size"},
        ReadFailure{"TruncatedDeflate", ZipEntry("a", std::string(100000, 'a') + "tail").PayloadSize(50), "zip: corrupt compressed data"},
        ReadFailure{"Encrypted", ZipEntry("a", "secret", false).EncryptedFlag(), "zip: encrypted entry"},
        ReadFailure{"DeclaredBeyondCap", ZipEntry("a", "abc").DeclaredSize(0x20000000u),
                    "zip: entry a expands beyond 256 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipArchive, GarbledDeflateIsCaught) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
  const std::string bytes = MakeZip({ZipEntry("a", text).GarblePayload()});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip);
  auto r = zip->Read("a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::AnyOf("zip: corrupt compressed data", "zip: checksum error",
                                                     "zip: entry a is larger than its declared size",
                                                     "zip: entry a is shorter than its declared size"));
}

TEST(ZipArchive, NotAZip) {
  for (std::string bytes : {std::string(), std::string("PK\x03\x04 truncated"), std::string(1000, 'z')}) {
    auto zip = OpenZip(bytes);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message(), "zip: not a valid zip file");
  }
}

TEST(ZipArchive, DecompressionBombIsRefused) {
  // 300 MiB of zeros deflates to about 300 KiB; its honest declared size is
  // over the cap, and a lying one is caught by the size check.
  const std::string zeros(size_t{300} << 20, '\0');
  const std::string honest_bytes = MakeZip({ZipEntry{"bomb", zeros}});
  auto honest = OpenZip(honest_bytes);
  ASSERT_TRUE(honest);
  EXPECT_LT(honest->entries()[0].compressed_size, 1u << 20);
  auto r = honest->Read("bomb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zip: entry bomb expands beyond 256 MiB");

  const std::string lying_bytes = MakeZip({ZipEntry("bomb", zeros).DeclaredSize(1000u)});
  auto lying = OpenZip(lying_bytes);
  ASSERT_TRUE(lying);
  r = lying->Read("bomb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zip: entry bomb is larger than its declared size");
}

TEST(ZipArchive, TotalReadBudgetCoversRepeatedReads) {
  // The same 200 MiB entry read again and again (or many names pointing at
  // it) stops at the archive's budget.
  const std::string zeros(size_t{200} << 20, '\0');
  const std::string bytes = MakeZip({ZipEntry{"part", zeros}});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip);
  int reads = 0;
  Result<std::string> r;
  while ((r = zip->Read("part"))) ++reads;
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(r.error().message(), "zip: archive expands beyond 1024 MiB");
}

// Every chunk a read hands over, in order.
struct Chunks {
  std::vector<std::string> chunks;
  size_t stop_after = SIZE_MAX;  // chunks to take before ending the read
  ZipArchive::ChunkSink Sink() {
    return [this](std::string_view chunk) {
      chunks.emplace_back(chunk);
      return chunks.size() < stop_after;
    };
  }
  std::string Joined() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Text that deflate cannot shrink to nothing, so a deflated entry of it
// spans many reads of compressed bytes too.
std::string Numbers(size_t bytes) {
  std::string out;
  for (uint64_t i = 0; out.size() < bytes; ++i) out += std::to_string(i * 2654435761u % 1000003) + ' ';
  out.resize(bytes);
  return out;
}

TEST(ZipArchive, ChunkedReadGivesTheBytesOfAWholeRead) {
  const std::vector<std::string> contents = {"", "x", Numbers(ZipArchive::kChunkSize), Numbers(ZipArchive::kChunkSize + 1),
                                             Numbers(1 << 20), std::string(3 << 20, 'z')};
  for (bool deflated : {false, true}) {
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < contents.size(); ++i) entries.emplace_back("e" + std::to_string(i), contents[i], deflated);
    const std::string bytes = MakeZip(entries);
    auto zip = OpenZip(bytes);
    ASSERT_TRUE(zip) << zip.error().message();
    for (size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << (deflated ? "deflated " : "stored ") << contents[i].size() << " bytes");
      Chunks got;
      auto r = zip->ReadChunks("e" + std::to_string(i), got.Sink());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(got.Joined() == *zip->Read("e" + std::to_string(i)));
      EXPECT_TRUE(got.Joined() == contents[i]);
      for (const auto& c : got.chunks) {
        EXPECT_FALSE(c.empty());
        EXPECT_LE(c.size(), ZipArchive::kChunkSize);
      }
      // A large entry is handed over in many chunks, not held whole.
      if (contents[i].size() >= (1u << 20)) {
        EXPECT_GE(got.chunks.size(), contents[i].size() / ZipArchive::kChunkSize);
      }
    }
  }
  auto zip = OpenZip(std::string_view(MakeZip({ZipEntry{"a", "x"}})));
  ASSERT_TRUE(zip);
  auto missing = zip->ReadChunks("b", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found in package");
}

// Deflate's last output can outlast its input: when an inflate fills the
// room it was given as the compressed bytes run out, more output is still
// held inside zlib. Entries whose size sits just past a chunk (or the whole
// read's inflate step) end that way for highly compressible text.
TEST(ZipArchive, OutputHeldPastTheEndOfTheCompressedBytesIsRead) {
  for (const size_t edge : {ZipArchive::kChunkSize, size_t{1} << 18}) {
    std::vector<ZipEntry> entries;
    std::vector<std::string> contents;
    for (size_t size = edge - 8; size <= edge + 8; ++size) {
      // A run at the end, the start or all through.
      for (std::string text : {Numbers(93) + std::string(size - 93, ' '), std::string(size - 93, ' ') + Numbers(93),
                               std::string(size, 'a')}) {
        contents.push_back(std::move(text));
        entries.emplace_back("e" + std::to_string(contents.size() - 1), contents.back());
      }
    }
    const std::string bytes = MakeZip(entries);
    auto zip = OpenZip(bytes);
    ASSERT_TRUE(zip) << zip.error().message();
    for (size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << contents[i].size() << " bytes");
      auto whole = zip->Read("e" + std::to_string(i));
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_TRUE(*whole == contents[i]);
      Chunks got;
      auto r = zip->ReadChunks("e" + std::to_string(i), got.Sink());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(got.Joined() == contents[i]);
    }
  }
}

TEST(ZipArchive, ChunkedReadStopsWhenTheSinkSaysSo) {
  const std::string text = Numbers(1 << 20);
  for (bool deflated : {false, true}) {
    SCOPED_TRACE(deflated ? "deflated" : "stored");
    const std::string bytes = MakeZip({ZipEntry("a", text, deflated), ZipEntry("bad", text, deflated).Crc(7)});
    auto zip = OpenZip(bytes);
    ASSERT_TRUE(zip);
    for (size_t stop_after : {size_t{1}, size_t{3}}) {
      Chunks got;
      got.stop_after = stop_after;
      ASSERT_TRUE(zip->ReadChunks("a", got.Sink()));
      EXPECT_EQ(got.chunks.size(), stop_after);
      EXPECT_TRUE(text.starts_with(got.Joined()));
    }
    // The checksum covers the whole entry: a read ended early succeeds, one
    // read to the end hands over every byte and then fails.
    Chunks early;
    early.stop_after = 2;
    EXPECT_TRUE(zip->ReadChunks("bad", early.Sink()));
    Chunks all;
    auto r = zip->ReadChunks("bad", all.Sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zip: checksum error");
    EXPECT_TRUE(all.Joined() == text);
  }
}

TEST(ZipArchive, ChunkedReadOfABombEndsAtItsDeclaredSize) {
  // 20 MiB of zeros claiming to be 1000 bytes: the read fails as soon as
  // the bytes pass the claim, and the sink never sees more than it.
  const std::string bytes = MakeZip({ZipEntry("bomb", std::string(size_t{20} << 20, '\0')).DeclaredSize(1000u)});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip);
  Chunks some;
  auto r = zip->ReadChunks("bomb", some.Sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zip: entry bomb is larger than its declared size");
  EXPECT_LE(some.Joined().size(), 1000u);
}

TEST(ZipArchive, ChunkedReadsCountWhatWasInflatedAgainstTheBudget) {
  const std::string zeros(size_t{200} << 20, '\0');
  const std::string bytes = MakeZip({ZipEntry{"part", zeros}});
  auto zip = OpenZip(bytes);
  ASSERT_TRUE(zip);
  // Reads ended after a chunk cost a chunk each: far more of them fit than
  // of whole reads.
  for (int i = 0; i < 100; ++i) {
    Chunks one;
    one.stop_after = 1;
    ASSERT_TRUE(zip->ReadChunks("part", one.Sink())) << i;
  }
  int reads = 0;
  Status r;
  while ((r = zip->ReadChunks("part", [](std::string_view) { return true; }))) ++reads;
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(r.error().message(), "zip: archive expands beyond 1024 MiB");
  // Whole and chunked reads share the one budget.
  EXPECT_FALSE(zip->Read("part"));
}

}  // namespace
}  // namespace nuvra::office
