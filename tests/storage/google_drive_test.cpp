#include "storage/google_drive.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "hashing/digest.h"
#include "jsonobj/parse.h"
#include "storage/drive_fixture.h"
#include "storage/errors.h"

namespace nuvra::storage {
namespace {

using testutil::FakeDriveFile;
using namespace std::chrono_literals;

constexpr std::string_view kPickFieldsQuery =
    "fields=id%2C+name%2C+mimeType%2C+size%2C+modifiedTime%2C+md5Checksum%2C+parents%2C+trashed";

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(DriveTest, PicksAreListedInOrderAndSkippedQuietlyOrWithOneWarning) {
  fake_.PutFile({.id = "file-1", .name = "notes.txt", .content = "hello drive", .parents = {"folder-a"}});
  fake_.PutFile({.id = "folder-1", .name = "Folder", .mime_type = testutil::kFakeDriveFolderMime});
  fake_.PutFile({.id = "sheet-1", .name = "Budget", .mime_type = testutil::kFakeDriveSheetMime});
  fake_.PutFile({.id = "trashed-1", .name = "old.txt", .content = "old", .trashed = true});
  fake_.PutFile({.id = "doc/1 x", .name = "Plan", .mime_type = testutil::kFakeDriveDocMime, .content = "plan"});
  auto drive = Authenticated(LiveCredentials());

  ::testing::internal::CaptureStderr();
  auto files = drive->ListFiles(ctx_, {"file-1", "deleted-1", "folder-1", "sheet-1", "trashed-1", "doc/1 x"}, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  const File& f = (*files)[0];
  EXPECT_EQ(f.id, "file-1");
  EXPECT_EQ(f.name, "notes.txt");
  EXPECT_EQ(f.mime_type, "text/plain");
  EXPECT_EQ(f.size, 11);
  EXPECT_EQ(f.md5_checksum, hashing::MD5("hello drive"));
  EXPECT_EQ(f.modified_time, Time(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h + 8min + 9s + 123ms));
  EXPECT_EQ(f.parents, std::vector<std::string>{"folder-a"});
  EXPECT_EQ((*files)[1].id, "doc/1 x");
  EXPECT_EQ((*files)[1].md5_checksum, "");
  EXPECT_EQ((*files)[1].size, 0);

  EXPECT_EQ(CountLines(log, "WARN"), 1) << log;
  EXPECT_NE(log.find("Skipping picked file deleted-1: no longer accessible (File not found: deleted-1.)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Found 2 of 6 picked file(s)"), std::string::npos) << log;

  // A JSON 404 is not retried; every file request names every drive and the
  // escaped field list; the id is one escaped path segment.
  EXPECT_EQ(fake_.Requests("/files/deleted-1").size(), 1u);
  auto reads = fake_.Requests("/files/");
  ASSERT_EQ(reads.size(), 6u);
  for (const auto& r : reads) {
    EXPECT_EQ(r.raw_query, std::string(kPickFieldsQuery) + "&supportsAllDrives=true") << r.path;
  }
  EXPECT_EQ(reads.back().path, "/drive/v3/files/doc%2F1%20x");
}

TEST_F(DriveTest, UnreadablePicksGiveAnEmptyListing) {
  fake_.PutFile({.id = "a", .name = "a.txt"});
  auto drive = Authenticated(LiveCredentials());
  fake_.FailNext("/files/a", 403, -1);
  std::vector<std::string> unseen;
  ListOptions options;
  options.OnSkip = [&](const std::string& id, const std::string&, SkipKind kind) {
    if (kind == SkipKind::kUnseen) unseen.push_back(id);
  };
  ::testing::internal::CaptureStderr();
  auto files = drive->ListFiles(ctx_, {"a", "b"}, options);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(fake_.Requests("/files/").size(), 2u);  // neither a 403 nor a 404 is retried
  // The refused pick may still be there; the one Drive does not know is gone.
  EXPECT_EQ(unseen, std::vector<std::string>{"a"});
}

TEST_F(DriveTest, NotAuthenticated) {
  GoogleDrive drive(deps_);
  auto files = drive.ListFiles(ctx_, {"x"}, {});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "Not authenticated. Call authenticate() first.");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DriveTest, ContentIsRetriedOnServerErrorsButNotOnNotFound) {
  fake_.PutFile({.id = "file-1", .name = "a.bin", .mime_type = "application/octet-stream", .content = "bytes"});
  auto drive = Authenticated(LiveCredentials());

  fake_.FailNext("/files/file-1", 502, 1, /*html=*/true);
  auto content = drive->GetFileContent(ctx_, "file-1", "");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "bytes");
  auto reads = fake_.Requests("/files/file-1");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].raw_query, "alt=media&supportsAllDrives=true");

  auto missing = drive->GetFileContent(ctx_, "missing-1", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to download file from Google Drive: File not found: missing-1.");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(fake_.Requests("/files/missing-1").size(), 1u);
}

