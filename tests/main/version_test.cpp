/*
 * Runs the built backend executable with different arguments and environments, and checks its exit
 * status, standard output and standard error, and the files it leaves behind. Only the exact words
 * --version and version print the version and exit before any storage exists. Any other argument
 * falls through to the line protocol. Start-up failures end with status one, http mode runs until
 * SIGTERM, and a .env file in the working directory fills in variables the environment lacks.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "main/backend.h"

namespace nuvra {
namespace {

using testing::Backend;
using testing::WithoutRequestID;

TEST(Executable, PrintsVersionWithoutOpeningTheDatabase) {
  for (const char* arg : {"--version", "version"}) {
    Backend b({arg});
    EXPECT_EQ(b.process().Wait(), 0);
    EXPECT_EQ(b.process().ReadLine(), "2.4.0");
    EXPECT_EQ(b.process().ReadLine(), std::nullopt);
    // Neither the database file nor the data directory may exist, so the version path returns
    // before any storage is created.
    EXPECT_FALSE(std::filesystem::exists(b.db_path())) << arg;
    EXPECT_FALSE(std::filesystem::exists(b.dir() / "data")) << arg;
  }
}

TEST(Executable, OtherWordsRunTheLineProtocol) {
  // Near misses in case or spelling are not version requests: each one answers a request and
  // creates the database.
  for (const char* arg : {"-v", "VERSION", "--help"}) {
    Backend b({arg});
    EXPECT_EQ(b.Ask("h", "app.activity", "[]", std::nullopt), R"({"id":"h","ok":true,"data":null})") << arg;
    b.process().CloseStdin();
    EXPECT_EQ(b.process().Wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(b.db_path()));
  }
}

TEST(Executable, ADatabaseThatCannotBeOpenedEndsWithStatusOne) {
  Backend b({}, {"DATABASE_PATH=/proc/nope/tovk.sqlite"});
  EXPECT_EQ(b.process().Wait(), 1);
  EXPECT_TRUE(b.process().WaitForStderr("ERROR [BackendBootstrap] Failed to start: opening database /proc/nope/tovk.sqlite"));
}

TEST(Executable, MissingSessionKeysEndTheApiRoleWithStatusOne) {
  // An empty mode string means no argument is passed, so the default mode and http mode both need
  // the key path.
  for (const char* mode : {"", "http"}) {
    std::vector<std::string> args;
    if (*mode) args.push_back(mode);
    Backend b(args, {"CLOUD_JWT_PUBLIC_KEY_PATH"});
    EXPECT_EQ(b.process().Wait(), 1) << mode;
    EXPECT_TRUE(b.process().WaitForStderr("Failed to start: CLOUD_JWT_PUBLIC_KEY_PATH environment variable is required"));
  }
}

TEST(Executable, HTTPModeWaitsForASignal) {
  Backend b({"http"});
  ASSERT_TRUE(b.process().WaitForStderr("Forking worker process"));
  b.process().Signal(SIGTERM);
  EXPECT_EQ(b.process().Wait(), 0);
}

TEST(Executable, DotEnvFillsInWhatTheEnvironmentLacks) {
  testutil::TempDir dir;
  dir.Write(".env", "TOVK_TEAM_FEATURES=1\nDATABASE_PATH=" + (dir.path() / "from-dotenv.sqlite").string() + "\n");
  // The entries named without a value are the ones the .env file must supply; the database
  // appearing at the .env path shows that it did.
  testutil::Subprocess p({{testing::BackendPath()},
                          {"CLOUD_JWT_PUBLIC_KEY_PATH=" + testing::Issuer().public_pem().string(), "DATABASE_PATH",
                           "TOVK_TEAM_FEATURES", "TALVORU_CLOUD_URL=http://127.0.0.1:9", "TOVK_CLOUD_URL",
                           "MEILISEARCH_BINARY_PATH=/nonexistent/meilisearch",
                           "MEILISEARCH_URL=http://127.0.0.1:9", "EMBEDDING_URL=http://127.0.0.1:9"},
                          dir.path()});
  p.Write(Backend::Line("t", "team.search", "[\"q\"]"));
  // The cloud URL is an unreachable loopback address, so team search fails with 503;
  // WithoutRequestID replaces the request id, which changes from run to run.
  EXPECT_EQ(WithoutRequestID(p.ReadLine().value_or("")),
            R"({"id":"t","ok":false,"error":{"statusCode":503,"message":"Couldn't reach Talvoru. Check your connection and try again.","error":"Service Unavailable","requestId":"R"}})");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "from-dotenv.sqlite"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace nuvra
