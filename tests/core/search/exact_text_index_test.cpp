// The exact text index on a real catalogue database.
#include "core/search/exact_text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/experimental.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "jsonobj/writer.h"

namespace nuvra::core::testing {
namespace {

// Each test gets a fresh app with users u1 and u2, the "exact-text-index" flag switched on, and an
// index whose budget wait only counts calls in builds_, so a test can tell how many shards a Sync
// built.
class ExactTextIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x'), ('u2', 'b@x')");
    // The flag is set before the index is made, and set-up stops if setting it fails.
    ASSERT_TRUE(app_->experimental->Set(app_->ctx, {{"exact-text-index", true}}).has_value());
    index_ = std::make_unique<ExactTextIndex>(app_.get());
    index_->SetBudgetWait([this](const base::Context&) { ++builds_; });
  }

  // Inserts an active local storage location for the user; the account id is built from the new
  // row id, so every call makes a distinct row.
  std::string AddLocation(const std::string& user = "u1") {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
         "VALUES (?, ?, 'local', ?, 'active')",
         {id, user, "/acct/" + id});
    return id;
  }

  std::string AddFile(const std::string& location, const std::string& text) {
    std::string id = db::NewID();
    // QuoteString escapes the text, so any text, accents and quotes included, makes valid JSON for
    // the fullTextContent key.
    const std::string metadata = "{\"fullTextContent\":" + jsonobj::QuoteString(text) + "}";
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "metadata) VALUES (?, ?, ?, 'f.txt', 'document', 'h', jsonb(?))",
         {id, location, "/f/" + id, metadata});
    return id;
  }

  void SyncOK() {
    auto st = index_->Sync(app_->ctx, nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Members are built in declaration order, so the environment variable is already set when app_
  // is constructed and stays set until after app_ is destroyed.
  testutil::ScopedEnv experimental_{"TOVK_EXPERIMENTAL_FEATURES", "1"};
  TestApp app_;
  std::unique_ptr<ExactTextIndex> index_;
  int builds_ = 0;
};

// Random lower-case words, so the texts have no long repeats.
std::string Words(std::size_t bytes, unsigned seed) {
  // A fixed seed makes the same text on every call, which lets the first test rebuild a file's
  // text from its seed to pick a phrase out of it.
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) {
    out.push_back(static_cast<char>('a' + rng() % 26));
    if (rng() % 7 == 0) out.push_back(' ');
  }
  // The loop can end one byte over when it adds a space, so the text is cut back to exactly bytes.
  out.resize(bytes);
  return out;
}