TEST_F(DriveTest, AnHTMLErrorPageGivesTheStatusTextAfterTheRetries) {
  fake_.PutFile({.id = "file-1", .name = "a.txt", .content = "x"});
  auto drive = Authenticated(LiveCredentials());
  fake_.FailNext("/files/file-1", 503, -1, /*html=*/true);
  auto meta = drive->GetFileMetadata(ctx_, "file-1");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message(), "Failed to get Google Drive file metadata: Request failed with status code 503");
  EXPECT_FALSE(IsNotFound(meta.error()));
  EXPECT_EQ(fake_.Requests("/files/file-1").size(), 4u);
}

TEST_F(DriveTest, ADocsDocumentIsReadAsItsText) {
  fake_.PutFile({.id = "doc-1", .name = "Plan", .mime_type = testutil::kFakeDriveDocMime, .content = "The plan."});
  auto drive = Authenticated(LiveCredentials());
  auto content = drive->GetFileContent(ctx_, "doc-1", "");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "The plan.");
  auto reads = fake_.Requests("/files/doc-1");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].query["alt"], "media");
  EXPECT_EQ(reads[1].path, "/drive/v3/files/doc-1/export");
  EXPECT_EQ(reads[1].query["mimeType"], "text/plain");
}

TEST_F(DriveTest, MetadataCarriesTheOwnersAddress) {
  fake_.PutFile({.id = "file-1",
                 .name = "a.txt",
                 .content = "12345",
                 .modified_time = "2024-05-06T07:08:09Z",
                 .created_time = "2023-11-14T22:13:20.5Z",
                 .parents = {"p1", "p2"},
                 .owner_email = "alice@example.com"});
  auto drive = Authenticated(LiveCredentials());
  auto meta = drive->GetFileMetadata(ctx_, "file-1");
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->ID, "file-1");
  EXPECT_EQ(meta->Name, "a.txt");
  EXPECT_EQ(meta->MimeType, "text/plain");
  EXPECT_EQ(meta->Size, 5);
  EXPECT_EQ(meta->Owner, "alice@example.com");
  EXPECT_EQ(meta->CreatedTime, Time(std::chrono::seconds(1700000000)) + 500ms);
  EXPECT_EQ(meta->Parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(fake_.Requests("/files/file-1").back().raw_query,
            "fields=id%2C+name%2C+mimeType%2C+createdTime%2C+modifiedTime%2C+owners%2C+size%2C+parents"
            "&supportsAllDrives=true");
}

TEST_F(DriveTest, DeleteMovesToTheTrash) {
  fake_.PutFile({.id = "file-1", .name = "a.txt"});
  auto drive = Authenticated(LiveCredentials());
  auto st = drive->DeleteFile(ctx_, "file-1", "");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(fake_.GetFile("file-1")->trashed);
  auto patch = fake_.Requests("/files/file-1").back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.raw_query, "supportsAllDrives=true");
  EXPECT_EQ(patch.body, R"({"trashed":true})");
  EXPECT_EQ(patch.content_type, "application/json");

  auto gone = drive->DeleteFile(ctx_, "nothing", "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Failed to delete Google Drive file: File not found: nothing.");
}

TEST_F(DriveTest, WatchOpensAChannelFromTheStartToken) {
  auto drive = Authenticated(LiveCredentials());
  const std::string start = fake_.StartPageToken();
  auto handle = drive->WatchChanges(ctx_, "https://hooks.example.com/drive?x=1", "");
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_TRUE(std::regex_match(handle->WatchID,
                               std::regex("tovk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << handle->WatchID;
  EXPECT_TRUE(std::regex_match(handle->ChannelToken, std::regex("[0-9a-f]{48}"))) << handle->ChannelToken;
  EXPECT_EQ(handle->SyncToken, start);
  EXPECT_FALSE(handle->ResourceID.empty());
  // 1700000000000 ms is 2023-11-14T22:13:20Z.
  EXPECT_EQ(handle->Expiration, Time(std::chrono::seconds(1700000000)));

  auto watch = fake_.Requests("/changes/watch");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0].raw_query,
            "pageToken=" + start + "&supportsAllDrives=true&includeItemsFromAllDrives=true");
  EXPECT_EQ(watch[0].body, R"({"address":"https://hooks.example.com/drive?x=1","id":")" + handle->WatchID +
                               R"(","token":")" + handle->ChannelToken + R"(","type":"web_hook"})");
  EXPECT_EQ(fake_.Requests("/changes/startPageToken").at(0).raw_query, "supportsAllDrives=true");

  // A token given is used as it is; an unparsable expiration is the epoch.
  fake_.SetWatchExpiration("soon");
  auto again = drive->WatchChanges(ctx_, "https://hooks.example.com/drive", "a b");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->SyncToken, "a b");
  EXPECT_EQ(again->Expiration, Time{});
  EXPECT_EQ(fake_.Requests("/changes/watch").back().query["pageToken"], "a b");
  EXPECT_EQ(fake_.Requests("/changes/startPageToken").size(), 1u);

  auto stop = drive->StopWatch(ctx_, handle->WatchID, handle->ResourceID);
  EXPECT_TRUE(stop.has_value()) << stop.error().message();
  EXPECT_EQ(fake_.Requests("/channels/stop").back().body,
            R"({"id":")" + handle->WatchID + R"(","resourceId":")" + handle->ResourceID + R"("})");
}

