// The OneDrive provider against the Graph stand-in: listings, the folder
// picker, delta queries, downloads, deletion, the token endpoint, where the
// bearer token may go, and renewal of a token that runs out.
#include "storage/onedrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "storage/errors.h"
#include "storage/fake_graph.h"
#include "testutil/testutil.h"

namespace nuvra::storage {
namespace {

using testutil::FakeDriveItem;
using testutil::FakeGraph;
using namespace std::chrono_literals;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

class OneDriveTest : public ::testing::Test {
 protected:
  OneDriveTest()
      : graph_env_("NUVRA_GRAPH_URL", fake_.url()), login_env_("NUVRA_MICROSOFT_LOGIN_URL", fake_.url() + "/") {}

  // A provider authenticated with a fresh token of the fake.
  std::unique_ptr<OneDrive> Provider() {
    auto p = std::make_unique<OneDrive>(deps_);
    Credentials c;
    c.AccessToken = fake_.IssueAccessToken();
    c.ExpiresAt = Now() + std::chrono::hours(1);
    EXPECT_TRUE(p->Authenticate(base::Context::Background(), c).has_value());
    return p;
  }

  void File(const std::string& id, const std::string& name, const std::string& parent, std::string content = "x") {
    FakeDriveItem f;
    f.id = id;
    f.name = name;
    f.parent_id = parent;
    f.content = std::move(content);
    f.quick_xor_hash = "qx-" + id;
    fake_.Put(f);
  }

