// The team client against the fake team cloud: the file entries, the
// batches of a publish, the cloud exchange's failures and retries, the
// organisation pass-through and search, and the auto-publisher. The client
// runs in a container on a fresh database; every cloud address is the
// fake's on 127.0.0.1 (or a closed loopback port). Waits are for events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apperr/http_error.h"
#include "core/team/fake_team_cloud.h"
#include "core/team/shard_files.h"
#include "core/team/team.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using testing::Exec;
using testutil::FakeTeamCloud;
using testutil::TeamCloudAnswer;
using namespace std::chrono_literals;

constexpr const char* kToken = "token-a";

int Status(const Error& e) {
  auto http = apperr::As(e);
  return http ? http->status : 0;
}
std::string Message(const Error& e) {
  auto http = apperr::As(e);
  return http ? http->Text() : e.message();
}

class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
    user_.id = "u1";
    location_ = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
         "VALUES (?, 'u1', 'local', ?, 'active')",
         {location_, root_.path().string()});
  }

  Team& team() { return *app_->team; }
  TokenContext Ctx(std::string token = kToken) { return WithToken(app_->ctx, std::move(token)); }

  // A file on disk below the root and its catalogue row.
  std::string AddFile(const std::string& relative, const std::string& filename = "") {
    const std::string path = root_.Write(relative, "x").string();
    const std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash) "
         "VALUES (?, ?, ?, ?, 'text', 'h')",
         {id, location_, path, filename.empty() ? std::filesystem::path(path).filename().string() : filename});
    return id;
  }

  void Share(const std::string& folder) {
    auto stored = team().SetShares(Ctx(), user_, {TeamShare{"s1", location_, (root_.path() / folder).string(), "", ""}});
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    team().WaitForTasks();  // the publish that the change starts
  }

  // The shards requests received, in order.
  std::vector<jsonobj::Value> Shards() {
    std::vector<jsonobj::Value> out;
    for (const auto& r : cloud_.requests()) {
      if (r.path.starts_with("/orgs/me/shards/")) out.push_back(*jsonobj::ParseValue(r.body));
    }
    return out;
  }

  testutil::TempDir root_;
  FakeTeamCloud cloud_{{kToken}};
  testutil::ScopedEnv url_{"TALVORU_CLOUD_URL", cloud_.url()};
  testutil::ScopedEnv old_url_{"TOVK_CLOUD_URL", std::nullopt};
  testing::TestApp app_;
  auth::AuthenticatedUser user_;
  std::string location_;
};

TEST(ShardFileTest, Entries) {
  auto row = [](std::string sha, std::string hash, db::Value part, std::optional<int64_t> size, std::string time) {
    team::ShardFileRow r;
    r.id = "f1";
    r.filename = "a.step";
    r.file_type = "cad";
    r.content_sha256 = std::move(sha);
    r.content_hash = std::move(hash);
    r.part_number = std::move(part);
    r.revision = db::Value();
    r.file_size = size;
    r.modified_at = std::move(time);
    return r;
  };
  struct Case {
    const char* name;
    team::ShardFileRow row;
    const char* json;
  } cases[] = {
      {"sha-256 wins", row("abc", "md5", db::Value(), 5, "2024-03-05 14:07:09.042"),
       R"({"key":"f1","shareId":"s","filename":"a.step","folder":"x/y","fileType":"cad","size":5,)"
       R"("modifiedAt":"2024-03-05T14:07:09Z","contentHash":"sha256:abc"})"},
      {"plain hash", row("", "md5", db::Value("P-7"), 5, ""),
       R"({"key":"f1","shareId":"s","filename":"a.step","folder":"x/y","fileType":"cad","size":5,)"
       R"("partNumber":"P-7","contentHash":"md5"})"},
      {"large-file fingerprint", row("", "fp:123", db::Value(int64_t{42}), std::nullopt, ""),
       R"({"key":"f1","shareId":"s","filename":"a.step","folder":"x/y","fileType":"cad","partNumber":"42"})"},
      {"unknown time", row("", "", db::Value(1.5), 0, "not a time"),
       R"({"key":"f1","shareId":"s","filename":"a.step","folder":"x/y","fileType":"cad","size":0,"partNumber":"1.5"})"},
  };
  for (const Case& c : cases) {
    jsonobj::Writer w;
    team::MakeShardFile(c.row, "s", "x/y").WriteJSON(w);
    EXPECT_EQ(w.Take(), c.json) << c.name;
  }
}

