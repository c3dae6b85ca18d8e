/*
 * Checks NearDuplicateGroups, which takes SketchedFile entries (a size that may be unknown, a key
 * and a sketch) and returns groups of entry indices, largest file first, each with a
 * shared_percent. The fixture builds an 8 MiB random base and three variants of it once per suite,
 * kept in static pointers for every test: a 1 KiB insert near the start, a tenth rewritten in the
 * middle, and 1 MiB appended. Expected overlaps are measured from the chunks themselves through
 * TrueShare.
 */
#include "experimental/cdc/near_duplicates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "experimental/cdc/sketch.h"

namespace nuvra::cdc {
namespace {

// The same seed gives the same bytes, so content and expected groups repeat from run to run; each
// byte is the low 8 bits of one 64-bit draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

SketchedFile FileOf(const std::string& data, const std::string& key) {
  return {static_cast<std::int64_t>(data.size()), key, SketchBytes(data).hashes};
}

// The overlap share 2|A∩B| / (|A| + |B|) of the two contents' distinct chunks.
double TrueShare(const std::string& a, const std::string& b) {
  // Sets drop repeated chunks, so each distinct chunk value counts once; e.g. 10 and 12 distinct
  // values with 8 shared give 16 / 22, about 0.73.
  std::set<std::uint64_t> ca, cb;
  for (const auto& c : kChunker.Chunks(a)) ca.insert(c.SketchValue());
  for (const auto& c : kChunker.Chunks(b)) cb.insert(c.SketchValue());
  std::size_t both = 0;
  for (auto v : ca) both += cb.count(v);
  return 2.0 * static_cast<double>(both) / static_cast<double>(ca.size() + cb.size());
}

class NearDuplicatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rewrite keeps the length by replacing base_->size() / 10 bytes from the midpoint, while
    // the append makes the largest file at 9 MiB.
    base_ = new std::string(RandomBytes(8u << 20, 100));
    inserted_ = new std::string(*base_);
    inserted_->insert(2000, RandomBytes(1024, 101));
    rewritten_ = new std::string(*base_);
    const std::string middle = RandomBytes(base_->size() / 10, 102);
    rewritten_->replace(base_->size() / 2, middle.size(), middle);
    appended_ = new std::string(*base_ + RandomBytes(1u << 20, 103));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete inserted_;
    delete rewritten_;
    delete appended_;
  }
  static std::string* base_;
  static std::string* inserted_;
  static std::string* rewritten_;
  static std::string* appended_;
};
std::string* NearDuplicatesTest::base_;
std::string* NearDuplicatesTest::inserted_;
std::string* NearDuplicatesTest::rewritten_;
std::string* NearDuplicatesTest::appended_;

TEST_F(NearDuplicatesTest, VariantsGroupLargestFirstWithTheirTrueOverlap) {
  // Indices 1, 2, 4 and 5 are the variants; 0 and 3 are unrelated random data, and 6 has no size
  // and no sketch, so only the variants may link.
  const std::vector<SketchedFile> files = {
      FileOf(RandomBytes(3u << 20, 1), "u1"), FileOf(*inserted_, "i"), FileOf(*base_, "b"),
      FileOf(RandomBytes(2u << 20, 2), "u2"), FileOf(*rewritten_, "r"), FileOf(*appended_, "a"),
      {std::nullopt, "none", {}},
  };
  const auto groups = NearDuplicateGroups(files);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].files.front(), 5u);  // the appended file is the largest
  EXPECT_EQ(std::set<std::size_t>(groups[0].files.begin(), groups[0].files.end()),
            (std::set<std::size_t>{1, 2, 4, 5}));
  double want = 1;
  // The expected percent is the smallest true share between the largest file and each other
  // member.
  for (const std::string* other : {inserted_, base_, rewritten_}) want = std::min(want, TrueShare(*appended_, *other));
  EXPECT_NEAR(groups[0].shared_percent, want * 100, 5);
}

TEST_F(NearDuplicatesTest, ExactCopiesAloneFormNoGroup) {
  const auto copy = FileOf(*base_, "same");
  struct Case {
    const char* name;
    std::vector<SketchedFile> files;
    std::size_t want_groups;
    int want_percent;
  };
  // Entries with the same key form no group of their own, yet join a group beside a variant; a
  // want_percent of -1 skips the percent check.
  const std::vector<Case> cases = {
      {"two copies", {copy, copy}, 0, 0},
      {"two copies and a variant", {copy, FileOf(*rewritten_, "other"), copy}, 1, -1},
      {"one sketched file", {copy, {std::nullopt, "x", {}}}, 0, 0},
      {"identical sketches, different keys", {FileOf(*base_, "k1"), FileOf(*base_, "k2")}, 1, 100},
  };
  for (const auto& c : cases) {
    const auto groups = NearDuplicateGroups(c.files);
    ASSERT_EQ(groups.size(), c.want_groups) << c.name;
    if (c.want_groups == 1) {
      EXPECT_EQ(groups[0].files.size(), c.files.size()) << c.name;
      if (c.want_percent >= 0) {
        EXPECT_EQ(groups[0].shared_percent, c.want_percent) << c.name;
      }
    }
  }
}

TEST(NearDuplicateGroupsTest, LinkingNeedsHalfOfTheLargerSketch) {
  std::vector<std::uint64_t> big;
  for (std::uint64_t v = 0; v < 128; ++v) big.push_back(v * 10);
  const std::vector<std::uint64_t> small(big.begin(), big.begin() + 10);
  // All 10 values of small are in big, but 10 is under half of the larger sketch's 128, so no
  // group forms.
  EXPECT_TRUE(NearDuplicateGroups({{10, "a", big}, {5, "b", small}}).empty());
  // Groups come out by the size of their largest file; sizes unknown count 0.
  std::vector<std::uint64_t> other;
  for (std::uint64_t v = 0; v < 128; ++v) other.push_back(v * 10 + 5);
  // Here big and other share no value: a (size unknown, so 0) and b group as {1, 0}, and c (7) and
  // d group as {2, 3}, which comes first since 7 is larger than 1.
  const auto groups = NearDuplicateGroups(
      {{std::nullopt, "a", big}, {1, "b", big}, {7, "c", other}, {std::nullopt, "d", other}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].files, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(groups[1].files, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace nuvra::cdc