  FakeGraph fake_;
  testutil::ScopedEnv graph_env_;
  testutil::ScopedEnv login_env_;
  Deps deps_ = [] {
    Deps d;
    d.MicrosoftClientID = "client-1";
    d.MicrosoftClientSecret = "secret 1&2";
    d.MicrosoftCallbackURL = "http://127.0.0.1:4000/storage/locations/onedrive/callback";
    return d;
  }();
  base::Context ctx_ = base::Context::Background();
};

std::vector<std::string> IDs(const std::vector<storage::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

TEST_F(OneDriveTest, TreesOfSeveralRootsMergeByIDAtFirstPlaceWithLastData) {
  // root / Parent / {p1, Picked / {a, b, c, Sub / {s1, s2}}}; pages of two.
  fake_.SetPageSize(2);
  fake_.PutFolder("P", "Parent");
  File("p1", "p1.txt", "P");
  fake_.PutFolder("F", "Picked", "P");
  File("a", "a.txt", "F");
  File("b", "b.txt", "F");
  fake_.PutFolder("S", "Sub", "F");
  File("c", "c.txt", "F");
  File("s1", "s1.txt", "S");
  FakeDriveItem sha_only;
  sha_only.id = "s2";
  sha_only.name = "s2.bin";
  sha_only.parent_id = "S";
  sha_only.sha1_hash = "sha1-of-s2";
  fake_.Put(sha_only);
  FakeDriveItem neither;  // neither a file nor a folder: passed over
  neither.id = "n";
  neither.name = "package";
  neither.parent_id = "F";
  neither.file_facet = false;
  fake_.Put(neither);

  auto p = Provider();
  // The picked folder's own address cannot be read the first time: its
  // direct files are listed without a parent address, and get one when the
  // folder is met again under its parent.
  fake_.FailNext("/v1.0/me/drive/items/F", 404, 1);
  auto files = p->ListFiles(ctx_, {"F", "F", "P"}, {});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(IDs(*files), (std::vector<std::string>{"a", "b", "c", "s1", "s2", "p1"}));
  std::map<std::string, storage::File> by_id;
  for (const auto& f : *files) by_id[f.id] = f;
  EXPECT_EQ(by_id["a"].parent_web_url, "https://onedrive.example/items/F");
  EXPECT_EQ(by_id["s1"].parent_web_url, "https://onedrive.example/items/S");
  EXPECT_EQ(by_id["p1"].parent_web_url, "https://onedrive.example/items/P");
  EXPECT_EQ(by_id["a"].md5_checksum, "qx-a");
  EXPECT_EQ(by_id["s2"].md5_checksum, "sha1-of-s2");
  EXPECT_EQ(by_id["a"].parents, std::vector<std::string>{"F"});
  // Children were read through absolute next links, each page once per tree.
  size_t pages = 0;
  for (const auto& r : fake_.requests()) {
    if (r.path == "/v1.0/me/drive/items/F/children") {
      ++pages;
      EXPECT_NE(r.target.find("$select=id,name,file,folder,size,lastModifiedDateTime,parentReference,webUrl"),
                std::string::npos)
          << r.target;
    }
  }
  EXPECT_EQ(pages, 3u * 3u);  // 5 children in pages of 2, in three trees
}

TEST_F(OneDriveTest, WholeDriveWithoutScopesAndRootAddressUnderBothIDs) {
  fake_.PutFolder("D", "Docs");
  File("top", "top.txt", FakeGraph::kRootID);
  File("d1", "d1.txt", "D");
  auto p = Provider();
  auto files = p->ListFiles(ctx_, {}, {});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(IDs(*files), (std::vector<std::string>{"top", "d1"}));
  EXPECT_EQ((*files)[0].parent_web_url, "https://onedrive.example/items/root-id");
  EXPECT_EQ(fake_.CountRequests("/v1.0/me/drive/items/root/children"), 1u);
}

TEST_F(OneDriveTest, AFailedPageFailsTheListing) {
  fake_.PutFolder("F", "Picked");
  auto p = Provider();
  fake_.FailNext("/v1.0/me/drive/items/F/children", 404, 1);
  auto files = p->ListFiles(ctx_, {"F"}, {});
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().message().starts_with("Failed to list OneDrive files: Graph API returned 404: "))
      << files.error().message();
}

TEST_F(OneDriveTest, RateLimitsAndServerErrorsAreRetried) {
  fake_.PutFolder("F", "Picked");
  File("a", "a.txt", "F");
  auto p = Provider();
  fake_.FailNext("/v1.0/me/drive/items/F/children", 429, 1, "1");
  fake_.FailNext("/v1.0/me/drive/items/F/children", 503, 1, "1");
  auto files = p->ListFiles(ctx_, {"F"}, {});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(IDs(*files), std::vector<std::string>{"a"});
  EXPECT_EQ(fake_.CountRequests("/v1.0/me/drive/items/F/children"), 3u);
}

TEST_F(OneDriveTest, FolderPickerSortsByLowerCasedNameAndLeavesFilesOut) {
  fake_.PutFolder("g", "gamma");
  fake_.PutFolder("b", "beta");
  File("f", "aardvark.txt", FakeGraph::kRootID);
  fake_.PutFolder("A", "Alpha");
  fake_.PutFolder("inner", "inner", "b");
  auto p = std::make_unique<OneDrive>(deps_);
  p->SetAccessToken(fake_.IssueAccessToken());
  auto folders = p->ListFolders(ctx_, "");
  ASSERT_TRUE(folders.has_value()) << folders.error().message();
  EXPECT_EQ(*folders, (std::vector<OneDriveFolder>{{"A", "Alpha"}, {"b", "beta"}, {"g", "gamma"}}));
  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1.0/me/drive/items/root/children?$select=id,name,folder&$top=200");

  auto inner = p->ListFolders(ctx_, "b");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (std::vector<OneDriveFolder>{{"inner", "inner"}}));