TEST(ShardFileTest, BatchesKeepOversizedFilesAloneAndNeverVanish) {
  EXPECT_EQ(team::Batches({}), std::vector<std::vector<std::string>>{{}});
  const std::string big(team::kBatchBytes, 'b');
  const auto batches = team::Batches({"a", big, "c"});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], std::vector<std::string>{big});
}

TEST(ShardFileTest, RetryAfter) {
  const std::pair<std::optional<std::string_view>, int> cases[] = {
      {std::nullopt, 1}, {"0", 1}, {"-5", 1}, {" 7", 7}, {"120", 60}, {"0x10", 16}, {"soon", 1}, {"3s", 3},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(RetryAfterSeconds(header), want) << header.value_or("absent");
}

TEST_F(TeamTest, NoSharesPublishesAnEmptyCatalogue) {
  auto r = team().Publish(app_->ctx, user_, kToken);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->shares, 0);
  EXPECT_EQ(r->files, 0);
  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto shares = *jsonobj::ParseValue(requests[0].body);
  EXPECT_EQ(requests[0].body,
            R"({"deviceName":)" + jsonobj::QuoteString(shares.Find("deviceName")->string_value()) + R"(,"shares":[]})");
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path.size(), std::string("/orgs/me/shares/").size() + 32) << requests[0].path;
  const auto shard = *jsonobj::ParseValue(requests[1].body);
  EXPECT_TRUE(shard.Find("files")->is_null());
  EXPECT_TRUE(shard.Find("done")->bool_value());
  EXPECT_EQ(requests[1].content_type.value_or(""), "application/json");
  EXPECT_EQ(requests[1].authorization, std::string("Bearer ") + kToken);
}

TEST_F(TeamTest, FiveHundredAndOneFilesTravelInTwoBatchesOfOneGeneration) {
  for (int i = 0; i < 501; ++i) AddFile("shared/f" + std::to_string(i) + ".txt");
  Share("shared");
  const auto shards = Shards();
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0].Find("files")->items().size(), 500u);
  EXPECT_EQ(shards[1].Find("files")->items().size(), 1u);
  EXPECT_FALSE(shards[0].Find("done")->bool_value());
  EXPECT_TRUE(shards[1].Find("done")->bool_value());
  EXPECT_EQ(shards[0].Find("generation")->number_text(), shards[1].Find("generation")->number_text());
  EXPECT_EQ(cloud_.catalogue(cloud_.devices().at(0)).size(), 501u);
}

TEST_F(TeamTest, FilesGoneSinceIndexingStayHome) {
  AddFile("shared/kept.txt");
  AddFile("shared/gone.txt");
  std::filesystem::remove(root_.path() / "shared/gone.txt");
  Share("shared");
  const auto catalogue = cloud_.catalogue(cloud_.devices().at(0));
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0].Find("filename")->string_value(), "kept.txt");
}

TEST_F(TeamTest, BatchesSplitAtTheByteLimit) {
  // Long names (the catalogue's, not the disk's) make each entry about 1 KiB.
  for (int i = 0; i < 200; ++i) AddFile("shared/f" + std::to_string(i), std::string(1000, 'n') + std::to_string(i));
  Share("shared");
  const auto shards = Shards();
  ASSERT_GT(shards.size(), 1u);
  size_t total = 0;
  std::vector<size_t> sizes;
  for (const auto& shard : shards) {
    size_t bytes = 0;
    for (const auto& f : shard.Find("files")->items()) bytes += jsonobj::ToJSON(f).size() + 1;
    sizes.push_back(bytes);
    total += shard.Find("files")->items().size();
    EXPECT_LE(bytes, team::kBatchBytes);
  }
  EXPECT_EQ(total, 200u);
  // Each batch but the last was closed only because the next file did not fit.
  for (size_t i = 0; i + 1 < shards.size(); ++i) {
    const size_t next = jsonobj::ToJSON(shards[i + 1].Find("files")->items().front()).size() + 1;
    EXPECT_GT(sizes[i] + next, team::kBatchBytes) << i;
  }
}

