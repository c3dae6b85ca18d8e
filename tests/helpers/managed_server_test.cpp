#include "helpers/managed_server.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/fake_probe.h"
#include "helpers/helper_children.h"
#include "helpers/server_fixture.h"
#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

using testing::CountOf;
using testing::DirectFake;
using testing::Eventually;
using testing::FakeServerPath;
using testing::FreePort;
using testing::LogWatch;
using testutil::ScopedEnv;
using testutil::TempDir;

std::string ProcFile(int pid, const std::string& what) {
  return testutil::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

class ManagedServerTest : public ::testing::Test {
 protected:
  ManagedServerTest()
      : db_("DATABASE_PATH", (dir_.path() / "data" / "tovk.sqlite").string()), node_env_("NODE_ENV", std::nullopt) {
    std::filesystem::create_directories(dir_.path() / "data");
  }

  ~ManagedServerTest() override {
    if (server_) {
      server_->Stop();
      ctx_.Cancel();
      server_.reset();
    }
    KillAllHelpers();
  }

  // A record that starts the fake server at the given address.
  ManagedServerConfig FakeConfig(const std::string& host, std::vector<std::pair<std::string, std::string>> env = {}) {
    ManagedServerConfig c;
    c.name = "Fake";
    c.pid_name = "fake";
    c.host = host;
    c.binary_path = FakeServerPath();
    c.args = [](const ServerAddress& a) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"--http-addr", a.HostPort("1")};
    };
    c.health_timeout = std::chrono::seconds(30);
    c.spawn_hint = "Start it by hand.";
    c.env = std::move(env);
    return c;
  }

  ManagedServer& StartServer(ManagedServerConfig c) {
    server_ = std::make_unique<ManagedServer>(std::move(c));
    server_->Start(ctx_);
    return *server_;
  }

  bool Settles() {
    return Eventually([&] { return server_->IsSettled(); });
  }

  std::string FreeURL() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

  TempDir dir_;
  ScopedEnv db_;
  ScopedEnv node_env_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<ManagedServer> server_;
};

TEST_F(ManagedServerTest, ServerAlreadyAnsweringIsReusedAndTheHookRuns) {
  LogWatch log;
  DirectFake running(dir_.path(), {});
  auto c = FakeConfig(running.url() + "/");  // a trailing "/" must not break the health check
  c.binary_path = "/nonexistent/fake";
  std::atomic<int> hook_runs{0};
  c.on_ready = [&](const base::Context&) -> Status {
    ++hook_runs;
    return {};
  };
  auto& server = StartServer(c);
  ASSERT_TRUE(Settles());
  EXPECT_TRUE(server.IsReady());
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(server.ChildPID(), 0);
  EXPECT_EQ(HelperChild("fake"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(HelperPidFile("fake")));
  EXPECT_TRUE(log.Has("[FakeProcessManager] Fake already running at " + running.url() +
                      "/, not spawning a managed instance"))
      << log.Text();
}

TEST_F(ManagedServerTest, ServerAnswering503IsNotReused) {
  LogWatch log;
  DirectFake unhealthy(dir_.path(), {"FAKE_HEALTH_STATUS=503"});
  auto record = dir_.path() / "record.json";
  auto c = FakeConfig(unhealthy.url(), {{"FAKE_RECORD", record.string()}});
  c.health_timeout = std::chrono::seconds(1);
  auto& server = StartServer(c);
  ASSERT_TRUE(Settles());
  EXPECT_FALSE(server.IsReady());
  // A child was started (it cannot take the port, which the 503 server holds);
  // it is left running past the time-out and writes its record when it runs.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_TRUE(log.Has("[FakeProcessManager] Fake did not become healthy at " + unhealthy.url() +
                      " within 1000ms. Start it by hand."))
      << log.Text();
}

TEST_F(ManagedServerTest, SpawnedServerBecomesReadyAndStopEndsIt) {
  LogWatch log;
  std::string url = FreeURL();
  auto record = dir_.path() / "record.json";
  auto c = FakeConfig(url, {{"FAKE_RECORD", record.string()}});
  c.dir = (dir_.path() / "work" / "inner").string();  // created with its parents
  auto& server = StartServer(c);
  ASSERT_TRUE(Settles());
  ASSERT_TRUE(server.IsReady()) << log.Text();
  int pid = server.ChildPID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testutil::ReadFile(HelperPidFile("fake")), std::to_string(pid));
  EXPECT_EQ(HelperChild("fake")->pid(), pid);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir_.path() / "work" / "inner");
  EXPECT_TRUE(log.Has("[FakeProcessManager] Fake is up"));
  // The child's output, line by line at DEBUG, from both streams.
  EXPECT_TRUE(log.WaitFor("DEBUG [FakeProcessManager] fake stdout: listening on")) << log.Text();
  EXPECT_TRUE(log.WaitFor("DEBUG [FakeProcessManager] fake stderr: ready")) << log.Text();
  // The server keeps normal priority: searches wait on it.
  EXPECT_EQ(sched_getscheduler(pid), SCHED_OTHER);
  EXPECT_FALSE(log.Has("background task policy")) << log.Text();

  auto child = HelperChild("fake");
  server.Stop();
  EXPECT_EQ(child->Wait().signal, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(HelperPidFile("fake")); }));
  EXPECT_TRUE(Eventually([&] { return server.ChildPID() == 0; }));
  EXPECT_TRUE(server.IsReady());
  EXPECT_FALSE(log.Has("exited unexpectedly")) << log.Text();
}

