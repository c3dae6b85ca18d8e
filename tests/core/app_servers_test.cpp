// The container with its managed servers: built, started and shut down for
// both roles in a temporary folder, against the fake server script.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <optional>

#include "core/app.h"
#include "core/managed_servers.h"
#include "helpers/child_process.h"
#include "helpers/helper_children.h"
#include "helpers/managed_server.h"
#include "helpers/server_fixture.h"
#include "storage/records.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using helpers::testing::CountOf;
using helpers::testing::Eventually;
using helpers::testing::FakeServerPath;
using helpers::testing::FreePort;
using helpers::testing::LogWatch;
using testutil::ScopedEnv;
using testutil::TempDir;

std::string ProcFile(int pid, const std::string& what) {
  return testutil::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

// A session-key pair made for this test run; the api role needs the public half.
std::filesystem::path MakePublicKey(const TempDir& dir) {
  auto priv = dir.path() / "private.pem";
  auto pub = dir.path() / "public.pem";
  for (std::vector<std::string> args : {
           std::vector<std::string>{"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                    priv.string()},
           std::vector<std::string>{"pkey", "-in", priv.string(), "-pubout", "-out", pub.string()},
       }) {
    helpers::RunOptions o;
    o.spawn.program = "openssl";
    o.spawn.args = args;
    o.spawn.env = helpers::CurrentEnvironment();
    auto r = helpers::RunProgram(base::Context::Background(), o);
    if (!r || !r->status.Success()) throw std::runtime_error("openssl failed");
  }
  return pub;
}

// Every setting the container reads, pointed into a temporary folder and at
// free loopback ports; the fake script stands in for both servers.
class AppServersTest : public ::testing::Test {
 protected:
  AppServersTest()
      : meili_url_("http://127.0.0.1:" + std::to_string(FreePort()) + "/"),
        embed_url_("http://127.0.0.1:" + std::to_string(FreePort())) {
    std::pair<const char*, std::optional<std::string>> settings[] = {
        {"DATABASE_PATH", (dir_.path() / "data" / "tovk.sqlite").string()},
        {"PREVIEWS_PATH", (dir_.path() / "data" / "previews").string()},
        {"MEILISEARCH_URL", meili_url_},
        {"MEILISEARCH_BINARY_PATH", FakeServerPath()},
        {"MEILISEARCH_DATA_PATH", (dir_.path() / "meili").string()},
        {"MEILISEARCH_API_KEY", std::nullopt},
        {"EMBEDDING_URL", embed_url_},
        {"EMBEDDING_BINARY_PATH", FakeServerPath()},
        {"EMBEDDING_MODEL_PATH", (dir_.path() / "model.gguf").string()},
        {"NODE_ENV", std::nullopt},
        // The search server counts as ready once the index set-up succeeded.
        {"FAKE_SEARCH_API", "1"},
    };
    for (auto& [name, value] : settings) env_.emplace_back(name, value);
  }

  // Shutdown on a thread of its own, as the process entry runs it; true when
  // it returned (a hang shows as false after a bound generous enough for a
  // busy machine).
  static bool ShutdownReturns(App& app) {
    auto done = std::async(std::launch::async, [&] { app.Shutdown(); });
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

  TempDir dir_;
  std::string meili_url_;
  std::string embed_url_;
  std::list<ScopedEnv> env_;
};

TEST_F(AppServersTest, ApiRoleRunsBothServersAndShutdownStopsThem) {
  ScopedEnv key("CLOUD_JWT_PUBLIC_KEY_PATH", MakePublicKey(dir_).string());
  LogWatch log;
  auto made = App::New("api");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  App& app = **made;
  EXPECT_EQ(app.meili_mgr->config().host, meili_url_);  // the record keeps the trailing "/"
  EXPECT_EQ(app.meili_mgr->config().name, "MeiliSearch");
  EXPECT_EQ(app.embed_mgr->config().name, "Embedding server");

  app.Start();
  ASSERT_TRUE(Eventually([&] { return app.meili_mgr->IsSettled() && app.embed_mgr->IsSettled(); })) << log.Text();
  ASSERT_TRUE(app.meili_mgr->IsReady()) << log.Text();
  ASSERT_TRUE(app.embed_mgr->IsReady()) << log.Text();

  int meili = app.meili_mgr->ChildPID();
  int embed = app.embed_mgr->ChildPID();
  ASSERT_GT(meili, 0);
  ASSERT_GT(embed, 0);
  // The key travels in the environment, never on the command line.
  std::string key_entry = std::string("MEILI_MASTER_KEY=") + std::string(helpers::kDevelopmentSearchKey);
  EXPECT_NE(ProcFile(meili, "environ").find(key_entry + '\0'), std::string::npos);
  std::string meili_cmdline = ProcFile(meili, "cmdline");
  EXPECT_EQ(meili_cmdline.find(helpers::kDevelopmentSearchKey), std::string::npos);
  EXPECT_EQ(meili_cmdline.find("--master-key"), std::string::npos);
  auto port = meili_url_.substr(std::string("http://127.0.0.1:").size());
  port.pop_back();
  EXPECT_NE(meili_cmdline.find(std::string("--http-addr") + '\0' + "127.0.0.1:" + port), std::string::npos);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(meili) + "/cwd"), dir_.path() / "meili");
  EXPECT_NE(ProcFile(embed, "cmdline").find("--model"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "data" / "meilisearch.pid"), std::to_string(meili));
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "data" / "embedding-server.pid"), std::to_string(embed));

  auto meili_child = helpers::HelperChild("meilisearch");
  auto embed_child = helpers::HelperChild("embedding-server");
  ASSERT_TRUE(ShutdownReturns(app));
  EXPECT_EQ(meili_child->Wait().signal, SIGTERM);
  EXPECT_EQ(embed_child->Wait().signal, SIGTERM);
  EXPECT_TRUE(Eventually([&] {
    return !std::filesystem::exists(dir_.path() / "data" / "meilisearch.pid") &&
           !std::filesystem::exists(dir_.path() / "data" / "embedding-server.pid");
  }));
  EXPECT_EQ(CountOf(log.Text(), "exited unexpectedly"), 0) << log.Text();
}