  auto missing = p->ListFolders(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Failed to list OneDrive folders: Graph API returned 404"));
}

TEST_F(OneDriveTest, MetadataOfAnItemWithoutFileFacetAndWithoutTime) {
  FakeDriveItem item;
  item.id = "pkg";
  item.name = "bundle";
  item.file_facet = false;
  item.modified = "";
  item.creator_name = "Ann";
  fake_.Put(item);
  auto p = Provider();
  const Time before = Now();
  auto m = p->GetFileMetadata(ctx_, "pkg");
  const Time after = Now();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->MimeType, "application/octet-stream");
  EXPECT_GE(m->ModifiedTime, before);
  EXPECT_LE(m->ModifiedTime, after);
  EXPECT_EQ(m->CreatedTime, Time(std::chrono::seconds(1767225600) + std::chrono::milliseconds(500)));
  EXPECT_EQ(m->Owner, "Ann");
  EXPECT_EQ(m->Parents, std::vector<std::string>{"root-id"});
  EXPECT_EQ(fake_.requests().back().target,
            "/v1.0/me/drive/items/pkg?$select=id,name,file,createdDateTime,lastModifiedDateTime,size,parentReference,"
            "createdBy,webUrl");

  // A missing item reads as not found, so a change scan removes it.
  auto gone = p->GetFileMetadata(ctx_, "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("Failed to get OneDrive file metadata: Graph API returned 404: "));
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(OneDriveTest, DeltaLinksAndChanges) {
  fake_.SetPageSize(2);
  File("x", "x.txt", FakeGraph::kRootID);
  File("y", "y.txt", FakeGraph::kRootID);
  File("z", "z.txt", FakeGraph::kRootID);
  auto p = Provider();
  auto watch = p->WatchFolder(ctx_, "");
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  EXPECT_TRUE(watch->WatchID.starts_with("onedrive-"));
  EXPECT_EQ(watch->WatchID.size(), std::string("onedrive-").size() + 36);
  EXPECT_TRUE(watch->SyncToken.starts_with(fake_.url() + "/v1.0/me/drive/root/delta?token=")) << watch->SyncToken;
  EXPECT_GE(fake_.CountRequests("/v1.0/me/drive/root/delta"), 2u);  // several pages

  // A given link is used as it is, without a request.
  const size_t before = fake_.requests().size();
  auto given = p->WatchFolder(ctx_, watch->SyncToken);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->SyncToken, watch->SyncToken);
  EXPECT_NE(given->WatchID, watch->WatchID);
  EXPECT_EQ(fake_.requests().size(), before);

  // x changed; y changed, then deleted; z deleted with its file facet; a
  // folder changed.
  File("x", "x.txt", FakeGraph::kRootID, "new");
  File("y", "y.txt", FakeGraph::kRootID, "new");
  fake_.PutFolder("D", "Docs");
  fake_.Remove("y");
  fake_.Remove("z", true);
  auto changes = p->ListChanges(ctx_, watch->SyncToken);
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_EQ(changes->Changed, std::vector<std::string>{"x"});
  EXPECT_EQ(changes->Removed, (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(changes->NewToken.starts_with(fake_.url() + "/v1.0/me/drive/root/delta?token="));
  EXPECT_NE(changes->NewToken, watch->SyncToken);

  auto none = p->ListChanges(ctx_, changes->NewToken);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Changed.empty());
  EXPECT_TRUE(none->Removed.empty());
  EXPECT_EQ(none->NewToken, changes->NewToken);

  auto empty = p->ListChanges(ctx_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "OneDrive delta query didn't return a deltaLink");
}

TEST_F(OneDriveTest, DownloadFollowsTheRedirectWithoutTheToken) {
  std::string big(3 << 20, 'q');
  big[12345] = 'Z';
  File("a", "a.bin", FakeGraph::kRootID, big);
  auto p = Provider();
  auto content = p->GetFileContent(ctx_, "a", "");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, big);
  const auto graph = fake_.requests();
  ASSERT_TRUE(graph.back().authorization.has_value());
  EXPECT_EQ(graph.back().path, "/v1.0/me/drive/items/a/content");
  const auto downloads = fake_.download_requests();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].authorization.has_value()) << *downloads[0].authorization;

