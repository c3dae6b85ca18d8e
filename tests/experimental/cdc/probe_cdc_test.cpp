// The developer tool `nuvra-probe cdc`, run as a process.
#include <gtest/gtest.h>

#include <random>

#include "experimental/cdc/chunker.h"
#include "experimental/cdc/sketch.h"
#include "testutil/testutil.h"

namespace nuvra::cdc {
namespace {

// The expected line is built from the library's own kChunker.Cuts and SketchBytes on the same
// 300,000 random bytes, so the tool must print exactly those numbers, comma separated, in one JSON
// object ending with a newline.
TEST(ProbeCdc, PrintsTheCutsChunkCountAndSketchOfTheFile) {
  std::mt19937 rng(5);
  std::string data(300'000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  testutil::TempDir dir;
  const auto file = dir.Write("random.bin", data);
  auto run = testutil::RunProcess({(testutil::BinDir() / "nuvra-probe").string(), "cdc", file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::string want = R"({"cuts":[)";
  const auto cuts = kChunker.Cuts(data);
  for (std::size_t i = 0; i < cuts.size(); ++i) want += (i ? "," : "") + std::to_string(cuts[i]);
  const ChunkSketch sketch = SketchBytes(data);
  want += R"(],"chunks":)" + std::to_string(sketch.chunks) + R"(,"sketch":[)";
  for (std::size_t i = 0; i < sketch.hashes.size(); ++i) want += (i ? "," : "") + std::to_string(sketch.hashes[i]);
  want += "]}\n";
  EXPECT_EQ(run.out, want);
  // The sketch's chunk count and the number of cuts must agree.
  EXPECT_EQ(static_cast<std::size_t>(sketch.chunks), cuts.size());
}

// An empty file is valid input and prints empty arrays with 0 chunks; an unreadable path exits 1
// with a message on stderr.
TEST(ProbeCdc, EmptyAndMissingFiles) {
  testutil::TempDir dir;
  auto empty = testutil::RunProcess(
      {(testutil::BinDir() / "nuvra-probe").string(), "cdc", dir.Write("empty", "").string()});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"cuts\":[],\"chunks\":0,\"sketch\":[]}\n");
  auto missing =
      testutil::RunProcess({(testutil::BinDir() / "nuvra-probe").string(), "cdc", (dir.path() / "nope").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cdc: cannot read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace nuvra::cdc