TEST_F(AppServersTest, ApiRoleWithoutModelLeavesTheEmbeddingServerSettledNotReady) {
  ScopedEnv key("CLOUD_JWT_PUBLIC_KEY_PATH", MakePublicKey(dir_).string());
  ScopedEnv model("EMBEDDING_MODEL_PATH", std::nullopt);
  LogWatch log;
  auto made = App::New("api");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  App& app = **made;
  app.Start();
  ASSERT_TRUE(Eventually([&] { return app.meili_mgr->IsSettled() && app.embed_mgr->IsSettled(); }));
  EXPECT_TRUE(app.meili_mgr->IsReady());
  EXPECT_FALSE(app.embed_mgr->IsReady());
  EXPECT_EQ(app.embed_mgr->ChildPID(), 0);
  EXPECT_TRUE(log.Has("EMBEDDING_MODEL_PATH is not set - nothing to load into llama-server"));
  auto meili_child = helpers::HelperChild("meilisearch");
  ASSERT_TRUE(ShutdownReturns(app));
  EXPECT_EQ(meili_child->Wait().signal, SIGTERM);
}

TEST_F(AppServersTest, WorkerRoleStartsNoServerAndShutdownEndsLeftoverHelpers) {
  auto made = App::New("worker");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  App& app = **made;
  ASSERT_NE(app.meili_mgr, nullptr);  // built in every role
  ASSERT_NE(app.embed_mgr, nullptr);

  helpers::SpawnOptions o;
  o.program = "sleep";
  o.args = {"60"};
  o.env = helpers::CurrentEnvironment();
  auto leftover = helpers::ChildProcess::Spawn(o);
  ASSERT_TRUE(leftover.has_value());
  helpers::RegisterHelperChild(*leftover, "leftover");

  app.Start();
  ASSERT_TRUE(ShutdownReturns(app));
  EXPECT_TRUE(app.ctx.Done());
  EXPECT_EQ((*leftover)->Wait().signal, SIGTERM);
  helpers::HelperExited("leftover", leftover->get());
  EXPECT_FALSE(app.meili_mgr->IsSettled());  // never started
  EXPECT_FALSE(app.embed_mgr->IsSettled());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "meili"));
}