  auto missing = p->GetFileContent(ctx_, "gone", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to download file from OneDrive: Graph API returned 404");
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(OneDriveTest, LinksToAnotherHostAreRefused) {
  fake_.SetPageSize(1);
  fake_.PutFolder("F", "Picked");
  File("a", "a.txt", "F");
  File("b", "b.txt", "F");
  auto p = Provider();
  fake_.SetLinkOrigin(fake_.download_url());
  auto files = p->ListFiles(ctx_, {"F"}, {});
  ASSERT_FALSE(files.has_value());
  EXPECT_NE(files.error().message().find("Refusing to send the OneDrive token to " + fake_.download_url()),
            std::string::npos)
      << files.error().message();
  // A stored delta link naming another host is not fetched either.
  auto changes = p->ListChanges(ctx_, fake_.download_url() + "/v1.0/me/drive/root/delta?token=1");
  ASSERT_FALSE(changes.has_value());
  EXPECT_TRUE(changes.error().message().starts_with("Failed to list OneDrive changes: Refusing to send"));
  EXPECT_TRUE(fake_.download_requests().empty());
}

TEST_F(OneDriveTest, DeleteWithAReadOnlyTokenIsAFailure) {
  File("a", "a.txt", FakeGraph::kRootID);
  auto p = Provider();
  auto refused = p->DeleteFile(ctx_, "a", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Failed to delete OneDrive file: Graph API returned 403: "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("accessDenied"), std::string::npos);
  fake_.SetWritable(true);
  EXPECT_TRUE(p->DeleteFile(ctx_, "a", "").has_value());
  EXPECT_FALSE(p->GetFileMetadata(ctx_, "a").has_value());
}

TEST_F(OneDriveTest, WithoutATokenNothingIsAsked) {
  OneDrive p(deps_);
  const std::string want = "Not authenticated. Call authenticate() first.";
  EXPECT_EQ(p.ListFiles(ctx_, {}, {}).error().message(), want);
  EXPECT_EQ(p.ListFolders(ctx_, "").error().message(), want);
  EXPECT_EQ(p.GetFileContent(ctx_, "a", "").error().message(), want);
  EXPECT_EQ(p.WatchFolder(ctx_, "").error().message(), want);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(OneDriveTest, AnExpiredTokenFailsAuthenticationWithoutRenewal) {
  OneDrive p(deps_);
  Credentials c;
  c.AccessToken = "expired";
  c.RefreshToken = "rt";
  c.ExpiresAt = Now() - std::chrono::hours(1);
  auto st = p.Authenticate(ctx_, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("OneDrive authentication failed: Graph API returned 401: "));
  EXPECT_NE(st.error().message().find("InvalidAuthenticationToken"), std::string::npos);
  EXPECT_EQ(fake_.CountRequests("/common"), 0u);
  // Graph's refusal stays inside the provider's text: it is not an answer
  // of the backend's own (a 401 there would mean the user's session).
  auto m = p.GetFileMetadata(ctx_, "root");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().FindHTTP(), nullptr);
  EXPECT_FALSE(IsNotFound(m.error()));
}

// ---- token endpoint and profile ----

TEST_F(OneDriveTest, RefreshGrantSendsSortedFormWithScope) {
  fake_.AddRefreshToken("rt-1");
  fake_.SetIssuedLifetime(1h, 3599);
  auto tokens = RefreshMicrosoftAccessToken(ctx_, "rt-1", deps_);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_EQ(tokens->expires_in, 3599);
  EXPECT_EQ(tokens->refresh_token, "");
  const auto r = fake_.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/common/oauth2/v2.0/token");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body,
            "client_id=client-1&client_secret=secret+1%262&grant_type=refresh_token&refresh_token=rt-1&"
            "scope=User.Read+Files.Read+offline_access");
}

TEST_F(OneDriveTest, CodeGrantSendsNoScope) {
  fake_.AddAuthorizationCode("code-1");
  auto tokens = MicrosoftExchangeCode(ctx_, "code-1", deps_);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  EXPECT_FALSE(tokens->refresh_token.empty());
  EXPECT_EQ(fake_.requests().back().body,
            "client_id=client-1&client_secret=secret+1%262&code=code-1&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Fstorage%2Flocations%2Fonedrive%2Fcallback");
  auto again = MicrosoftExchangeCode(ctx_, "code-1", deps_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "Microsoft token exchange failed: AADSTS70000: The provided grant is invalid or expired. (invalid_grant)");
  EXPECT_TRUE(IsAuthFailure(again.error()));
}

TEST_F(OneDriveTest, TokenEndpointFailuresInItsOwnWords) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, "{}", "Microsoft token refresh failed: 400"},
      {400, R"({"error":"invalid_grant"})", "Microsoft token refresh failed: invalid_grant"},
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})",
       "Microsoft token refresh failed: AADSTS70008: expired (invalid_grant)"},
      {400, R"({"error_description":"AADSTS1: gone"})", "Microsoft token refresh failed: AADSTS1: gone"},
      {200, R"({"error":"temporarily_unavailable"})", "Microsoft token refresh failed: temporarily_unavailable"},
  };
  for (const Case& c : cases) {
    fake_.ScriptTokenAnswer(c.status, c.body);
    auto tokens = RefreshMicrosoftAccessToken(ctx_, "rt", deps_);
    ASSERT_FALSE(tokens.has_value()) << c.body;
    EXPECT_EQ(tokens.error().message(), c.want);
    EXPECT_EQ(IsAuthFailure(tokens.error()), c.want.find("invalid_grant") != std::string::npos);
  }
  fake_.ScriptTokenAnswer(502, "<html>bad gateway</html>");
  EXPECT_FALSE(RefreshMicrosoftAccessToken(ctx_, "rt", deps_).has_value());
}

