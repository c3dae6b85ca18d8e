// End to end over the line protocol: with chunk-level duplicate detection on,
// the worker sketches the large files of an indexed folder, and an edited
// file's sketch follows its new content. The backend runs its worker and this
// build's nuvra-searchd; every wait is a bounded poll.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class ChunkSketchesEndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override { StartBackend(false, {"TOVK_EXPERIMENTAL_FEATURES=1"}); }

  std::string Detail() {
    const jsonobj::Value reply = Ask("experimental.status");
    const jsonobj::Value* data = reply.Find("data");
    const jsonobj::Value* flag = data ? data->Find("chunk-dedup") : nullptr;
    const jsonobj::Value* detail = flag ? flag->Find("detail") : nullptr;
    return detail ? detail->string_value() : "";
  }

  // "name|content hash of the file|content hash of its sketch|chunks|sketch
  // bytes" for every sketched file, by name.
  std::string Sketches() {
    return QueryRows(backend_->db_path(),
                     "SELECT f.filename, f.content_hash, s.content_hash, s.chunk_count, length(s.sketch) "
                     "FROM file_chunk_sketches s JOIN indexed_files f ON f.id = s.file_id ORDER BY f.filename");
  }

  bool JobsDone() {
    return QueryRows(backend_->db_path(), "SELECT count(*) FROM indexing_jobs WHERE status NOT IN ('completed','failed')") ==
           "0\n";
  }

};

TEST_F(ChunkSketchesEndToEndTest, LargeFilesAreSketchedAndFollowTheirContent) {
  const fs::path root = dir_.path() / "files";
  fs::create_directories(root);
  dir_.Write("files/big.bin", RandomBytes(1 << 20, 1));              // 1 MiB: sketched
  dir_.Write("files/almost.bin", RandomBytes((1 << 20) - 1, 2));     // a byte short: not
  dir_.Write("files/note.txt", "A small note about nothing much.");  // small: not
  Ask("experimental.set", R"([{"chunk-dedup":true}])");
  const jsonobj::Value connected =
      Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(root.string()) + "}]");
  const std::string location = connected.Find("data")->Find("location")->Find("id")->string_value();

  ASSERT_TRUE(PollUntil([&] { return Detail() == "1 large file(s) sketched so far"; }, std::chrono::seconds(180)))
      << Detail() << "\n" << Sketches();
  std::string rows = Sketches();
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
  EXPECT_TRUE(rows.starts_with("big.bin|")) << rows;
  std::vector<std::string> fields;
  for (std::size_t at = 0, bar; (bar = rows.find_first_of("|\n", at)) != std::string::npos; at = bar + 1) {
    fields.push_back(rows.substr(at, bar - at));
  }
  ASSERT_EQ(fields.size(), 5u) << rows;
  EXPECT_EQ(fields[1], fields[2]) << "the sketch is of the file's current content";
  EXPECT_GT(std::stoi(fields[3]), 1);
  EXPECT_GT(std::stoi(fields[4]), 0);
  const std::string old_hash = fields[1];

  // An edit: the row follows the new content hash after a reindex.
  dir_.Write("files/big.bin", RandomBytes((1 << 20) + 4096, 3));
  Ask("storage.reindex", "[" + jsonobj::QuoteString(location) + "]");
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::string now = Sketches();
        return now.starts_with("big.bin|") && now.find(old_hash) == std::string::npos;
      },
      std::chrono::seconds(180)))
      << Sketches();
  rows = Sketches();
  const std::size_t first = rows.find('|') + 1, second = rows.find('|', first) + 1;
  EXPECT_EQ(rows.substr(first, second - 1 - first), rows.substr(second, rows.find('|', second) - second)) << rows;
  EXPECT_TRUE(PollUntil([&] { return JobsDone(); }, std::chrono::seconds(60)));
  EXPECT_EQ(Detail(), "1 large file(s) sketched so far");
}

}  // namespace
}  // namespace nuvra::e2e