TEST_F(TeamTest, CloudRequestsFailBeforeSendingWhenTheyMust) {
  struct Case {
    const char* name;
    std::string token, method, path;
    int status;
    std::string message;
  } cases[] = {
      {"no token", "", "GET", "/orgs", 401, "Sign in to use team features."},
      {"HEAD", kToken, "HEAD", "/orgs", 400, "Unsupported method."},
      {"climbing path", kToken, "GET", "/orgs/../x", 400, "Only organisation requests can be sent."},
      {"prefix only", kToken, "GET", "/orgsX", 400, "Only organisation requests can be sent."},
      {"encoded dots", kToken, "GET", "/orgs/%2e%2e/x", 400, "Only organisation requests can be sent."},
      {"upper-case encoded dots", kToken, "GET", "/orgs/a/%2E%2e", 400, "Only organisation requests can be sent."},
      {"other root", kToken, "GET", "/users", 400, "Only organisation requests can be sent."},
  };
  for (const Case& c : cases) {
    auto r = team().CloudCall(Ctx(c.token), c.method, c.path, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(Status(r.error()), c.status) << c.name;
    EXPECT_EQ(Message(r.error()), c.message) << c.name;
  }
  auto publish = team().Publish(app_->ctx, user_, "");
  ASSERT_FALSE(publish.has_value());
  EXPECT_EQ(Status(publish.error()), 401);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(TeamTest, PlainHTTPOffThisComputerNeverCarriesTheToken) {
  testutil::ScopedEnv remote("TALVORU_CLOUD_URL", "http://192.0.2.10:5050");
  testutil::StderrCapture log;
  auto r = team().CloudCall(Ctx(), "GET", "/orgs", std::nullopt);
  const std::string logged = log.Take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Status(r.error()), 503);
  EXPECT_EQ(Message(r.error()), "Couldn't reach Talvoru. Check your connection and try again.");
  EXPECT_NE(logged.find("TALVORU_CLOUD_URL"), std::string::npos) << logged;
}

TEST_F(TeamTest, OrganisationRequestsPassThrough) {
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    std::string sent_method, sent_body;
  } cases[] = {
      {"patch with a body", "patch", "/orgs/me/members/7", R"({"role":"admin"})", "PATCH", R"({"role":"admin"})"},
      {"the root alone", "GET", "/orgs", std::nullopt, "GET", ""},
      {"a null body sends none", "Delete", "/orgs/me/invites/3?force=1", "null", "DELETE", ""},
  };
  for (const Case& c : cases) {
    const size_t before = cloud_.requests().size();
    auto r = team().CloudCall(Ctx(), c.method, c.path, c.body);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, cloud_.last_answer()) << c.name;
    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().method, c.sent_method) << c.name;
    EXPECT_EQ(requests.back().target, c.path) << c.name;
    EXPECT_EQ(requests.back().body, c.sent_body) << c.name;
    EXPECT_EQ(requests.back().content_type.has_value(), !c.sent_body.empty()) << c.name;
  }
}

