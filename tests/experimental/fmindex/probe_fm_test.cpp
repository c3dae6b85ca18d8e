// The developer tool `nuvra-probe fm`, run as a process.
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace nuvra::fmindex {
namespace {

TEST(ProbeFm, CountsAndDocumentsOverTheFilesInArgumentOrder) {
  testutil::TempDir dir;
  const auto a = dir.Write("a.txt", "Banana");
  const auto b = dir.Write("b.txt", "ANA");
  const auto c = dir.Write("c.txt", "no match here");
  const std::string probe = (testutil::BinDir() / "nuvra-probe").string();
  // Documents are numbered by argument order, c, b, a as 0, 1, 2; "aNa" matches once in ANA and
  // twice in Banana, giving count 3 and docs 1 and 2.
  auto run = testutil::RunProcess({probe, "fm", "aNa", c.string(), b.string(), a.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"count\":3,\"docs\":[1,2]}\n");

  // An unreadable file exits 1 with a message on stderr.
  auto missing = testutil::RunProcess({probe, "fm", "ana", (dir.path() / "nope").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("fm: cannot read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace nuvra::fmindex
