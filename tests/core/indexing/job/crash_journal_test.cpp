#include "core/indexing/job/crash_journal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/indexing/job/job_fixture.h"
#include "testutil/testutil.h"

namespace nuvra::core::indexing {
namespace {

TEST(CrashJournal, OneInterruptionIsForgivenTwoQuarantine) {
  testutil::TempDir dir;
  const auto j = dir.path() / "journal";
  { CrashJournal(j).Begin("loc", "/a", 10, 1000); }  // the worker ends here
  {
    CrashJournal second(j);
    EXPECT_FALSE(second.Quarantined("loc", "/a", 10, 1000));
    second.Begin("loc", "/a", 10, 1000);  // and ends again
  }
  CrashJournal third(j);
  EXPECT_TRUE(third.Quarantined("loc", "/a", 10, 1000));
  EXPECT_FALSE(third.Quarantined("loc", "/a", 11, 1000));  // changed size
  EXPECT_FALSE(third.Quarantined("loc", "/a", 10, 2000));  // changed time
  EXPECT_FALSE(third.Quarantined("other", "/a", 10, 1000));
  // The quarantine outlives a finished attempt at the same file...
  third.End("loc", "/a");
  EXPECT_TRUE(CrashJournal(j).Quarantined("loc", "/a", 10, 1000));
}

TEST(CrashJournal, FinishedFilesLeaveNothingAndAChangedFileStartsOver) {
  testutil::TempDir dir;
  const auto j = dir.path() / "journal";
  {
    CrashJournal journal(j);
    journal.Begin("loc", "/b", 5, 5);
    journal.End("loc", "/b");
  }
  EXPECT_TRUE(std::filesystem::is_empty(j));
  { CrashJournal(j).Begin("loc", "/c", 1, 1); }
  { CrashJournal(j).Begin("loc", "/c", 1, 1); }
  {
    CrashJournal journal(j);
    ASSERT_TRUE(journal.Quarantined("loc", "/c", 1, 1));
    journal.Begin("loc", "/c", 2, 2);  // the file changed: a fresh attempt
    journal.End("loc", "/c");
  }
  EXPECT_TRUE(std::filesystem::is_empty(j));
}

TEST(CrashJournal, TornEntriesAreDropped) {
  testutil::TempDir dir;
  dir.Write("journal/junk", "only one line");
  CrashJournal journal(dir.path() / "journal");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "journal"));
}

// A file whose processing throws fails alone each time; the worker did not
// die, so its journal entry is closed and it is never quarantined.
class ThrowingPreviewTest : public job_testing::JobTest {
 protected:
  // A new job runner over the same journal, as after a worker restart.
  void Restart() {
    jobs_.reset();
    jobs_ = MakeJobs();
    auto& preview = jobs_->seams().preview;
    preview = [inner = preview](const base::Context& ctx, std::string_view type, const std::string& hash,
                                std::string_view content) {
      if (content.find("renderer chokes") != std::string_view::npos) throw std::runtime_error("renderer crashed");
      return inner(ctx, type, hash, content);
    };
  }
};

TEST_F(ThrowingPreviewTest, FileThrowingInItsPreviewIsNeverQuarantined) {
  Write("crasher.txt", "the preview renderer chokes on this");
  Write("fine.txt", "ordinary");
  for (int start = 0; start < 4; ++start) {  // the first start and three restarts
    SCOPED_TRACE(start);
    Restart();
    auto r = Run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->FailedFiles, 1);
    const std::string log = job_testing::QueryText(*app_, "SELECT json(error_log) FROM indexing_jobs WHERE id = ?",
                                                   {r->JobID});
    EXPECT_NE(log.find("{\"filename\":\"crasher.txt\",\"message\":\"renderer crashed\"}"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
  }
  EXPECT_EQ(job_testing::QueryText(*app_, "SELECT group_concat(filename) FROM indexed_files"), "fine.txt");
  EXPECT_TRUE(std::filesystem::is_empty(JournalDirFor(app_->db.Path())));
}

}  // namespace
}  // namespace nuvra::core::indexing