TEST_F(OneDriveTest, AccountEmailFallsBackToPrincipalName) {
  const std::string token = fake_.IssueAccessToken();
  auto mail = MicrosoftAccountEmail(ctx_, token);
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(*mail, "person@example.com");
  EXPECT_EQ(fake_.requests().back().target, "/v1.0/me?$select=mail,userPrincipalName");
  fake_.SetProfile("", "upn@example.onmicrosoft.com");
  EXPECT_EQ(MicrosoftAccountEmail(ctx_, token).value_or(""), "upn@example.onmicrosoft.com");
  fake_.SetProfile("", "");
  EXPECT_EQ(MicrosoftAccountEmail(ctx_, token).error().message(), "Couldn't read the OneDrive account's email address");
  EXPECT_EQ(MicrosoftAccountEmail(ctx_, "wrong").error().message(),
            "Couldn't read the OneDrive account's profile (401)");
}

TEST_F(OneDriveTest, PlainHttpToAnotherMachineIsRefused) {
  testutil::ScopedEnv remote("NUVRA_GRAPH_URL", "http://graph.example.com");
  OneDrive p(deps_);
  p.SetAccessToken("t");
  auto folders = p.ListFolders(ctx_, "");
  ASSERT_FALSE(folders.has_value());
  EXPECT_NE(folders.error().message().find("NUVRA_GRAPH_URL"), std::string::npos) << folders.error().message();
}

// ---- renewal ----

struct CountingRenewal {
  FakeGraph* fake;
  std::chrono::seconds expires_in;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> stale = std::make_shared<std::vector<std::string>>();

  TokenRenewal Function() {
    return [*this](const base::Context&, const std::string& stale_token) -> Result<Credentials> {
      ++*calls;
      stale->push_back(stale_token);
      Credentials c;
      c.AccessToken = fake->IssueAccessToken();
      c.ExpiresAt = Now() + expires_in;
      return c;
    };
  }
};