TEST_F(AppServersTest, DroppingAStartedContainerWithoutShutdownEndsItsAttempts) {
  ScopedEnv key("CLOUD_JWT_PUBLIC_KEY_PATH", MakePublicKey(dir_).string());
  // A server that never answers healthy: the attempt would poll for 15 s.
  ScopedEnv unhealthy("FAKE_HEALTH_STATUS", "503");
  ScopedEnv no_model("EMBEDDING_MODEL_PATH", std::nullopt);
  LogWatch log;
  auto made = App::New("api");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  (*made)->Start();
  ASSERT_TRUE(Eventually([&] { return (*made)->meili_mgr->ChildPID() > 0; }));
  auto child = helpers::HelperChild("meilisearch");
  made->reset();  // cancels the context: the polling ends and its thread is joined
  EXPECT_TRUE(log.Has("ERROR [MeiliSearchProcessManager] context canceled")) << log.Text();
  helpers::KillAllHelpers();
  EXPECT_EQ(child->Wait().signal, SIGTERM);
}

TEST(AppProviderDeps, ReadsTheClientSettingsAtEachCall) {
  TempDir dir;
  ScopedEnv db("DATABASE_PATH", (dir.path() / "tovk.sqlite").string());
  ScopedEnv previews("PREVIEWS_PATH", (dir.path() / "previews").string());
  auto made = App::New("worker");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const char* names[] = {"GOOGLE_CLIENT_ID",    "GOOGLE_SECRET",           "GOOGLE_CALLBACK_URL",
                         "MICROSOFT_CLIENT_ID", "MICROSOFT_CLIENT_SECRET", "MICROSOFT_CALLBACK_URL"};
  std::list<ScopedEnv> unset;
  for (const char* n : names) unset.emplace_back(n, std::nullopt);
  storage::Deps empty = (*made)->ProviderDeps();
  EXPECT_EQ(empty.GoogleClientID + empty.GoogleClientSecret + empty.GoogleCallbackURL + empty.MicrosoftClientID +
                empty.MicrosoftClientSecret + empty.MicrosoftCallbackURL,
            "");
  std::list<ScopedEnv> set;
  for (const char* n : names) set.emplace_back(n, std::string("v-") + n);
  storage::Deps d = (*made)->ProviderDeps();
  EXPECT_EQ(d.GoogleClientID, "v-GOOGLE_CLIENT_ID");
  EXPECT_EQ(d.GoogleClientSecret, "v-GOOGLE_SECRET");
  EXPECT_EQ(d.GoogleCallbackURL, "v-GOOGLE_CALLBACK_URL");
  EXPECT_EQ(d.MicrosoftClientID, "v-MICROSOFT_CLIENT_ID");
  EXPECT_EQ(d.MicrosoftClientSecret, "v-MICROSOFT_CLIENT_SECRET");
  EXPECT_EQ(d.MicrosoftCallbackURL, "v-MICROSOFT_CALLBACK_URL");
  (*made)->Shutdown();
}

TEST(ManagedServerRecords, AddressesDefaultToLoopback) {
  ScopedEnv meili("MEILISEARCH_URL", std::nullopt);
  ScopedEnv embed("EMBEDDING_URL", "");
  EXPECT_EQ(SearchServerURL(), "http://127.0.0.1:7700");
  EXPECT_EQ(EmbeddingServerURL(), "http://127.0.0.1:7701");
}

}  // namespace
}  // namespace nuvra::core