TEST_F(DriveTest, StopWithoutAResourceIDSendsTheChannelID) {
  auto drive = Authenticated(LiveCredentials());
  ::testing::internal::CaptureStderr();
  auto stop = drive->StopWatch(ctx_, "tovk-chan", "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "Failed to stop Google Drive watch: Channel 'tovk-chan' not found for project '1'");
  EXPECT_NE(log.find("Stopping watch tovk-chan with no resourceId"), std::string::npos) << log;
  EXPECT_EQ(fake_.Requests("/channels/stop").back().body, R"({"id":"tovk-chan","resourceId":"tovk-chan"})");
}

TEST_F(DriveTest, ChangesAcrossPages) {
  auto drive = Authenticated(LiveCredentials());
  const std::string from = fake_.StartPageToken();
  fake_.PutFile({.id = "a", .name = "a.txt"});
  fake_.PutFile({.id = "b", .name = "b.txt"});
  fake_.PutFile({.id = "a", .name = "a.txt", .content = "edited"});
  fake_.TrashFile("a");
  fake_.PutFile({.id = "c", .name = "c.txt"});
  fake_.DeleteFile("c");
  fake_.PutFile({.id = "d", .name = "d.txt"});
  fake_.SetChangesPageSize(2);  // a's change and its trashing fall on two pages

  auto changes = drive->ListChanges(ctx_, from);
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_EQ(changes->Changed, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(changes->Removed, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(changes->NewToken, fake_.StartPageToken());

  auto pages = fake_.Requests("/changes");
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].raw_query,
            "fields=nextPageToken%2C+newStartPageToken%2C+changes%28fileId%2C+removed%2C+file%28trashed%29%29"
            "&includeItemsFromAllDrives=true&pageToken=" +
                from + "&supportsAllDrives=true");

  auto empty = drive->ListChanges(ctx_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Drive changes.list didn't return a newStartPageToken");

  fake_.FailNext("/changes", 400, 1);
  auto bad = drive->ListChanges(ctx_, "1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to list Google Drive changes: Scripted failure 400");
}

TEST_F(DriveTest, AuthenticationChecksTheAccount) {
  auto drive = Authenticated(LiveCredentials());
  auto about = fake_.Requests("/about");
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].raw_query, "fields=user");
  EXPECT_TRUE(about[0].authorization.starts_with("Bearer ya29.")) << about[0].authorization;

  // A token the service refuses, without a refresh token to renew it.
  GoogleDrive other(deps_);
  auto st = other.Authenticate(ctx_, Credentials{"not-a-token", "", Now() + std::chrono::hours(1), {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("Google Drive authentication failed: Request had invalid "
                                               "authentication credentials."))
      << st.error().message();
  EXPECT_FALSE(IsAuthFailure(st.error()));
}

TEST_F(DriveTest, AnAddressSettingWithPlainHTTPToAnotherMachineIsRefused) {
  testutil::ScopedEnv remote("NUVRA_GOOGLE_API_URL", "http://drive.example.com:8080");
  GoogleDrive drive(deps_);
  auto st = drive.Authenticate(ctx_, LiveCredentials());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("NUVRA_GOOGLE_API_URL"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fake_.Requests("/about").empty());
}

TEST_F(DriveTest, ACancelledContextEndsAStalledDownload) {
  fake_.PutFile({.id = "file-1", .name = "a.txt", .content = "x"});
  auto drive = Authenticated(LiveCredentials());
  fake_.SetStall("/files/file-1", true);
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // Cancel once the request is held at the fake (or after a generous bound).
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fake_.Requests("/files/file-1").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ctx.Cancel();
  });
  auto content = drive->GetFileContent(ctx, "file-1", "");
  canceller.join();
  fake_.SetStall("/files/file-1", false);
  ASSERT_FALSE(content.has_value());
  EXPECT_TRUE(content.error().Is(ErrorCode::kCanceled)) << content.error().message();
}

TEST(DriveFileTest, ToFileReadsSizesAndTimesLeniently) {
  struct Case {
    const char* json;
    int64_t size;
    Time modified;
  };
  const std::vector<Case> cases = {
      {R"({"size":"42","modifiedTime":"2023-11-14T22:13:20Z"})", 42, Time(std::chrono::seconds(1700000000))},
      {R"({"size":"4x2","modifiedTime":"yesterday"})", 0, Time{}},
      {R"({"size":42})", 0, Time{}},
      {R"({"size":"99999999999999999999"})", 0, Time{}},
      {R"({})", 0, Time{}},
  };
  for (const auto& c : cases) {
    File f = ToFile(*jsonobj::ParseValue(c.json));
    EXPECT_EQ(f.size, c.size) << c.json;
    EXPECT_EQ(f.modified_time, c.modified) << c.json;
    EXPECT_TRUE(f.web_url.empty());
    EXPECT_FALSE(f.cloud_placeholder);
  }
}

}  // namespace
}  // namespace nuvra::storage