TEST_F(ManagedServerTest, ChildDyingAfterReadyGivesOneWarning) {
  LogWatch log;
  auto& server = StartServer(FakeConfig(FreeURL(), {{"FAKE_EXIT_AFTER_READY", "3"}}));
  ASSERT_TRUE(Settles());
  EXPECT_TRUE(server.IsReady());
  ASSERT_TRUE(log.WaitFor("process exited unexpectedly")) << log.Text();
  EXPECT_TRUE(Eventually([&] { return server.ChildPID() == 0; }));
  std::string text = log.Text();
  EXPECT_EQ(CountOf(text, "WARN [FakeProcessManager] Fake process exited unexpectedly (code 3): exit status 3"), 1)
      << text;
  EXPECT_EQ(CountOf(text, "exited unexpectedly"), 1);
  EXPECT_TRUE(server.IsReady());  // not restarted, still counted ready
  EXPECT_FALSE(std::filesystem::exists(HelperPidFile("fake")));
}

TEST_F(ManagedServerTest, OverlongOutputLineDoesNotBlockTheChild) {
  LogWatch log;
  auto& server = StartServer(FakeConfig(FreeURL(), {{"FAKE_LONG_LINE", std::to_string(2 << 20)}}));
  ASSERT_TRUE(Settles());
  // The fake writes its 2 MiB line before it listens: it only answers when
  // the whole line was read off its pipe.
  EXPECT_TRUE(server.IsReady()) << log.Text().substr(0, 4000);
  EXPECT_TRUE(log.Has("fake stdout: before the long line"));
  EXPECT_TRUE(log.WaitFor("DEBUG [FakeProcessManager] fake stderr: ready"));
  EXPECT_LT(log.Text().size(), 1u << 20);  // the long line itself was not logged
}

TEST_F(ManagedServerTest, StaleChildIsReplacedByANewOne) {
  LogWatch log;
  DirectFake stale(dir_.path(), {});
  dir_.Write("data/fake.pid", std::to_string(stale.child().pid()));
  // The stale server answers at this very address: it must still be stopped,
  // and a fresh child started in its place.
  auto& server = StartServer(FakeConfig(stale.url()));
  ASSERT_TRUE(Settles());
  EXPECT_EQ(stale.child().Wait().signal, SIGTERM);
  EXPECT_TRUE(server.IsReady()) << log.Text();
  EXPECT_GT(server.ChildPID(), 0);
  EXPECT_NE(server.ChildPID(), stale.child().pid());
  EXPECT_TRUE(log.Has("Stopped fake left running by a previous session (pid " +
                      std::to_string(stale.child().pid()) + ")"));
}

TEST_F(ManagedServerTest, StartFailuresSettleWithOneErrorLine) {
  struct Case {
    std::string what;
    std::function<void(ManagedServerConfig&)> change;
    std::string error;
  } cases[] = {
      {"missing program",
       [](ManagedServerConfig& c) { c.binary_path = "/nonexistent/fake"; },
       "ERROR [FakeProcessManager] Failed to spawn Fake binary at \"/nonexistent/fake\": /nonexistent/fake: No such "
       "file or directory. Start it by hand."},
      {"argument builder fails",
       [](ManagedServerConfig& c) {
         c.args = [](const ServerAddress&) -> Result<std::vector<std::string>> { return Fail("no model given"); };
       },
       "ERROR [FakeProcessManager] no model given"},
      {"folder cannot be made",
       [this](ManagedServerConfig& c) { c.dir = dir_.Write("plainfile", "x").string() + "/sub"; },
       "ERROR [FakeProcessManager] mkdir "},
      {"ready hook fails",
       [](ManagedServerConfig& c) {
         c.on_ready = [](const base::Context&) -> Status { return Fail("index set-up failed"); };
       },
       "ERROR [FakeProcessManager] index set-up failed"},
      {"bad address",
       [](ManagedServerConfig& c) { c.host = "localhost:7700"; },
       "ERROR [FakeProcessManager] invalid server address \"localhost:7700\": missing scheme"},
  };
  for (auto& tc : cases) {
    LogWatch log;
    auto c = FakeConfig(FreeURL());
    tc.change(c);
    auto& server = StartServer(c);
    ASSERT_TRUE(Settles()) << tc.what;
    EXPECT_FALSE(server.IsReady()) << tc.what;
    std::string text = log.Text();
    EXPECT_EQ(CountOf(text, "ERROR [FakeProcessManager]"), 1) << tc.what << "\n" << text;
    EXPECT_NE(text.find(tc.error), std::string::npos) << tc.what << "\n" << text;
    server.Stop();
    server_.reset();
    KillAllHelpers();
  }
}

