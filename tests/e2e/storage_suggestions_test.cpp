// End to end over the line protocol: the worker catalogues a folder tree the
// test makes, and "files.storageSuggestions" offers each kind of group with
// its keys and orders: exact copies, revisions of one part number, outdated
// and numbered copies, a picture and its re-encoded JPEG, two texts a few
// words apart, and, with chunk-level duplicate detection on, two large files
// sharing most of their bytes. Every wait is a bounded poll.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures" / relative);
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A few hundred words of prose-like text, the same for the same seed.
std::vector<std::string> Words(unsigned seed, int count) {
  static const char* const kVocabulary[] = {
      "meeting", "budget",  "harbour", "council", "bridge", "repair",  "winter", "schedule", "report",  "members",
      "agreed",  "minutes", "roof",    "tender",  "survey", "library", "garden", "traffic",  "funding", "review",
      "north",   "south",   "plans",   "timber",  "stone",  "quarter", "motion", "carried",  "deferred", "vote"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(kVocabulary[rng() % std::size(kVocabulary)]);
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out + ".\n";
}

struct Row {
  std::string name;  // folder/file name
  std::string location;
  std::string size;
  std::string content_hash;
  std::string content_key;
};

class StorageSuggestionsEndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override { StartBackend(false, {"TOVK_EXPERIMENTAL_FEATURES=1"}); }

  std::string Connect(const fs::path& root) {
    const jsonobj::Value r =
        Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(root.string()) + "}]");
    const jsonobj::Value* data = r.Find("data");
    return data ? data->Find("location")->Find("id")->string_value() : "";
  }

  std::string Pending() {
    return QueryRows(backend_->db_path(),
                     "SELECT count(*) FROM indexing_jobs WHERE status NOT IN ('completed','failed')");
  }

  // The catalogue as the suggestions read it, in the order its rows arrive.
  void ReadCatalogue() {
    std::string in;
    for (const auto& [id, folder] : folders_) in += (in.empty() ? "'" : ",'") + id + "'";
    const std::string rows = QueryRows(
        backend_->db_path(),
        "SELECT id, filename, storage_location_id, file_size, content_hash, content_sha256 FROM indexed_files "
        "WHERE storage_location_id IN (" + in + ")");
    order_.clear();
    rows_.clear();
    std::size_t at = 0;
    for (std::size_t end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
      std::vector<std::string> f;
      const std::string line = rows.substr(at, end - at);
      for (std::size_t a = 0, bar;; a = bar + 1) {
        bar = line.find('|', a);
        f.push_back(line.substr(a, bar == std::string::npos ? std::string::npos : bar - a));
        if (bar == std::string::npos) break;
      }
      ASSERT_EQ(f.size(), 6u) << line;
      order_.push_back(f[0]);
      rows_[f[0]] = {folders_[f[2]] + "/" + f[1], f[2], f[3], f[4], f[5] == "NULL" ? f[4] : f[5]};
    }
  }

  // Names in catalogue order.
  std::vector<std::string> InFileOrder(std::set<std::string> names) {
    std::vector<std::string> out;
    for (const std::string& id : order_) {
      if (names.erase(rows_[id].name)) out.push_back(rows_[id].name);
    }
    for (const std::string& missing : names) out.push_back("missing:" + missing);
    return out;
  }

  // The files of a group as folder/name, each file's record checked against
  // its catalogue row: the keys in order and their values.
  std::vector<std::string> Files(const jsonobj::Value& group, const std::vector<std::string>& tail_keys,
                                 bool raw_hash = false) {
    std::vector<std::string> out;
    for (const jsonobj::Value& f : group.Find("files")->items()) {
      const std::string id = f.Find("id")->string_value();
      const Row& row = rows_[id];
      std::vector<std::string> keys;
      for (const auto& [k, v] : f.members()) keys.push_back(k);
      std::vector<std::string> want = {"id", "filename", "storageLocationId", "fileSize", "modifiedAt"};
      want.insert(want.end(), tail_keys.begin(), tail_keys.end());
      if (raw_hash && !f.Find("revision")) want.erase(std::find(want.begin(), want.end(), "revision"));
      EXPECT_EQ(keys, want) << row.name;
      EXPECT_EQ(row.name.substr(row.name.find('/') + 1), f.Find("filename")->string_value());
      EXPECT_EQ(f.Find("storageLocationId")->string_value(), row.location);
      EXPECT_EQ(f.Find("fileSize")->number_text(), row.size) << row.name;
      EXPECT_TRUE(f.Find("modifiedAt")->string_value().ends_with("Z")) << row.name;
      if (const jsonobj::Value* h = f.Find("contentHash")) {
        EXPECT_EQ(h->string_value(), raw_hash ? row.content_hash : row.content_key) << row.name;
      }
      out.push_back(row.name);
    }
    return out;
  }

  std::string KeyOf(const std::string& name) {
    for (const auto& [id, row] : rows_) {
      if (row.name == name) return row.content_key;
    }
    return "missing:" + name;
  }

  std::map<std::string, std::string> folders_;  // location id -> folder
  std::vector<std::string> order_;
  std::map<std::string, Row> rows_;
};

