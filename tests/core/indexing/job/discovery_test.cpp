// Candidate discovery of incremental jobs: each changed file is read once,
// the hash stored is the one of the content that was indexed, and a remote
// file leaves the catalogue only when its server says it is gone.
#include <gtest/gtest.h>

#include <fstream>

#include "core/indexing/job/job_fixture.h"
#include "hashing/digest.h"
#include "storage/errors.h"

namespace nuvra::core::indexing::job_testing {
namespace {

TEST_F(JobTest, FileRewrittenAfterDiscoveryIsStoredUnderTheHashOfWhatWasIndexed) {
  auto path = Write("report.txt", "first draft about otters");
  ASSERT_TRUE(Run());
  // The file is rewritten straight on disk, so the incremental run below is told about this path
  // and discovers "second draft" content.
  std::ofstream(path, std::ios::trunc) << "second draft about beavers";  // the change the watcher saw
  // The file changes again after its job found it, before it is read.
  provider_.before_read = [&path](const std::string& id) {
    if (id == path.string()) std::ofstream(path, std::ios::trunc) << "final draft about herons";
  };
  // The counter is reset so the check below covers only the incremental run.
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ProcessedFiles, 1);
  // A single read shows the content is not fetched once for hashing and again for indexing.
  EXPECT_EQ(provider_.reads.load(), 1);
  EXPECT_NE(AllText().find("herons"), std::string::npos);
  // The MD5, the SHA-256 and the newest version row all match the "herons" text, so every hash is
  // taken from the bytes that were indexed, not from the earlier discovered state.
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files"), hashing::MD5("final draft about herons"));
  EXPECT_EQ(QueryText(*app_, "SELECT content_sha256 FROM indexed_files"),
            hashing::SHA256("final draft about herons"));
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM file_versions ORDER BY rowid DESC LIMIT 1"),
            hashing::MD5("final draft about herons"));
}

TEST_F(JobTest, IncrementalRewriteWithTheSameContentIsReadOnceAndSkipped) {
  auto path = Write("same.txt", "nothing new here");
  ASSERT_TRUE(Run());
  // Concatenating updated_at and id catches both an update of the row and its replacement under a
  // new id.
  const std::string row = QueryText(*app_, "SELECT updated_at || id FROM indexed_files");
  std::ofstream(path, std::ios::trunc) << "nothing new here";
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  // The file is read once to hash it; ProcessedFiles counts it, but changed_files stays 0, the
  // version count stays 1 and the row stays untouched because the hash matches.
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
  // Empty credentials are enough for the job to open the location.
  jobs_->seams().credentials_for = [](const base::Context&, const db::StorageLocation&)
      -> Result<storage::Credentials> { return storage::Credentials{}; };
  // 2 << 20 is 2 MiB of 'b', so one large and one small file both go through the remote download
  // path; two reads means one per file.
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
  // Unchanged files are still read, giving two reads again, but changed_files stays 0.
  auto again = Run("incremental", {large.string(), small.string()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(provider_.reads.load(), 2);
  EXPECT_EQ(JobColumn(again->JobID, "changed_files"), "0");
}

// Turns the test location into a remote one of the kind, served from the
// local tree through the wrapped provider.
void MakeRemote(core::testing::TestApp& app, IndexJobs& jobs, const std::string& kind,
                const std::filesystem::path& root) {
  // ssh_remote_path is set only for "ssh" and left NULL for any other kind.
  Exec(*app, "UPDATE storage_locations SET provider = ?, ssh_remote_path = ? WHERE id = 'loc'",
       {kind, kind == "ssh" ? db::Value(root.string()) : db::Value()});
  jobs.seams().credentials_for = [](const base::Context&, const db::StorageLocation&)
      -> Result<storage::Credentials> { return storage::Credentials{}; };
}

TEST_F(JobTest, RemoteFileLeavesTheCatalogueOnlyWhenTheServerSaysItIsGone) {
  struct Case {
    std::string name;
    std::optional<Error> error;  // none: the file is deleted on the server
    bool removed;
  };
  // The first five cases remove the file: deleted on disk, not found, 404, 410, and a 404 wrapped
  // in another error. The rest (dropped connection, denied permission, timeout, 503, 429, 403)
  // keep the catalogue row.
  const std::vector<Case> cases = {
      {"deleted", std::nullopt, true},
      {"no-such-file", Error::NotFound("sftp.stat /x: no such file"), true},
      {"status-404", storage::StatusError(404, "File not found"), true},
      {"status-410", storage::StatusError(410, "Gone"), true},
      {"wrapped-404", Error::WithCause("get metadata", storage::StatusError(404, "itemNotFound")), true},
      {"connection-dropped", Error::IO("sftp.stat /x: Socket error: disconnected"), false},
      {"permission-denied", Error::IO("sftp.stat /x: permission denied"), false},
      {"timed-out", storage::TimeoutError("sftp.stat", 15000), false},
      {"server-error", storage::StatusError(503, "Service Unavailable"), false},
      {"rate-limited", storage::StatusError(429, "Too Many Requests"), false},
      {"forbidden", storage::StatusError(403, "Forbidden"), false},
  };
  for (const std::string kind : {"ssh", "onedrive"}) {
    // Both tables are emptied so each kind starts from an empty catalogue.
    Exec(*app_, "DELETE FROM file_versions");
    Exec(*app_, "DELETE FROM indexed_files");
    MakeRemote(app_, *jobs_, kind, root_);
    std::vector<std::string> ids;
    // Every case file is written and indexed first, so the catalogue holds all 11 before any error
    // is injected.
    for (const Case& c : cases) ids.push_back(Write(c.name + ".txt", "words of " + c.name).string());
    auto first = Run("incremental", ids);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(Files(), static_cast<int64_t>(cases.size()));
    {
      std::lock_guard<std::mutex> g(provider_.mu);
      provider_.metadata_errors.clear();
      for (const Case& c : cases) {
        // Metadata errors are keyed by filename; the "deleted" case gets none and its file is
        // removed from disk instead.
        if (c.error) provider_.metadata_errors.emplace(c.name + ".txt", *c.error);
      }
    }
    std::filesystem::remove(root_ / "deleted.txt");
    auto again = Run("incremental", ids);
    ASSERT_TRUE(again) << again.error().message();
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + " " + c.name);
      EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE filename = ?", {c.name + ".txt"}),
                c.removed ? 0 : 1);
    }
    // Errors are cleared so they do not carry over into the next kind's first run; the lock is
    // held to the end of the iteration.
    std::lock_guard<std::mutex> g(provider_.mu);
    provider_.metadata_errors.clear();
  }
}