TEST_F(TeamTest, PeerAnswers) {
  struct Case {
    const char* name;
    std::vector<std::pair<TeamCloudAnswer, int>> queued;
    size_t requests;
    int status;  // 0: success
    std::string message;
  } cases[] = {
      {"three 429s then success", {{TeamCloudAnswer::TooManyRequests("0"), 3}}, 4, 0, ""},
      {"four 429s", {{TeamCloudAnswer::TooManyRequests("0"), 4}}, 4, 429, "Slow down"},
      {"403 with a list message", {{TeamCloudAnswer::ListMessage(403), 1}}, 1, 403, "Talvoru answered 403."},
      {"invalid JSON", {{TeamCloudAnswer::InvalidJSON(), 1}}, 1, -1, ""},
      {"over 8 MiB", {{TeamCloudAnswer::Oversized(), 1}}, 1, -1, ""},
  };
  for (auto& c : cases) {
    const size_t before = cloud_.requests().size();
    for (auto& [answer, times] : c.queued) cloud_.AnswerNext(answer, times);
    auto r = team().CloudCall(Ctx(), "GET", "/orgs/me", std::nullopt);
    EXPECT_EQ(cloud_.requests().size() - before, c.requests) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.status > 0) {
      EXPECT_EQ(Status(r.error()), c.status) << c.name;
      EXPECT_EQ(Message(r.error()), c.message) << c.name;
    } else {
      EXPECT_FALSE(apperr::As(r.error())) << c.name << ": a decoding error, not a peer answer";
    }
  }
}

TEST_F(TeamTest, AClosedPortIsUnreachable) {
  int port = 0;
  {
    FakeTeamCloud gone({kToken});
    port = gone.port();
  }
  testutil::ScopedEnv closed("TALVORU_CLOUD_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  auto r = team().Search(Ctx(), "x", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Status(r.error()), 503);
  EXPECT_EQ(Message(r.error()), "Couldn't reach Talvoru. Check your connection and try again.");
}

TEST_F(TeamTest, SearchSendsFileTypeThenTheWholeQuery) {
  AddFile("shared/a&b=c report.txt");
  AddFile("shared/other.txt");
  Share("shared");
  auto r = team().Search(Ctx(), "a&b=c rep", "text");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, cloud_.last_answer());
  const auto sent = cloud_.requests().back();
  EXPECT_EQ(sent.path, "/orgs/me/search");
  EXPECT_TRUE(sent.raw_query.starts_with("fileType=text&q=")) << sent.raw_query;
  const auto results = jsonobj::ParseValue(*r)->Find("results")->items();
  ASSERT_EQ(results.size(), 1u) << *r;
  EXPECT_EQ(results[0].Find("file")->Find("filename")->string_value(), "a&b=c report.txt");
  EXPECT_EQ(jsonobj::ParseValue(*r)->Find("q")->string_value(), "a&b=c rep");

  auto bare = team().Search(Ctx(), "", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(cloud_.requests().back().raw_query, "q=");
}

TEST_F(TeamTest, AutoPublisherPublishesOncePerChange) {
  const std::string file = AddFile("shared/a.txt");
  ASSERT_TRUE(team().SetShares(Ctx(""), user_, {TeamShare{"s1", location_, (root_.path() / "shared").string(), "", ""}})
                  .has_value());
  team().WaitForTasks();  // its publish fails: no token
  ASSERT_TRUE(cloud_.requests().empty());

  base::Context ctx = app_->ctx.WithCancel();
  std::jthread publisher([&] { team().RunAutoPublish(ctx, 5ms); });
  auto ticks_after = [&](uint64_t more) {
    return team().WaitForAutoPublishTicks(team().auto_publish_ticks() + more, 60s);
  };
  ASSERT_TRUE(ticks_after(3));
  EXPECT_TRUE(cloud_.requests().empty()) << "published before any request carried a token";

  team().Remember(user_, kToken);
  ASSERT_TRUE(cloud_.WaitForCompleteGenerations(1));
  ASSERT_TRUE(ticks_after(3));
  EXPECT_EQ(cloud_.complete_generations(), 1u) << "published again while nothing changed";

  Exec(*app_, "UPDATE indexed_files SET updated_at = '2099-01-01 00:00:00.000' WHERE id = ?", {file});
  ASSERT_TRUE(cloud_.WaitForCompleteGenerations(2));
  ASSERT_TRUE(ticks_after(3));
  EXPECT_EQ(cloud_.complete_generations(), 2u);
  ctx.Cancel();
}

}  // namespace
}  // namespace nuvra::core
