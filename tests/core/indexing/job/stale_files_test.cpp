// The end of a full scan: paths left out by rule are reported but do not
// keep deleted files in the catalogue; paths the listing could not see keep
// their files, and only theirs.
#include <gtest/gtest.h>

#include <fstream>

#include "core/indexing/job/job_fixture.h"

namespace nuvra::core::indexing::job_testing {
namespace {

std::string SortedNames(const App& app) {
  return QueryText(app, "SELECT group_concat(filename, ',') FROM (SELECT filename FROM indexed_files ORDER BY "
                         "filename)");
}

TEST_F(JobTest, GitignoredPathsAreReportedAndDeletedFilesStillLeave) {
  Write(".gitignore", "secret.txt\nbuild/\n");
  Write("keep.txt", "kept");
  auto gone = Write("gone.txt", "deleted later");
  Write("later.txt", "excluded later");
  Write("secret.txt", "never listed");
  Write("build/out.txt", "never listed either");
  auto first = Run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->TotalFiles, 3);
  EXPECT_EQ(SortedNames(*app_), "gone.txt,keep.txt,later.txt");

  std::filesystem::remove(gone);
  std::ofstream(root_ / ".gitignore", std::ios::app) << "later.txt\n";
  auto second = Run();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(SortedNames(*app_), "keep.txt");
  EXPECT_EQ(removed_.size(), 2u);
  EXPECT_EQ(JobColumn(second->JobID, "changed_files"), "2");
  // The user still hears of what the rules left out.
  const std::string warning = QueryText(
      *app_, "SELECT message FROM system_logs WHERE level = 'warning' AND category = 'indexing' ORDER BY rowid DESC");
  EXPECT_NE(warning.find("Skipped 3 path(s)"), std::string::npos) << warning;
  EXPECT_NE(warning.find("later.txt (excluded by .gitignore)"), std::string::npos) << warning;
}

TEST_F(JobTest, FilesBehindABrokenLinkStayWhileDeletedOnesLeave) {
  const auto elsewhere = app_.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "far.txt") << "reached through a link";
  std::filesystem::create_directory_symlink(elsewhere, root_ / "linked");
  Write("near.txt", "near");
  auto gone = Write("gone.txt", "deleted later");
  Write("linked-notes.txt", "a sibling whose name starts like the link");
  ASSERT_TRUE(Run());
  EXPECT_EQ(SortedNames(*app_), "far.txt,gone.txt,linked-notes.txt,near.txt");

  std::filesystem::remove_all(elsewhere);  // the link now leads nowhere
  std::filesystem::remove(gone);
  std::filesystem::remove(root_ / "linked-notes.txt");
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(SortedNames(*app_), "far.txt,near.txt");
  EXPECT_EQ(JobColumn(r->JobID, "changed_files"), "2");
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
