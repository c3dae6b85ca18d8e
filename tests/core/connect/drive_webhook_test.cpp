// Google Drive's push notifications: which are accepted, what a "sync" and
// a change do, and the Drive changes read while Google waits for the answer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/connect/connect_fixture.h"
#include "core/connect/drive_webhook.h"
#include "storage/seal.h"

namespace nuvra::core::testing {
namespace {

// Shows success as "ok" or "not ok" from its flag. An HTTP error is shown as status, text and
// name, and any other error by its message, so accepted and refused notifications compare as one
// string.
std::string Outcome(const Result<WebhookOK>& r) {
  if (r) return r->ok ? "ok" : "not ok";
  const apperr::HTTPError* http = r.error().FindHTTP();
  return http ? std::to_string(http->status) + " " + http->Text() + " (" + http->name + ")" : r.error().message();
}

class DriveWebhookTest : public ConnectTest {
 protected:
  // Four google_drive rows share a user and an account and differ in channel, token and page
  // token. L4's stored token is the empty string, unlike L2's NULL.
  void SetUp() override {
    ConnectTest::SetUp();
    // A channel with a token and a page token; one with no stored token; one
    // whose watch never stored a page token.
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, webhook_id, "
         "webhook_channel_token, drive_page_token) VALUES "
         "('L1', 'u1', 'google_drive', 'a@x', 'chan-1', 'tok-1', 'page-7'), "
         "('L2', 'u1', 'google_drive', 'a@x', 'chan-2', NULL, 'page-7'), "
         "('L3', 'u1', 'google_drive', 'a@x', 'chan-3', 'tok-3', NULL), "
         "('L4', 'u1', 'google_drive', 'a@x', 'chan-4', '', 'page-7')");
  }
};

TEST_F(DriveWebhookTest, OnlyAStoredChannelWithItsTokenIsAccepted) {
  DriveWebhook webhook(app_.get());
  std::mutex mu;
  std::vector<std::string> applied;
  // Records each applied row as id@page token followed by the logger's context. A case then shows
  // which row was applied, from which page token, and under which logger.
  webhook.SetApplyChanges([&](const db::StorageLocation& row, const logx::Logger& log) {
    std::lock_guard<std::mutex> lock(mu);
    applied.push_back(row.id + "@" + row.drive_page_token.S + " by " + log.context());
  });
  const std::string unknown = "404 Unknown channel (Not Found)";
  struct Case {
    const char* name;
    std::string id, token, state;
    std::string outcome;
    std::vector<std::string> applied;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> l1 = {"L1@page-7 by GoogleDriveWebhookService"};
  // A sync notification is accepted without applying changes; any other state, or none, applies
  // them. A channel with no page token is accepted but applies nothing. The token must equal the
  // stored one exactly: a NULL or empty stored token accepts no token, not even an empty one.
  // Every mismatch answers as an unknown channel.
  const Case cases[] = {
      {"sync opens the channel", "chan-1", "tok-1", "sync", "ok", none},
      {"change", "chan-1", "tok-1", "change", "ok", l1},
      {"exists", "chan-1", "tok-1", "exists", "ok", l1},
      {"no state", "chan-1", "tok-1", "", "ok", l1},
      {"no page token stored", "chan-3", "tok-3", "change", "ok", none},
      {"missing id", "", "tok-1", "change", "404 Missing channel id (Not Found)", none},
      {"unknown id", "chan-9", "tok-1", "change", unknown, none},
      {"wrong token", "chan-1", "tok-2", "change", unknown, none},
      {"token of another channel", "chan-1", "tok-3", "change", unknown, none},
      {"longer token", "chan-1", "tok-1x", "change", unknown, none},
      {"empty token", "chan-1", "", "change", unknown, none},
      {"empty token against a NULL one", "chan-2", "", "change", unknown, none},
      {"any token against a NULL one", "chan-2", "tok-1", "change", unknown, none},
      {"empty token against an empty one", "chan-4", "", "change", unknown, none},
  };
  for (const Case& c : cases) {
    {
      // Clearing under the lock gives each case an empty record.
      std::lock_guard<std::mutex> lock(mu);
      applied.clear();
    }
    EXPECT_EQ(Outcome(webhook.HandleNotification(app_->ctx, c.id, c.token, c.state)), c.outcome) << c.name;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(applied, c.applied) << c.name;
  }
}

TEST_F(DriveWebhookTest, ADatabaseErrorIsReturned) {
  DriveWebhook webhook(app_.get());
  // With the database closed, the channel lookup fails. That error comes back without an HTTP
  // status rather than as a 404.
  app_->db.Close();
  auto r = webhook.HandleNotification(app_->ctx, "chan-1", "tok-1", "change");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().FindHTTP(), nullptr);
}

}  // namespace
}  // namespace nuvra::core::testing