TEST_F(ManagedServerTest, CancelledContextEndsThePolling) {
  LogWatch log;
  DirectFake unhealthy(dir_.path(), {"FAKE_HEALTH_STATUS=503"});
  auto c = FakeConfig(unhealthy.url());
  c.health_timeout = std::chrono::hours(1);
  auto& server = StartServer(c);
  ASSERT_TRUE(Eventually([&] { return server.ChildPID() > 0; }));
  ctx_.Cancel();
  ASSERT_TRUE(Settles());
  EXPECT_FALSE(server.IsReady());
  EXPECT_TRUE(log.Has("ERROR [FakeProcessManager] context canceled")) << log.Text();
}

TEST_F(ManagedServerTest, MissingModelPathLeavesTheEmbeddingServerSettledNotReady) {
  LogWatch log;
  ScopedEnv model("EMBEDDING_MODEL_PATH", std::nullopt);
  ManagedServerConfig c;
  c.name = "Embedding server";
  c.pid_name = "embedding-server";
  c.host = FreeURL();
  c.binary_path = FakeServerPath();
  c.args = [](const ServerAddress& a) { return EmbeddingServerArgs(a, HelperResources{true, 1}); };
  c.health_timeout = std::chrono::seconds(60);
  auto& server = StartServer(c);
  ASSERT_TRUE(Settles());
  EXPECT_FALSE(server.IsReady());
  EXPECT_EQ(server.ChildPID(), 0);
  EXPECT_TRUE(log.Has("ERROR [Embedding serverProcessManager] EMBEDDING_MODEL_PATH is not set - nothing to load "
                      "into llama-server"))
      << log.Text();
}

TEST_F(ManagedServerTest, SecretReachesTheChildThroughItsEnvironmentOnly) {
  auto record = dir_.path() / "record.json";
  auto c = FakeConfig(FreeURL(), {{"FAKE_RECORD", record.string()}, {"MEILI_MASTER_KEY", "s3cret-key"}});
  auto& server = StartServer(c);
  ASSERT_TRUE(Settles());
  ASSERT_TRUE(server.IsReady());
  int pid = server.ChildPID();
  EXPECT_NE(ProcFile(pid, "environ").find(std::string("MEILI_MASTER_KEY=s3cret-key\0", 28)), std::string::npos);
  EXPECT_EQ(ProcFile(pid, "cmdline").find("s3cret-key"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(record).find("\"key\": \"s3cret-key\""), std::string::npos);
}

TEST(ServerAddress, ParsesTheAddressesOfBothServers) {
  struct Case {
    std::string url;
    std::string host;
    std::string port;
    std::string http_addr;
  } cases[] = {
      {"http://127.0.0.1:7700", "127.0.0.1", "7700", "127.0.0.1:7700"},
      {"http://127.0.0.1:7700//", "127.0.0.1", "7700", "127.0.0.1:7700"},
      {"http://localhost", "localhost", "", "localhost:7700"},
      {"https://user:pw@search.local:8443/base?x=1", "search.local", "8443", "search.local:8443"},
      {"http://[::1]:7701/", "::1", "7701", "[::1]:7701"},
      {"HTTP://[::1]", "::1", "", "[::1]:7700"},
  };
  for (const auto& c : cases) {
    auto a = ParseServerAddress(c.url);
    ASSERT_TRUE(a.has_value()) << c.url << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->HostPort("7700"), c.http_addr) << c.url;
  }
  for (std::string bad : {"localhost:7700", "127.0.0.1", "http://", "http://:7700", "http://h:99999", "http://h:x",
                          "http://[::1", "http://::1:7700", "://h"}) {
    EXPECT_FALSE(ParseServerAddress(bad).has_value()) << bad;
  }
}

