// The api process's indexing worker: how it is started and restarted, what
// reaches it, and the worker mode on its own.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "main/backend.h"

namespace nuvra {
namespace {

using testing::Backend;

std::string ReadProcFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The live children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Waits for a child other than `not_this` that runs as the worker. A child
// seen between its fork and its exec still shows the parent's command line,
// so a child counts only once its own arguments are there.
std::optional<pid_t> WaitForChild(pid_t parent, pid_t not_this = 0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t c : ChildrenOf(parent)) {
      if (c == not_this) continue;
      const auto args = Split(ReadProcFile("/proc/" + std::to_string(c) + "/cmdline"));
      if (args.size() == 2 && args[1] == "worker") return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(WorkerMode, TheWorkerIsThisExecutableWithItsMarkAndIsRestartedAfterAKill) {
  Backend b;
  auto worker = WaitForChild(b.process().pid());
  ASSERT_TRUE(worker);
  const std::string proc = "/proc/" + std::to_string(*worker);
  EXPECT_EQ(Split(ReadProcFile(proc + "/cmdline")), (std::vector<std::string>{testing::BackendPath(), "worker"}));
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), std::filesystem::canonical(testing::BackendPath()));
  const std::vector<std::string> env = Split(ReadProcFile(proc + "/environ"));
  EXPECT_NE(std::find(env.begin(), env.end(), "IS_INDEXING_WORKER=true"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DATABASE_PATH=" + b.db_path().string()), env.end());
  // Its standard error is the api process's.
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"),
            std::filesystem::read_symlink("/proc/" + std::to_string(b.process().pid()) + "/fd/2"));

  ASSERT_EQ(kill(*worker, SIGKILL), 0);
  EXPECT_TRUE(b.process().WaitForStderr("Worker process exited (code -1, signal: killed), restarting in 2000ms"));
  auto next = WaitForChild(b.process().pid(), *worker);
  ASSERT_TRUE(next);
  EXPECT_EQ(Split(ReadProcFile("/proc/" + std::to_string(*next) + "/cmdline")),
            (std::vector<std::string>{testing::BackendPath(), "worker"}));

  // The worker goes with the api process.
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && std::filesystem::exists("/proc/" + std::to_string(*next) + "/cmdline")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*next) + "/cmdline"));
}

TEST(WorkerMode, TheAppsActivityReachesTheWorker) {
  Backend b;
  ASSERT_TRUE(WaitForChild(b.process().pid()));
  ASSERT_TRUE(b.process().WaitForStderr("[WorkerBootstrap] Resource budget"));
  EXPECT_EQ(b.Ask("a", "app.activity", "[true]", std::nullopt), R"({"id":"a","ok":true,"data":null})");
  EXPECT_TRUE(b.process().WaitForStderr("[ResourceBudget] Computer is idle: indexing may use up to"));
  EXPECT_EQ(b.Ask("a", "app.activity", "[false]", std::nullopt), R"({"id":"a","ok":true,"data":null})");
  EXPECT_TRUE(b.process().WaitForStderr("[ResourceBudget] Back in use: indexing held to 1.5%"));
}

TEST(WorkerMode, SystemResourcesReportTheWorkersSamples) {
  Backend b;
  std::string reply;
  // Until the worker's first sample has arrived, however busy the machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    reply = b.Ask("r", "system.resources");
    if (reply.find("null") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reply.starts_with(R"({"id":"r","ok":true,"data":{"workerCpuPercent":)")) << reply;
  EXPECT_NE(reply.find(R"(,"workerMemoryMB":)"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("null"), std::string::npos) << reply;
}

TEST(WorkerMode, RunAloneItEndsWithItsInput) {
  Backend b({"worker"}, {"IS_INDEXING_WORKER=true"});
  ASSERT_TRUE(b.process().WaitForStderr("[WorkerBootstrap] Resource budget 1.5% of this machine"));
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
  EXPECT_TRUE(b.process().WaitForStderr("Parent process closed the channel, exiting"));
  EXPECT_EQ(b.process().ReadLine(std::chrono::seconds(1)), std::nullopt);  // nothing but the protocol on stdout
}

TEST(WorkerMode, WithTheBudgetOffNoMemoryLimitIsLogged) {
  Backend b({"worker"}, {"IS_INDEXING_WORKER=true", "NUVRA_RESOURCE_BUDGET=off"});
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
  // The queue consumer starts after the budget's set-up: its last line
  // means the set-up has run.
  ASSERT_TRUE(b.process().WaitForStderr("Parent process closed the channel, exiting"));
  EXPECT_EQ(b.process().Stderr().find("Resource budget"), std::string::npos);
  // The worker keeps normal priority; only its file threads follow the budget.
  EXPECT_EQ(b.process().Stderr().find("background task policy"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