// On the local location even an I/O error on lookup counts as deletion, unlike the remote cases
// where an I/O error keeps the row.
TEST_F(JobTest, LocalFileThatCannotBeLookedUpIsTakenAsDeleted) {
  auto path = Write("gone.txt", "soon unreadable");
  ASSERT_TRUE(Run());
  {
    std::lock_guard<std::mutex> g(provider_.mu);
    provider_.metadata_errors.emplace("gone.txt", Error::IO("stat: input/output error"));
  }
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Files(), 0);
}

TEST_F(JobTest, RemoteFileOverTheReadLimitIsCataloguedUnread) {
  MakeRemote(app_, *jobs_, "ssh", root_);
  auto path = Write("huge.iso", "stands for five gibibytes");
  {
    std::lock_guard<std::mutex> g(provider_.mu);
    // The provider reports 5 << 30 = 5,368,709,120 bytes although the file on disk holds a short
    // string; the job goes by the reported size.
    provider_.sizes["huge.iso"] = int64_t{5} << 30;
  }
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(QueryInt(*app_, "SELECT file_size FROM indexed_files WHERE filename = 'huge.iso'"), int64_t{5} << 30);
  const std::string hash = QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename = 'huge.iso'");
  // Unread, the file still gets a hash, one marked as a placeholder, and its size from metadata.
  EXPECT_TRUE(storage::IsPlaceholderContentHash(hash)) << hash;

  // Unchanged: the same hash, no new version, still nothing read.
  auto same = Run("incremental", {path.string()});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(JobColumn(same->JobID, "changed_files"), "0");
  EXPECT_EQ(Versions(), 1);

  // Changed (another size): a new version under another hash.
  {
    std::lock_guard<std::mutex> g(provider_.mu);
    // One byte more in the reported size alone is enough to give a different placeholder hash and
    // a second version, still with nothing read.
    provider_.sizes["huge.iso"] = (int64_t{5} << 30) + 1;
  }
  auto changed = Run("incremental", {path.string()});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(Versions(), 2);
  EXPECT_NE(QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename = 'huge.iso'"), hash);
}

TEST_F(JobTest, ChangedDocsDocumentIsCataloguedUnread) {
  // Drive serves a Docs document no bytes: an incremental job catalogues it
  // from its metadata, as a full scan does, and an edit keeps it catalogued.
  MakeRemote(app_, *jobs_, "google_drive", root_);
  auto path = Write("Plan", "stands for a document");
  {
    std::lock_guard<std::mutex> g(provider_.mu);
    // This MIME type makes the job catalogue Plan as "google_doc" without reading its bytes.
    provider_.mime_types["Plan"] = "application/vnd.google-apps.document";
  }
  provider_.reads = 0;
  auto r = Run("incremental", {path.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(QueryText(*app_, "SELECT file_type FROM indexed_files WHERE filename = 'Plan'"), "google_doc");

  // Appending changes the file; the edited run still reads nothing, fails nothing and keeps a
  // single catalogue row.
  std::ofstream(path, std::ios::app) << ", edited";
  auto edited = Run("incremental", {path.string()});
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->FailedFiles, 0);
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(Files(), 1);
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