TEST(ServerAddress, HealthURLNeverDoublesTheSlash) {
  EXPECT_EQ(HealthURL("http://127.0.0.1:7700"), "http://127.0.0.1:7700/health");
  EXPECT_EQ(HealthURL("http://127.0.0.1:7700/"), "http://127.0.0.1:7700/health");
  EXPECT_EQ(HealthURL("http://127.0.0.1:7700//"), "http://127.0.0.1:7700/health");
  EXPECT_EQ(HealthURL("http://h/meili/"), "http://h/meili/health");
}

// The budget as the process would have it: on (the default share) or off,
// on a machine with the given processor count.
HelperResources Resources(bool budget_on, int cores) {
  testing::FakeProbe probe(cores);
  BudgetSettings settings;
  settings.share = budget_on ? "" : "off";
  ResourceBudget budget(settings, probe);
  return HelperResources::FromBudget(budget);
}

TEST(ServerArgs, SearchServerTable) {
  ScopedEnv data("MEILISEARCH_DATA_PATH", std::nullopt);
  ScopedEnv key("MEILISEARCH_API_KEY", "configured-key");
  auto address = *ParseServerAddress("http://127.0.0.1:7700");
  struct Case {
    bool budget;
    int cores;
    std::string threads;
    std::string memory;
  } cases[] = {
      {true, 16, "1", "128 MiB"}, {true, 2, "1", "128 MiB"},  {false, 16, "2", "512 MiB"},
      {false, 8, "2", "512 MiB"}, {false, 7, "1", "512 MiB"}, {false, 1, "1", "512 MiB"},
  };
  for (const auto& c : cases) {
    auto args = SearchServerArgs(address, Resources(c.budget, c.cores));
    std::vector<std::string> want = {"--db-path",
                                     "./data/meilisearch",
                                     "--http-addr",
                                     "127.0.0.1:7700",
                                     "--env",
                                     "development",
                                     "--no-analytics",
                                     "--max-indexing-threads",
                                     c.threads,
                                     "--max-indexing-memory",
                                     c.memory};
    EXPECT_EQ(args, want) << c.budget << " " << c.cores;
    for (const auto& a : args) EXPECT_EQ(a.find("configured-key"), std::string::npos);
  }
  ScopedEnv custom("MEILISEARCH_DATA_PATH", "/srv/meili");
  EXPECT_EQ(SearchServerArgs(*ParseServerAddress("http://[::1]"), Resources(true, 4))[1], "/srv/meili");
  EXPECT_EQ(SearchServerArgs(*ParseServerAddress("http://[::1]"), Resources(true, 4))[3], "[::1]:7700");
}

TEST(ServerArgs, SearchServerKeyIsASettingWithADevelopmentDefault) {
  {
    ScopedEnv unset("MEILISEARCH_API_KEY", std::nullopt);
    EXPECT_EQ(SearchServerKey(), kDevelopmentSearchKey);
  }
  {
    ScopedEnv empty("MEILISEARCH_API_KEY", "");
    EXPECT_EQ(SearchServerKey(), kDevelopmentSearchKey);
  }
  ScopedEnv set("MEILISEARCH_API_KEY", "k");
  EXPECT_EQ(SearchServerKey(), "k");
}

TEST(ServerArgs, EmbeddingServerTable) {
  ScopedEnv model("EMBEDDING_MODEL_PATH", "/models/e5.gguf");
  struct Case {
    std::string url;
    bool budget;
    int cores;
    std::vector<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:7701", true, 16,
       {"--model", "/models/e5.gguf", "--embedding", "--host", "127.0.0.1", "--port", "7701", "--parallel", "2",
        "--batch-size", "4096", "--ubatch-size", "4096", "--threads", "1", "--threads-http", "1"}},
      {"http://localhost", false, 16,
       {"--model", "/models/e5.gguf", "--embedding", "--host", "localhost", "--port", "7701", "--parallel", "2",
        "--batch-size", "4096", "--ubatch-size", "4096", "--threads", "2", "--threads-http", "2"}},
      {"http://127.0.0.1:9000", false, 4,
       {"--model", "/models/e5.gguf", "--embedding", "--host", "127.0.0.1", "--port", "9000", "--parallel", "2",
        "--batch-size", "4096", "--ubatch-size", "4096", "--threads", "1", "--threads-http", "2"}},
  };
  for (const auto& c : cases) {
    auto args = EmbeddingServerArgs(*ParseServerAddress(c.url), Resources(c.budget, c.cores));
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, c.want) << c.url;
  }
  ScopedEnv empty("EMBEDDING_MODEL_PATH", "");
  auto missing = EmbeddingServerArgs(*ParseServerAddress("http://127.0.0.1:7701"), Resources(true, 4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "EMBEDDING_MODEL_PATH is not set - nothing to load into llama-server");
}

}  // namespace
}  // namespace nuvra::helpers