TEST_F(OneDriveTest, ATokenAboutToRunOutIsRenewedBeforeUse) {
  CountingRenewal renewal{&fake_, 3600s};
  OneDrive p(deps_);
  p.SetTokenRenewal(renewal.Function());
  Credentials c;
  c.AccessToken = fake_.IssueAccessToken(30s);
  c.ExpiresAt = Now() + 30s;  // inside the renewal margin
  ASSERT_TRUE(p.Authenticate(ctx_, c).has_value());
  EXPECT_EQ(*renewal.calls, 1);
  EXPECT_EQ(*renewal.stale, std::vector<std::string>{c.AccessToken});
  EXPECT_NE(p.access_token(), c.AccessToken);
  EXPECT_EQ(fake_.requests().back().authorization, "Bearer " + p.access_token());

  // 61 s left: used as it is.
  OneDrive q(deps_);
  q.SetTokenRenewal(renewal.Function());
  c.AccessToken = fake_.IssueAccessToken(61s);
  c.ExpiresAt = Now() + 61s;
  ASSERT_TRUE(q.Authenticate(ctx_, c).has_value());
  EXPECT_EQ(*renewal.calls, 1);
  EXPECT_EQ(q.access_token(), c.AccessToken);
}

TEST_F(OneDriveTest, AMissingTokenIsRenewedWhenItCanBe) {
  CountingRenewal renewal{&fake_, 3600s};
  OneDrive p(deps_);
  p.SetTokenRenewal(renewal.Function());
  Credentials c;
  c.ExpiresAt = Now() + 1h;
  ASSERT_TRUE(p.Authenticate(ctx_, c).has_value());
  EXPECT_EQ(*renewal.stale, std::vector<std::string>{""});

  OneDrive without(deps_);
  auto st = without.Authenticate(ctx_, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "OneDrive authentication failed: Not authenticated. Call authenticate() first.");
}

TEST_F(OneDriveTest, ConcurrentDownloadsRefusedWith401ShareOneRenewal) {
  for (int i = 0; i < 8; ++i) File(fmt::format("f{}", i), "f.txt", FakeGraph::kRootID, fmt::format("content {}", i));
  CountingRenewal renewal{&fake_, 3600s};
  OneDrive p(deps_);
  p.SetTokenRenewal(renewal.Function());
  Credentials c;
  c.AccessToken = fake_.IssueAccessToken(1h);
  c.ExpiresAt = Now() + 1h;
  ASSERT_TRUE(p.Authenticate(ctx_, c).has_value());
  // The token dies long before its stated expiry.
  c.AccessToken = fake_.IssueAccessToken(0ms);
  p.SetAccessToken(c.AccessToken);

  std::vector<std::jthread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto content = p.GetFileContent(ctx_, fmt::format("f{}", i), "");
      got[i] = content ? *content : "error: " + content.error().message();
    });
  }
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], fmt::format("content {}", i));
  EXPECT_EQ(*renewal.calls, 1);
  EXPECT_GE(fake_.unauthorized_answers(), 1);
}

TEST_F(OneDriveTest, AFailedRenewalIsTheError) {
  OneDrive p(deps_);
  p.SetTokenRenewal([](const base::Context&, const std::string&) -> Result<Credentials> {
    return Fail(Error("Microsoft token refresh failed: invalid_grant"));
  });
  p.SetAccessToken(fake_.IssueAccessToken(0ms));
  auto folders = p.ListFolders(ctx_, "");
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().message(), "Failed to list OneDrive folders: Microsoft token refresh failed: invalid_grant");
  EXPECT_TRUE(IsAuthFailure(folders.error()));
  EXPECT_EQ(fake_.CountRequests("/v1.0/me/drive/items/root/children"), 1u);
}

TEST_F(OneDriveTest, ProviderOfKind) {
  auto p = New(kKindOneDrive, deps_);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_NE(dynamic_cast<OneDrive*>(p->get()), nullptr);
}

}  // namespace
}  // namespace nuvra::storage
