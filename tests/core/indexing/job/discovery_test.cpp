// Candidate discovery of incremental jobs: each changed file is read once,
// and the hash stored is the one of the content that was indexed.
#include <gtest/gtest.h>

#include <fstream>

#include "core/indexing/job/job_fixture.h"
#include "hashing/digest.h"

namespace nuvra::core::indexing::job_testing {
namespace {

TEST_F(JobTest, FileRewrittenAfterDiscoveryIsStoredUnderTheHashOfWhatWasIndexed) {
  auto path = Write("report.txt", "first draft about otters");
  ASSERT_TRUE(Run());
  std::ofstream(path, std::ios::trunc) << "second draft about beavers";  // the change the watcher saw
  // The file changes again after its job found it, before it is read.
  provider_.before_read = [&path](const std::string& id) {
    if (id == path.string()) std::ofstream(path, std::ios::trunc) << "final draft about herons";
  };
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ProcessedFiles, 1);
  EXPECT_EQ(provider_.reads.load(), 1);
  EXPECT_NE(AllText().find("herons"), std::string::npos);
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files"), hashing::MD5("final draft about herons"));
  EXPECT_EQ(QueryText(*app_, "SELECT content_sha256 FROM indexed_files"),
            hashing::SHA256("final draft about herons"));
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM file_versions ORDER BY rowid DESC LIMIT 1"),
            hashing::MD5("final draft about herons"));
}

TEST_F(JobTest, IncrementalRewriteWithTheSameContentIsReadOnceAndSkipped) {
  auto path = Write("same.txt", "nothing new here");
  ASSERT_TRUE(Run());
  const std::string row = QueryText(*app_, "SELECT updated_at || id FROM indexed_files");
  std::ofstream(path, std::ios::trunc) << "nothing new here";
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(provider_.reads.load(), 1);
  EXPECT_EQ(r->ProcessedFiles, 1);
  EXPECT_EQ(JobColumn(r->JobID, "changed_files"), "0");
  EXPECT_EQ(Versions(), 1);
  EXPECT_EQ(QueryText(*app_, "SELECT updated_at || id FROM indexed_files"), row);
}

TEST_F(JobTest, RemoteFilesOfAnIncrementalJobAreDownloadedOnce) {
  // An SSH location served from the local tree: its reads go through the
  // provider like downloads.
  Exec(*app_, "UPDATE storage_locations SET provider = 'ssh', ssh_remote_path = ? WHERE id = 'loc'",
       {root_.string()});
  jobs_->seams().credentials_for = [](const base::Context&, const db::StorageLocation&)
      -> Result<storage::Credentials> { return storage::Credentials{}; };
  const std::string big(2 << 20, 'b');
  auto large = Write("large.txt", big);
  auto small = Write("small.txt", "a few words");
  auto r = Run("incremental", {large.string(), small.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ProcessedFiles, 2);
  EXPECT_EQ(provider_.reads.load(), 2);
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename = 'large.txt'"), hashing::MD5(big));
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename = 'small.txt'"),
            hashing::MD5("a few words"));
  // Unchanged, they are read again (to hash them) but not catalogued again.
  provider_.reads = 0;
  auto again = Run("incremental", {large.string(), small.string()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(provider_.reads.load(), 2);
  EXPECT_EQ(JobColumn(again->JobID, "changed_files"), "0");
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
