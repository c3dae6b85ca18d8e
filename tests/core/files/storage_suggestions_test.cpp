// The grouping behind the storage suggestions, over small in-memory lists.
#include "core/files/storage_suggestions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

db::Int Size(int64_t n) { return {n, true}; }
db::String Text(std::string s) { return {std::move(s), true}; }

// A 64-digit hash whose first `bits` bits are set and the rest clear.
std::string HashBits(int bits) {
  std::string out;
  for (int i = 0; i < 64; ++i) {
    const int here = std::clamp(bits - 4 * i, 0, 4);
    out += "08cef"[here];  // 0 to 4 leading bits set
  }
  return out;
}

DupFile F(std::string id, std::string name, std::string hash, db::Int size = {}) {
  return {.id = std::move(id), .filename = std::move(name), .file_size = size, .content_hash = std::move(hash)};
}
DupFile WithSha(DupFile f, std::string sha) {
  f.content_sha256 = Text(std::move(sha));
  return f;
}
DupFile WithPart(DupFile f, std::string part, std::optional<std::string> rev = std::nullopt) {
  f.part_number = std::move(part);
  f.revision = std::move(rev);
  return f;
}
DupFile WithPicture(DupFile f, std::string hash) {
  f.perceptual_hash = Text(std::move(hash));
  return f;
}
DupFile WithText(DupFile f, std::string hash) {
  f.text_simhash = Text(std::move(hash));
  return f;
}
DupFile OnDisk(DupFile f, std::string identity) {
  f.storage_identity = std::move(identity);
  return f;
}

template <typename Files>
std::string Ids(const Files& files) {
  std::string out = "[";
  for (const auto& f : files) {
    if (out.size() > 1) out += ",";
    if constexpr (requires { f.file.id; }) {
      out += f.file.id;
    } else {
      out += f.id;
    }
  }
  return out + "]";
}

// One line naming every group in reply order.
std::string Summary(const StorageSuggestions& s) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  for (const auto& g : s.duplicate_groups) add("D:" + g.content_hash + Ids(g.files) + "=" + std::to_string(g.reclaimable_bytes));
  for (const auto& g : s.revision_groups) add("R:" + g.part_number + Ids(g.files));
  for (const auto& g : s.outdated_copy_groups) add("O:" + g.filename + Ids(g.files));
  for (const auto& g : s.filename_copy_groups) add("C:" + g.canonical_name + Ids(g.files));
  for (const auto& g : s.similar_image_groups) add("I:" + Ids(g.files));
  for (const auto& g : s.similar_text_groups) add("T:" + Ids(g.files));
  add("total=" + std::to_string(s.total_reclaimable_bytes));
  return out;
}

struct Case {
  const char* name;
  std::vector<DupFile> files;
  std::string want;
};