// With an 8 MiB cap, twenty 1 MiB files give shards of 8, 8 and 4 files. In big_loc the 9 MiB file
// can share with neither neighbour, so each of its three files gets its own shard; 3 + 1 + 3 makes
// the 7 shards and the 7 budget waits.
TEST_F(ExactTextIndexTest, ShardsOfAtMostEightMebibytes) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string loc = AddLocation();
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 20; ++i) ids.push_back(AddFile(loc, Words(kMiB, i)));
  const std::string small_loc = AddLocation();
  AddFile(small_loc, "a small file");
  const std::string big_loc = AddLocation();
  AddFile(big_loc, Words(kMiB, 100));
  const std::string big = AddFile(big_loc, Words(9 * kMiB, 101) + " needle in the big one");
  AddFile(big_loc, Words(kMiB, 102));
  SyncOK();
  EXPECT_TRUE(index_->Ready());
  EXPECT_EQ(index_->ShardSizes(loc), (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(index_->ShardSizes(big_loc), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(builds_, 7);  // one budget wait before each shard
  const auto [shards, bytes] = index_->Stats();
  EXPECT_EQ(shards, 7);
  EXPECT_GT(bytes, 0);
  // The upper-case query finds the lower-case text, and the second value true means the answer was
  // not declined.
  EXPECT_EQ(index_->Matches("NEEDLE IN THE BIG", {loc, big_loc}), (std::pair{std::vector<std::string>{big}, true}));
  // A phrase from the last file of the last shard of the first location.
  const std::string tail = Words(kMiB, 19).substr(kMiB - 40, 30);
  auto [found, ok] = index_->Matches(tail, {loc});
  ASSERT_TRUE(ok);
  EXPECT_NE(std::find(found.begin(), found.end(), ids[19]), found.end());

  // Nothing changed: nothing is rebuilt. A changed location is rebuilt
  // alone.
  builds_ = 0;
  // builds_ was reset just before, so a Sync with nothing changed must wait zero times.
  SyncOK();
  EXPECT_EQ(builds_, 0);
  // One new file in small_loc rebuilds only that location's single shard, which now holds two
  // files.
  AddFile(small_loc, "one more file");
  SyncOK();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(index_->ShardSizes(small_loc), (std::vector<std::size_t>{2}));
}

// Emptying the metadata and moving updated_at forward removes all of a's text, so its shard goes
// on the next Sync and "beta" is found nowhere, though the answer is still given. Turning the flag
// off and calling Tick then empties the whole index.
TEST_F(ExactTextIndexTest, ALocationWithoutTextIsDroppedAndFlagOffEmpties) {
  const std::string a = AddLocation(), b = AddLocation();
  const std::string fa = AddFile(a, "alpha beta gamma");
  AddFile(b, "delta epsilon");
  SyncOK();
  ASSERT_EQ(index_->Stats().first, 2);
  EXPECT_EQ(index_->Matches("beta", {a, b}).first, std::vector<std::string>{fa});

  Exec(*app_, "UPDATE indexed_files SET metadata = jsonb('{}'), updated_at = '2031-01-01' WHERE storage_location_id = ?",
       {a});
  SyncOK();
  EXPECT_EQ(index_->Stats().first, 1);
  EXPECT_TRUE(index_->ShardSizes(a).empty());
  EXPECT_EQ(index_->Matches("beta", {a, b}), (std::pair{std::vector<std::string>{}, true}));

  ASSERT_TRUE(app_->experimental->Set(app_->ctx, {{"exact-text-index", false}}).has_value());
  index_->Tick(app_->ctx, nullptr);
  EXPECT_FALSE(index_->Ready());
  EXPECT_EQ(index_->Stats(), (std::pair<int64_t, int64_t>{0, 0}));
}

// The index declines, with a second value of false, when a query is shorter than three code
// points, matches more than 100 files or finds more than 2,000 occurrences; each limit is tried at
// exactly its value and one past it.
TEST_F(ExactTextIndexTest, Matches) {
  const std::string loc = AddLocation(), other = AddLocation("u2");
  // 101 files say "common"; 100 of them also "hundred".
  std::vector<std::string> hundred;
  for (int i = 0; i < 101; ++i) {
    const std::string id = AddFile(loc, i < 100 ? "hundred and common" : "just common");
    if (i < 100) hundred.push_back(id);
  }
  std::string many, exactly;
  for (int i = 0; i < 2001; ++i) many += "xyz ";
  for (int i = 0; i < 2000; ++i) exactly += "uvw ";
  const std::string many_file = AddFile(loc, many);
  const std::string exactly_file = AddFile(loc, exactly);
  const std::string accented = AddFile(loc, "Straße ÄRGER aé");
  // This file of u2 repeats words from loc, so the "hundred" and "straße" cases show that only the
  // listed locations are searched.
  const std::string elsewhere = AddFile(other, "hundred and common, and Straße");
  SyncOK();

  struct Case {
    std::string query;
    std::vector<std::string> locations;
    std::vector<std::string> want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"aé", {loc}, {}, false},                       // two code points
      {"Aé", {loc, other}, {}, false},
      {"r a", {loc}, {accented}, true},                // three are searched
      {"hundred", {loc}, hundred, true},               // exactly 100 files
      {"common", {loc}, {}, false},                    // 101 files
      {"xyz", {loc}, {}, false},                       // 2,001 occurrences in one file
      {"uvw", {loc}, {exactly_file}, true},            // 2,000 are located
      {"nothing like this", {loc, other}, {}, true},  // no match
      {"hundred", {other}, {elsewhere}, true},         // only the given locations
      {"straße", {"not-indexed", other}, {elsewhere}, true},
      {"STRASSE", {loc}, {}, true},                    // no full case folding
      {"STRAßE ärger", {loc}, {accented}, true},        // case both ways
      {"äRGER", {loc}, {accented}, true},
  };
  // Each failure prints its query; ids are sorted on both sides because the order of matches is
  // not checked.
  for (const Case& c : cases) {
    auto [ids, ok] = index_->Matches(c.query, c.locations);
    EXPECT_EQ(ok, c.ok) << c.query;
    EXPECT_EQ(Sorted(ids), Sorted(c.want)) << c.query;
  }
  // A location given twice counts twice towards the occurrence cap.
  EXPECT_FALSE(index_->Matches("uvw", {loc, loc}).second);
  (void)many_file;
}

}  // namespace
}  // namespace nuvra::core::testing
