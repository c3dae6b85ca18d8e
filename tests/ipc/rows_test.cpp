// The rows of the product's table over a real database.
#include <gtest/gtest.h>

#include <fstream>

#include "apperr/http_error.h"
#include "core/system_logs.h"
#include "ipc/api_app.h"

namespace nuvra::ipc {
namespace {

using testing::ApiApp;

std::string WithoutRequestID(std::string json) {
  const std::string key = "\"requestId\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return json;
  const size_t start = at + key.size();
  json.replace(start, json.find('"', start) - start, "R");
  return json;
}

std::string ErrorReply(int status, std::string_view message, std::string_view name) {
  return fmt::format(R"({{"id":"req","ok":false,"error":{{"statusCode":{},"message":"{}","error":"{}","requestId":"R"}}}})",
                     status, message, name);
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(api_.Send("auth.me").find("\"ok\":true"), std::string::npos); }
  ApiApp api_;
};

TEST_F(RowsTest, SettingsRoundTrip) {
  EXPECT_EQ(api_.Send("settings.get"),
            R"({"id":"req","ok":true,"data":{"enabledCategories":null,"filesPerCategoryLimit":null,"contextEnabled":false}})");
  EXPECT_EQ(api_.Send("settings.update", {R"({"enabledCategories": ["cad", "<b>&"], "FILESPERCATEGORYLIMIT": 5})"}),
            R"({"id":"req","ok":true,"data":{"enabledCategories":["cad","<b>&"],"filesPerCategoryLimit":10,"contextEnabled":false}})");
  EXPECT_EQ(api_.Send("settings.get"),
            R"({"id":"req","ok":true,"data":{"enabledCategories":["cad","<b>&"],"filesPerCategoryLimit":10,"contextEnabled":false}})");
  EXPECT_EQ(api_.Send("settings.update", {R"({"contextEnabled": "yes", "filesPerCategoryLimit": 2500})"}),
            R"({"id":"req","ok":true,"data":{"filesPerCategoryLimit":2000,"contextEnabled":false}})");
  EXPECT_EQ(WithoutRequestID(api_.Send("settings.update", {R"({"filesPerCategoryLimit": "50"})"})),
            ErrorReply(400, "filesPerCategoryLimit must be a number or null", "Bad Request"));
  EXPECT_EQ(WithoutRequestID(api_.Send("settings.update", {"[]"})),
            ErrorReply(400, "settings.update: argument 0 has an invalid type", "HttpException"));
}

TEST_F(RowsTest, SystemLogLimits) {
  for (int i = 0; i < 130; ++i) {
    api_.app().system_logs->Log(base::Context::Background(), "user-1", "info", "storage", fmt::format("m{}", i));
  }
  struct Case {
    std::vector<std::string> args;
    size_t rows;
  };
  const Case cases[] = {{{}, 100},      {{"null"}, 100}, {{"\"\""}, 100}, {{"\"0\""}, 100}, {{"\"abc\""}, 100},
                        {{"\"25\""}, 25}, {{"\" 7x\""}, 7}, {{"\"500\""}, 130}, {{"\"-5\""}, 100}};
  for (const Case& c : cases) {
    const std::string reply = api_.Send("systemLogs.list", c.args);
    size_t n = 0;
    for (size_t at = reply.find("\"user_id\""); at != std::string::npos; at = reply.find("\"user_id\"", at + 1)) ++n;
    EXPECT_EQ(n, c.rows) << (c.args.empty() ? "none" : c.args[0]);
  }
  EXPECT_EQ(WithoutRequestID(api_.Send("systemLogs.list", {"5"})),
            ErrorReply(400, "systemLogs.list: argument 0 has an invalid type", "HttpException"));
}

TEST_F(RowsTest, ExperimentalFlags) {
  testutil::ScopedEnv off("TOVK_EXPERIMENTAL_FEATURES", std::nullopt);
  const std::string status_off = api_.Send("experimental.status");
  EXPECT_NE(status_off.find(R"("chunk-dedup":{"enabled":false,"state":"unavailable"})"), std::string::npos);
  EXPECT_EQ(WithoutRequestID(api_.Send("experimental.set", {R"({"chunk-dedup": true})"})),
            ErrorReply(403, "Experimental features are only available in dev builds.", "Forbidden"));
  EXPECT_EQ(WithoutRequestID(api_.Send("experimental.set", {R"({"chunk-dedup": "yes"})"})),
            ErrorReply(400, "json: cannot unmarshal string into value of type bool", "Bad Request"));

  testutil::ScopedEnv on("TOVK_EXPERIMENTAL_FEATURES", "1");
  const std::string set = api_.Send("experimental.set", {R"({"chunk-dedup": true, "not-a-flag": true, "passage-search": true})"});
  EXPECT_NE(set.find(R"("chunk-dedup":{"enabled":true,"state":"active","detail":"0 large file(s) sketched so far"})"),
            std::string::npos)
      << set;
  EXPECT_NE(set.find(R"("passage-search":{"enabled":true,"state":"unavailable"})"), std::string::npos) << set;
  EXPECT_EQ(set.find("not-a-flag"), std::string::npos);
  EXPECT_EQ(api_.Query(R"(SELECT count(*) FROM "experimental_flags")"), "2");
}

TEST_F(RowsTest, SystemResourcesBeforeAnySample) {
  // No worker runs in this container, so no sample ever arrives.
  EXPECT_EQ(api_.Send("system.resources"),
            R"({"id":"req","ok":true,"data":{"workerCpuPercent":null,"workerMemoryMB":null}})");
}

TEST_F(RowsTest, StorageRowsReachTheService) {
  EXPECT_EQ(api_.Send("storage.list"), R"({"id":"req","ok":true,"data":[]})");
  EXPECT_EQ(WithoutRequestID(api_.Send("storage.remove", {"\"missing\""})),
            ErrorReply(404, "Storage location missing not found", "Not Found"));
  const std::string bad = WithoutRequestID(api_.Send("storage.connect", {R"({"provider": 5})"}));
  EXPECT_NE(bad.find(R"("statusCode":400,"message":"json: cannot unmarshal number 5 into field ConnectStorageBody.provider of type string")"),
            std::string::npos)
      << bad;
  testutil::TempDir folder;
  folder.Write("a.txt", "a");
  folder.Write("sub/b.txt", "b");
  EXPECT_EQ(api_.Send("storage.estimate", {jsonobj::QuoteString(folder.path().string())}),
            R"({"id":"req","ok":true,"data":{"fileCount":2,"approximate":false}})");
  EXPECT_EQ(WithoutRequestID(api_.Send("storage.jobsBatch", {"[1]"})),
            ErrorReply(400, "json: cannot unmarshal number into value of type string", "Bad Request"));
}

// The two authorization channels sign their state with STATE_SECRET; without
// it no connection can start, and the failure is an unexpected one.
TEST_F(RowsTest, CloudAuthorizationChannelsNeedTheStateSecret) {
  for (const char* channel : {"storage.googleAuthUrl", "storage.oneDriveAuthUrl"}) {
    {
      testutil::ScopedEnv unset("STATE_SECRET", std::nullopt);
      EXPECT_EQ(WithoutRequestID(api_.Send(channel, {"\"electron\""})),
                ErrorReply(500, "Internal server error", "Internal Server Error"))
          << channel;
    }
    testutil::ScopedEnv secret("STATE_SECRET", "rows-test-secret");
    const std::string reply = api_.Send(channel, {"\"electron\""});
    EXPECT_TRUE(reply.starts_with(R"({"id":"req","ok":true,"data":{"url":")")) << reply;
    EXPECT_NE(reply.find("state="), std::string::npos) << reply;
  }
}

TEST_F(RowsTest, PreviewChannelsServeTheUsersOwnPreviews) {
  auto exec = [&](std::string_view sql) {
    auto r = api_.app().db.Exec(api_.app().ctx, sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  exec(R"(INSERT INTO "users"("id", "email") VALUES ('user-2', 'two@example.com'))");
  exec(R"(INSERT INTO "storage_locations"("id", "user_id", "provider", "provider_account_id")
          VALUES ('L1', 'user-1', 'local', '/a'), ('L2', 'user-2', 'local', '/b'))");
  exec(R"(INSERT INTO "indexed_files"("id", "storage_location_id", "storage_file_id", "filename", "file_type",
                                     "content_hash")
          VALUES ('F1', 'L1', '/a/x.stl', 'x.stl', 'stl', 'abc1'), ('F2', 'L1', '/a/y.stl', 'y.stl', 'stl', 'abc1'),
                 ('F3', 'L2', '/b/z.png', 'z.png', 'image', 'bbb2'), ('F4', 'L1', '/a/t.txt', 't.txt', 'plaintext', 'ccc3'))");
  const auto dir = api_.app().previews_dir;
  std::ofstream(dir / "abc1.png", std::ios::binary) << "PNG-bytes";
  std::ofstream(dir / "abc1.glb", std::ios::binary) << "glTF";
  std::ofstream(dir / "bbb2.png", std::ios::binary) << "other user's";
  std::ofstream(dir / "ccc3.png", std::ios::binary) << "text";

  EXPECT_EQ(api_.Send("preview.thumbnail", {"\"abc1\""}),
            R"({"id":"req","ok":true,"data":{"buffer":"UE5HLWJ5dGVz","mimeType":"image/png"}})");
  EXPECT_EQ(api_.Send("preview.model", {"\"abc1\""}),
            R"({"id":"req","ok":true,"data":{"buffer":"Z2xURg==","mimeType":"model/gltf-binary"}})");
  struct Case {
    const char* channel;
    const char* hash;
    const char* message;
  };
  const Case cases[] = {
      {"preview.thumbnail", "../abc1", "Invalid preview reference"},
      {"preview.thumbnail", "abc1.png", "Invalid preview reference"},
      {"preview.model", "", "Invalid preview reference"},
      {"preview.thumbnail", "bbb2", "Preview not found"},  // another user's
      {"preview.model", "ccc3", "Model not found"},
      {"preview.thumbnail", "dddd", "Preview not found"},
      {"preview.model", "ABC1", "Preview not found"},  // compared as stored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutRequestID(api_.Send(c.channel, {jsonobj::QuoteString(c.hash)})), ErrorReply(404, c.message, "Not Found"))
        << c.channel << " " << c.hash;
  }
  // Answers are cached: a file changed on disk is not read again.
  std::ofstream(dir / "abc1.png", std::ios::binary) << "changed";
  EXPECT_NE(api_.Send("preview.thumbnail", {"\"abc1\""}).find("UE5HLWJ5dGVz"), std::string::npos);
}

TEST_F(RowsTest, StorageSuggestionsOfAUserWithoutLocations) {
  EXPECT_EQ(api_.Send("files.storageSuggestions", {}),
            R"({"id":"req","ok":true,"data":{"duplicateGroups":[],"revisionGroups":[],"filenameCopyGroups":[],)"
            R"("similarImageGroups":[],"similarTextGroups":[],"outdatedCopyGroups":[],"totalReclaimableBytes":0}})");
}

TEST_F(RowsTest, ArgumentsAreDecodedBeforeTheServiceIsAsked) {
  // Decoded arguments reach the files service: an unknown id fails alone.
  EXPECT_EQ(api_.Send("files.delete", {"[\"a\"]", "null"}),
            R"({"id":"req","ok":true,"data":{"deleted":[],"trashed":{},"failed":[{"id":"a","error":"File a not found"}]}})");
  EXPECT_EQ(WithoutRequestID(api_.Send("files.delete", {"[\"a\", 2]"})),
            ErrorReply(400, "json: cannot unmarshal number into value of type string", "Bad Request"));
  EXPECT_EQ(WithoutRequestID(api_.Send("files.delete", {"[\"a\"]", "[true]"})),
            ErrorReply(400, "json: cannot unmarshal bool into value of type string", "Bad Request"));
  testutil::ScopedEnv on("TOVK_TEAM_FEATURES", "1");
  EXPECT_EQ(WithoutRequestID(api_.Send("team.shares.set", {R"([{"label": 3}])"})),
            ErrorReply(400, "json: cannot unmarshal number into field TeamShare.label of type string", "Bad Request"));
  // The converted arguments reach the team client, which refuses the path
  // before anything is sent.
  EXPECT_EQ(WithoutRequestID(api_.Send("team.cloud", {"\"GET\"", "\"/x\""})),
            ErrorReply(400, "Only organisation requests can be sent.", "Bad Request"));
}

}  // namespace
}  // namespace nuvra::ipc