TEST_F(StorageSuggestionsEndToEndTest, EveryKindOfGroupFromACataloguedTree) {
  // Exact copies: one small file in both folders, a larger one three times.
  dir_.Write("one/shared.txt", "the same few bytes");
  dir_.Write("two/shared.txt", "the same few bytes");
  const std::string triple(30, 'x');
  dir_.Write("one/triple.txt", triple);
  dir_.Write("two/triple.txt", triple);
  dir_.Write("two/sub/triple-again.txt", triple);
  // The same name in another letter case, another content.
  dir_.Write("one/Report.TXT", "Quarterly report, draft.");
  dir_.Write("two/report.txt", "Quarterly report, final.");
  // Numbered copies beside their plain file, with contents of their own.
  dir_.Write("one/plan (1).txt", "plan, first copy");
  dir_.Write("two/plan (2).txt", "plan, second copy");
  dir_.Write("two/plan.txt", "plan, the original");
  // Two drawings of one part number, and one of another.
  dir_.Write("one/BRKT-100_revA.dwg", "drawing bytes A");
  dir_.Write("two/BRKT-100_revB.dwg", "drawing bytes B");
  dir_.Write("two/SHAFT-7.dwg", "drawing bytes S");
  // A picture, its re-encoded JPEG and an unrelated picture.
  dir_.Write("one/photo.png", Fixture("imaging/plasma.png"));
  dir_.Write("two/photo-small.jpg", Fixture("imaging/plasma-q90.jpg"));
  dir_.Write("two/other.png", Fixture("imaging/other.png"));
  // Two texts a few words apart, and an unrelated one.
  std::vector<std::string> words = Words(5, 300);
  dir_.Write("one/minutes.txt", Join(words));
  words[40] = "amended";
  words[150] = "postponed";
  words[260] = "unanimous";
  dir_.Write("two/minutes-final.txt", Join(words));
  dir_.Write("two/unrelated.txt", Join(Words(6, 300)));
  // Large files sharing most bytes: 4 KiB inserted in the middle.
  const std::string big = RandomBytes(3 << 19, 7);
  dir_.Write("one/big.bin", big);
  dir_.Write("two/big-edited.bin", big.substr(0, 1 << 19) + RandomBytes(4096, 8) + big.substr(1 << 19));

  Ask("experimental.set", R"([{"chunk-dedup":true}])");
  for (const char* folder : {"one", "two"}) {
    const std::string id = Connect(dir_.path() / folder);
    ASSERT_FALSE(id.empty());
    folders_[id] = folder;
  }
  const std::string want_files = "21\n";
  // Jobs are looked at last: both jobs' rows exist once every file is
  // catalogued, so none unfinished after that means both have ended.
  ASSERT_TRUE(PollUntil(
      [&] {
        return QueryRows(backend_->db_path(), "SELECT count(*) FROM indexed_files") == want_files &&
               QueryRows(backend_->db_path(), "SELECT count(*) FROM file_chunk_sketches") == "2\n" &&
               Pending() == "0\n";
      },
      std::chrono::seconds(180)))
      << QueryRows(backend_->db_path(), "SELECT filename, status FROM indexed_files");
  ReadCatalogue();
  ASSERT_EQ(order_.size(), 21u);

  const jsonobj::Value reply = Ask("files.storageSuggestions");
  const jsonobj::Value* s = reply.Find("data");
  ASSERT_NE(s, nullptr);
  // The keys of a record, in order.
  auto group_keys = [](const jsonobj::Value& g) {
    std::vector<std::string> out;
    for (const auto& [k, v] : g.members()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(group_keys(*s), (std::vector<std::string>{"duplicateGroups", "revisionGroups", "filenameCopyGroups",
                                            "similarImageGroups", "similarTextGroups", "outdatedCopyGroups",
                                            "totalReclaimableBytes", "nearDuplicateGroups"}));
  const std::vector<std::string> plain = {};

  // Exact copies, the larger reclaim first.
  const auto& dups = s->Find("duplicateGroups")->items();
  ASSERT_EQ(dups.size(), 2u) << reply.Find("data")->Find("duplicateGroups");
  EXPECT_EQ(group_keys(dups[0]), (std::vector<std::string>{"contentHash", "files", "reclaimableBytes"}));
  EXPECT_EQ(Files(dups[0], plain), InFileOrder({"one/triple.txt", "two/triple.txt", "two/triple-again.txt"}));
  EXPECT_EQ(dups[0].Find("reclaimableBytes")->number_text(), "60");
  EXPECT_EQ(Files(dups[1], plain), InFileOrder({"one/shared.txt", "two/shared.txt"}));
  EXPECT_EQ(dups[1].Find("reclaimableBytes")->number_text(), "18");
  EXPECT_EQ(dups[1].Find("contentHash")->string_value(), KeyOf("one/shared.txt"));
  EXPECT_EQ(s->Find("totalReclaimableBytes")->number_text(), "78");

  // Revisions: the drawings named with one part number.
  const auto& revisions = s->Find("revisionGroups")->items();
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(group_keys(revisions[0]), (std::vector<std::string>{"partNumber", "files"}));
  EXPECT_EQ(revisions[0].Find("partNumber")->string_value(), "BRKT-100");
  EXPECT_EQ(Files(revisions[0], {"revision", "contentHash"}, true),
            InFileOrder({"one/BRKT-100_revA.dwg", "two/BRKT-100_revB.dwg"}));
  std::set<std::string> revs;
  for (const auto& f : revisions[0].Find("files")->items()) revs.insert(f.Find("revision")->string_value());
  EXPECT_EQ(revs, (std::set<std::string>{"A", "B"}));

  // Numbered copies: the plain file first and naming the group.
  const auto& copies = s->Find("filenameCopyGroups")->items();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(group_keys(copies[0]), (std::vector<std::string>{"canonicalName", "files"}));
  EXPECT_EQ(copies[0].Find("canonicalName")->string_value(), "plan.txt");
  std::vector<std::string> want_copies = {"two/plan.txt"};
  for (const std::string& n : InFileOrder({"one/plan (1).txt", "two/plan (2).txt"})) want_copies.push_back(n);
  EXPECT_EQ(Files(copies[0], plain), want_copies);

  // Outdated copies: one name in two letter cases, named after the first.
  const auto& outdated = s->Find("outdatedCopyGroups")->items();
  ASSERT_EQ(outdated.size(), 1u);
  EXPECT_EQ(group_keys(outdated[0]), (std::vector<std::string>{"filename", "files"}));
  const std::vector<std::string> reports = InFileOrder({"one/Report.TXT", "two/report.txt"});
  EXPECT_EQ(Files(outdated[0], {"contentHash"}), reports);
  EXPECT_EQ(outdated[0].Find("filename")->string_value(), reports.front().substr(4));

  // Pictures that look alike, texts nearly the same.
  const auto& images = s->Find("similarImageGroups")->items();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(group_keys(images[0]), (std::vector<std::string>{"files"}));
  EXPECT_EQ(Files(images[0], plain), InFileOrder({"one/photo.png", "two/photo-small.jpg"}));
  const auto& texts = s->Find("similarTextGroups")->items();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(Files(texts[0], plain), InFileOrder({"one/minutes.txt", "two/minutes-final.txt"}));

  // Near duplicates from the chunk sketches, the larger file first.
  const auto& near = s->Find("nearDuplicateGroups")->items();
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(group_keys(near[0]), (std::vector<std::string>{"files", "sharedPercent"}));
  EXPECT_EQ(Files(near[0], plain), (std::vector<std::string>{"two/big-edited.bin", "one/big.bin"}));
  const int shared = std::stoi(near[0].Find("sharedPercent")->number_text());
  EXPECT_GE(shared, 90);
  EXPECT_LT(shared, 100);

  // With the flag off the near duplicates are left out.
  Ask("experimental.set", R"([{"chunk-dedup":false}])");
  const jsonobj::Value off = Ask("files.storageSuggestions");
  ASSERT_NE(off.Find("data"), nullptr);
  EXPECT_EQ(off.Find("data")->Find("nearDuplicateGroups"), nullptr);
  EXPECT_EQ(off.Find("data")->Find("duplicateGroups")->items().size(), 2u);
}

}  // namespace
}  // namespace nuvra::e2e
