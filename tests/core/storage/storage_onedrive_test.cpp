// OneDrive locations over the Graph stand-in: the provider of a location
// renews a token that Graph refuses through the location's row, once for
// every provider of the location that runs into the same refusal.
#include <gtest/gtest.h>

#include <thread>

#include "core/storage/storage_fixture.h"
#include "storage/errors.h"
#include "storage/fake_graph.h"
#include "storage/onedrive.h"

namespace nuvra::core {
namespace {

using testing::Exec;
using testing::QueryText;

class StorageOneDriveTest : public testing::StorageTest {
 protected:
  // A location whose stored token claims an hour but is already dead.
  std::string AddLocationWithDeadToken() {
    fake_.AddRefreshToken("rt-1");
    const std::string dead = fake_.IssueAccessToken(std::chrono::milliseconds(0));
    const std::string id = AddLocation("u1", "onedrive");
    Exec(*app_,
         "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
         "strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 hour') WHERE id = ?",
         {Seal(dead), Seal("rt-1"), id});
    return id;
  }

  std::string StoredAccessToken(const std::string& id) {
    auto plain = storage::DecryptToken(
        QueryText(*app_, "SELECT access_token_encrypted FROM storage_locations WHERE id = ?", {id}));
    return plain ? *plain : "<unreadable>";
  }

  testutil::FakeGraph fake_;
  testutil::ScopedEnv graph_{"NUVRA_GRAPH_URL", fake_.url()};
  testutil::ScopedEnv login_{"NUVRA_MICROSOFT_LOGIN_URL", fake_.url()};
};

TEST_F(StorageOneDriveTest, ARefusedTokenIsRenewedAndWrittenBackOnce) {
  const std::string id = AddLocationWithDeadToken();
  const db::StorageLocation before = Row(id);
  fake_.SetRotateRefreshTokens(true);

  auto provider = service().AuthenticatedProvider(ctx(), before);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  EXPECT_EQ(fake_.refresh_grants(), 1);
  auto* onedrive = dynamic_cast<storage::OneDrive*>(provider->get());
  ASSERT_NE(onedrive, nullptr);
  EXPECT_EQ(StoredAccessToken(id), onedrive->access_token());
  EXPECT_NE(QueryText(*app_, "SELECT refresh_token_encrypted FROM storage_locations WHERE id = ?", {id}),
            before.refresh_token_encrypted.S);

  // A provider made from the old row finds the stored token and renews nothing.
  auto second = service().AuthenticatedProvider(ctx(), before);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(fake_.refresh_grants(), 1);

  // Both providers run into the next refusal: one renewal between them.
  fake_.ExpireAccessTokens();
  std::vector<std::string> answers(2);
  {
    std::jthread a([&] {
      auto r = (*provider)->GetFileMetadata(ctx(), "root");
      answers[0] = r ? r->ID : r.error().message();
    });
    std::jthread b([&] {
      auto r = (*second)->GetFileMetadata(ctx(), "root");
      answers[1] = r ? r->ID : r.error().message();
    });
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"root-id", "root-id"}));
  EXPECT_EQ(fake_.refresh_grants(), 2);
}

TEST_F(StorageOneDriveTest, ARevokedRefreshTokenIsAnAuthenticationFailure) {
  const std::string id = AddLocationWithDeadToken();
  Exec(*app_, "UPDATE storage_locations SET refresh_token_encrypted = ? WHERE id = ?", {Seal("rt-revoked"), id});
  auto provider = service().AuthenticatedProvider(ctx(), Row(id));
  ASSERT_FALSE(provider.has_value());
  EXPECT_TRUE(storage::IsAuthFailure(provider.error())) << provider.error().message();
  EXPECT_NE(provider.error().message().find("Microsoft token refresh failed: AADSTS70000"), std::string::npos)
      << provider.error().message();
}

TEST_F(StorageOneDriveTest, FolderBrowsingThroughTheProvider) {
  fake_.PutFolder("b", "beta");
  fake_.PutFolder("A", "Alpha");
  const std::string id = AddLocationWithDeadToken();
  // The stored expiry is far, so browsing uses the stored (dead) token as
  // it is: the refusal is the answer.
  auto refused = service().ListOneDriveFolders(ctx(), alice_, id, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("InvalidAuthenticationToken"), std::string::npos);
  // An expiry inside the margin renews first.
  Exec(*app_, "UPDATE storage_locations SET token_expires_at = NULL WHERE id = ?", {id});
  auto folders = service().ListOneDriveFolders(ctx(), alice_, id, "");
  ASSERT_TRUE(folders.has_value()) << folders.error().message();
  EXPECT_EQ(*folders, (std::vector<FolderEntry>{{"A", "Alpha"}, {"b", "beta"}}));
  EXPECT_EQ(fake_.refresh_grants(), 1);
}

}  // namespace
}  // namespace nuvra::core
