// The job's chunk sketches: files of 1 MiB and more get a current sketch row
// while chunk-level duplicate detection is on, and none otherwise.
#include <gtest/gtest.h>

#include <random>

#include "core/indexing/job/job_fixture.h"
#include "experimental/cdc/sketch.h"

namespace nuvra::core::indexing::job_testing {
namespace {

// Draws one 64-bit value per byte and keeps its low 8 bits, so a given seed always yields the same
// bytes and the test can compute the expected sketch from the very content the job reads.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

class ChunkSketchJobTest : public JobTest {
 protected:
  // Joining on both the file id and its current content hash makes a row left over from an older
  // content of the file match nothing, so only a current sketch is returned, as uppercase hex.
  std::string StoredSketch(const std::string& name) {
    return QueryText(*app_,
                     "SELECT hex(s.sketch) FROM file_chunk_sketches s JOIN indexed_files f ON f.id = s.file_id "
                     "AND f.content_hash = s.content_hash WHERE f.filename = ?",
                     {name});
  }
  int64_t Rows() { return QueryInt(*app_, "SELECT count(*) FROM file_chunk_sketches"); }
};

// Uppercase, two digits per byte, high nibble first (byte 0x3A gives "3A"), so the result compares
// equal to SQLite's hex() in StoredSketch.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST_F(ChunkSketchJobTest, LargeFilesGetCurrentSketchesOnlyWhileTheFlagIsOn) {
  // big is exactly 1 << 20 = 1,048,576 bytes and small is 1,048,575, one byte on either side of
  // the 1 MiB threshold.
  const std::string big = RandomBytes(1 << 20, 1);
  const std::string small = RandomBytes((1 << 20) - 1, 2);
  Write("big.bin", big);
  Write("small.bin", small);

  {
    // With experimental features off, neither file gets a sketch row.
    testutil::ScopedEnv env("TOVK_EXPERIMENTAL_FEATURES", std::optional<std::string>("0"));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Rows(), 0);
  }

  testutil::ScopedEnv env("TOVK_EXPERIMENTAL_FEATURES", std::optional<std::string>("1"));
  Exec(*app_, "INSERT INTO experimental_flags(id, enabled) VALUES ('chunk-dedup', 1)");
  // With the feature and the chunk-dedup flag on, a full run sketches big.bin only; small.bin, one
  // byte short, stays out, so exactly one row exists.
  ASSERT_TRUE(Run("full", {}, true));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(StoredSketch("big.bin"), Hex(cdc::EncodeSketch(cdc::SketchBytes(big).hashes)));
  EXPECT_EQ(QueryInt(*app_, "SELECT chunk_count FROM file_chunk_sketches"), cdc::SketchBytes(big).chunks);

  // An edit replaces the row with the new content's sketch.
  const std::string edited = big + RandomBytes(300000, 3);
  // The content grows by 300,000 bytes; the count staying at 1 shows the old row is replaced
  // rather than joined by a second one.
  Write("big.bin", edited);
  ASSERT_TRUE(Run("full", {}, true));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(StoredSketch("big.bin"), Hex(cdc::EncodeSketch(cdc::SketchBytes(edited).hashes)));
}

TEST_F(ChunkSketchJobTest, BigVideoIsSketchedFromDisk) {
  // A video this large is never read into memory: its sketch is streamed
  // from the file.
  const std::string video = RandomBytes((32u << 20) + 1, 4);
  Write("clip.mp4", video);
  testutil::ScopedEnv env("TOVK_EXPERIMENTAL_FEATURES", std::optional<std::string>("1"));
  Exec(*app_, "INSERT INTO experimental_flags(id, enabled) VALUES ('chunk-dedup', 1)");
  ASSERT_TRUE(Run());
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(StoredSketch("clip.mp4"), Hex(cdc::EncodeSketch(cdc::SketchBytes(video).hashes)));
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