TEST(DetectDuplicatesTest, Groups) {
  const std::string h20 = HashBits(20), h21 = HashBits(21), h40 = HashBits(40), h41 = HashBits(41), zero = HashBits(0);
  const Case cases[] = {
      {"three 10 MB copies",
       {F("a", "x.bin", "h", Size(10'000'000)), F("b", "y.bin", "h", Size(10'000'000)),
        F("c", "z.bin", "h", Size(10'000'000))},
       "D:h[a,b,c]=20000000 total=20000000"},
      {"unknown sizes reclaim nothing", {F("a", "x", "h"), F("b", "y", "h")}, "D:h[a,b]=0 total=0"},
      {"one known size", {F("a", "x", "h"), F("b", "y", "h", Size(5))}, "D:h[a,b]=0 total=0"},
      {"empty content keys are never duplicates", {F("a", "x", ""), F("b", "y", "")}, "total=0"},
      {"sha-256 and hash-only keys differ",
       {WithSha(F("a", "x", "h"), "s"), F("b", "y", "h"), WithSha(F("c", "z", "other"), "s")},
       "D:s[a,c]=0 total=0"},
      {"larger reclaim first, equal ones in first-seen order",
       {F("a1", "a", "A", Size(1)), F("b1", "b", "B", Size(5)), F("a2", "c", "A", Size(1)),
        F("b2", "d", "B", Size(5)), F("c1", "e", "C", Size(1)), F("c2", "f", "C", Size(1))},
       "D:B[b1,b2]=5 D:A[a1,a2]=1 D:C[c1,c2]=1 total=7"},
      {"one file listed twice is no duplicate",
       {OnDisk(F("a", "x", "h", Size(7)), "dev1:ino1"), OnDisk(F("b", "x", "h", Size(7)), "dev1:ino1")},
       "total=0"},
      {"a file listed twice beside a real copy counts once",
       {OnDisk(F("a", "x", "h", Size(7)), "d:1"), OnDisk(F("b", "x", "h", Size(7)), "d:1"),
        OnDisk(F("c", "x", "h", Size(7)), "d:2")},
       "D:h[a,c]=7 total=7"},
      {"shared part number and one content: no revision, no outdated copy",
       {WithPart(F("a", "p.dwg", "h"), "P-1"), WithPart(F("b", "p.dwg", "h"), "P-1")},
       "D:h[a,b]=0 total=0"},
      {"shared part number, two contents: a revision, still no outdated copy",
       {WithPart(F("a", "p.dwg", "h1"), "P-1", "A"), WithPart(F("b", "p.dwg", "h2"), "P-1"),
        F("c", "q.dwg", "h3")},
       "R:P-1[a,b] total=0"},
      {"revisions sorted by size",
       {WithPart(F("a", "1", "h1"), "P1"), WithPart(F("b", "2", "h2"), "P1"), WithPart(F("c", "3", "h3"), "P2"),
        WithPart(F("d", "4", "h4"), "P2"), WithPart(F("e", "5", ""), "P2")},
       "R:P2[c,d,e] R:P1[a,b] total=0"},
      {"case-variant names with different contents",
       {F("a", "Report.PDF", "h1"), F("b", "report.pdf", "h2")}, "O:Report.PDF[a,b] total=0"},
      {"non-ASCII names fold too", {F("a", "ÄRGER.txt", "h1"), F("b", "ärger.txt", "h2")}, "O:ÄRGER.txt[a,b] total=0"},
      {"same name, same content is an exact copy only",
       {F("a", "r.pdf", "h"), F("b", "r.pdf", "h")}, "D:h[a,b]=0 total=0"},
      {"two numbered copies without the plain file",
       {F("a", "plan (1).dwg", "h1"), F("b", "plan (2).dwg", "h2")}, "C:plan.dwg[a,b] total=0"},
      {"the plain file comes first and names the group",
       {F("a", "plan (1).dwg", "h1"), F("b", "plan (2).dwg", "h2"), F("c", "Plan.dwg", "h3")},
       "C:Plan.dwg[c,a,b] total=0"},
      {"a name without extension", {F("a", "notes (3)", "h1"), F("b", "notes", "h2")}, "C:notes[b,a] total=0"},
      {"a lone numbered copy forms no group", {F("a", "notes (3)", "h1"), F("b", "other", "h2")}, "total=0"},
      {"a parenthesised word is no number", {F("a", "a (b).txt", "h1"), F("b", "a.txt", "h2")}, "total=0"},
      {"pictures 20 bits apart are similar",
       {WithPicture(F("a", "1.jpg", "h1"), zero), WithPicture(F("b", "2.jpg", "h2"), h20)}, "I:[a,b] total=0"},
      {"pictures 21 bits apart are not",
       {WithPicture(F("a", "1.jpg", "h1"), zero), WithPicture(F("b", "2.jpg", "h2"), h21)}, "total=0"},
      {"texts 40 bits apart are similar",
       {WithText(F("a", "1.txt", "h1"), zero), WithText(F("b", "2.txt", "h2"), h40)}, "T:[a,b] total=0"},
      {"texts 41 bits apart are not",
       {WithText(F("a", "1.txt", "h1"), zero), WithText(F("b", "2.txt", "h2"), h41)}, "total=0"},
      {"similarity links transitively",
       {WithPicture(F("a", "1", "h1"), zero), WithPicture(F("b", "2", "h2"), h20),
        WithPicture(F("c", "3", "h3"), HashBits(40))},
       "I:[a,b,c] total=0"},
      {"63- and 65-digit hashes never join",
       {WithPicture(F("a", "1", "h1"), zero), WithPicture(F("b", "2", "h2"), zero.substr(1)),
        WithPicture(F("c", "3", "h3"), zero + "0")},
       "total=0"},
      {"larger similar groups first",
       {WithPicture(F("a", "1", "h1"), zero), WithPicture(F("b", "2", "h2"), zero),
        WithPicture(F("c", "3", "h3"), std::string(64, 'f')), WithPicture(F("d", "4", "h4"), std::string(64, 'f')),
        WithPicture(F("e", "5", "h5"), std::string(64, 'f'))},
       "I:[c,d,e] I:[a,b] total=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Summary(DetectDuplicates(c.files)), c.want) << c.name;
  }
}

TEST(DetectDuplicatesTest, ReplyKeysAndOrders) {
  DupFile a = WithPart(F("a", "p.dwg", "h1", Size(3)), "P", "B");
  a.modified_at = db::TimeOf(db::Instant{std::chrono::seconds(1'700'000'000)});
  const DupFile b = WithPart(F("b", "p.dwg", "h2"), "P");
  jsonobj::Writer w;
  DetectDuplicates({a, b}).WriteJSON(w);
  EXPECT_EQ(w.str(),
            R"({"duplicateGroups":[],"revisionGroups":[{"partNumber":"P","files":[)"
            R"({"id":"a","filename":"p.dwg","storageLocationId":"","fileSize":3,"modifiedAt":"2023-11-14T22:13:20.000Z","revision":"B","contentHash":"h1"},)"
            R"({"id":"b","filename":"p.dwg","storageLocationId":"","fileSize":null,"modifiedAt":null,"contentHash":"h2"}]}],)"
            R"("filenameCopyGroups":[],"similarImageGroups":[],"similarTextGroups":[],"outdatedCopyGroups":[],)"
            R"("totalReclaimableBytes":0})");

  jsonobj::Writer outdated;
  DetectDuplicates({WithSha(F("a", "R.txt", "h1"), "s1"), F("b", "r.txt", "h2")}).outdated_copy_groups.at(0).WriteJSON(outdated);
  EXPECT_EQ(outdated.str(),
            R"({"filename":"R.txt","files":[)"
            R"({"id":"a","filename":"R.txt","storageLocationId":"","fileSize":null,"modifiedAt":null,"contentHash":"s1"},)"
            R"({"id":"b","filename":"r.txt","storageLocationId":"","fileSize":null,"modifiedAt":null,"contentHash":"h2"}]})");
}

TEST(DetectDuplicatesTest, ParseHexWords) {
  struct HexCase {
    std::string text;
    std::size_t words;
    std::optional<std::vector<std::uint32_t>> want;
  };
  const HexCase cases[] = {
      {"0000000aFFFFFFFF", 2, std::vector<std::uint32_t>{0xa, 0xffffffff}},
      {"12g45678", 1, std::vector<std::uint32_t>{0x12}},  // leading digits of a broken run
      {"g2345678", 1, std::nullopt},                        // a run must start with a digit
      {"1234567", 1, std::nullopt},
      {"123456789", 1, std::nullopt},
      {"", 0, std::vector<std::uint32_t>{}},
  };
  for (const HexCase& c : cases) EXPECT_EQ(ParseHexWords(c.text, c.words), c.want) << c.text;
}

TEST(DetectDuplicatesTest, StripCopySuffix) {
  EXPECT_EQ(StripCopySuffix("plan (12).dwg"), "plan.dwg");
  EXPECT_EQ(StripCopySuffix("notes (3)"), "notes");
  EXPECT_EQ(StripCopySuffix("a (b).txt"), std::nullopt);
  EXPECT_EQ(StripCopySuffix("(1).txt"), std::nullopt);
  EXPECT_EQ(StripCopySuffix("x (1).tar.gz"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::core
