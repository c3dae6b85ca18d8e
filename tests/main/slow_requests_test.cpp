// The line-protocol mode with many slow requests in flight: questions about
// the user's files wait on a language-model stand-in that holds every answer
// until the test releases it, while the backend's own nuvra-searchd serves
// the search behind them.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <csignal>
#include <set>
#include <string>

#include "e2e/e2e_support.h"
#include "llm/fake_model_server.h"
#include "main/backend.h"

namespace nuvra {
namespace {

using testing::Backend;
using testutil::FakeModelServer;
using testutil::ModelRoute;

// More than the requests the backend has ever run at once on fixed threads.
constexpr size_t kAsks = 100;
constexpr std::string_view kQuestion = "which drawing shows the pump housing";

class SlowRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.SetModels({"stand-in"});
    model_.SetStall(ModelRoute::kChatCompletions, true);
    const std::filesystem::path bin = testutil::BinDir();
    backend_ = std::make_unique<Backend>(
        std::vector<std::string>{},
        std::vector<std::string>{
            "MEILISEARCH_BINARY_PATH=" + (bin / "nuvra-searchd").string(),
            fmt::format("MEILISEARCH_URL=http://127.0.0.1:{}", e2e::FreeLoopbackPort()),
            "MEILISEARCH_API_KEY",
            "EMBEDDING_BINARY_PATH=/nonexistent/llama-server",
            "LLM_URL=" + model_.url(),
            "LLM_MODEL=stand-in",
            "LLM_API_KEY",
            // A held answer must outlast every wait of the test.
            "LLM_TIMEOUT_MS=86400000",
        });
  }

  void TearDown() override {
    if (!backend_) return;
    if (HasFailure()) ADD_FAILURE() << "backend log:\n" << backend_->process().Stderr().substr(0, 20000);
    model_.Stop();
    backend_->process().CloseStdin();
    if (!backend_->process().Wait(std::chrono::seconds(30))) backend_->process().Signal(SIGKILL);
  }

  // Questions that have reached the model.
  size_t Asked() const {
    size_t n = 0;
    for (const auto& r : model_.Requests(ModelRoute::kChatCompletions)) {
      if (r.body.find(kQuestion) != std::string::npos) ++n;
    }
    return n;
  }

  FakeModelServer model_{kAsks + 16};
  std::unique_ptr<Backend> backend_;
};

TEST_F(SlowRequests, HealthIsAnsweredWhileManyQuestionsWaitForTheModel) {
  Backend& b = *backend_;
  // Questions get as far as the model once the search server is ready.
  std::string health;
  ASSERT_TRUE(testutil::PollUntil(
      [&] {
        health = b.Ask("h0", "health", "[]", std::nullopt);
        return health.find(R"("search":true)") != std::string::npos;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20)))
      << health;
  ASSERT_NE(b.Ask("c", "settings.update", R"([{"contextEnabled":true}])").find(R"("ok":true)"), std::string::npos);

  const std::string args = fmt::format(R"(["{}"])", kQuestion);
  for (size_t i = 0; i < kAsks; ++i) b.Send(fmt::format("ask{}", i), "search.ask", args);
  ASSERT_TRUE(testutil::PollUntil([&] { return Asked() == kAsks; }, std::chrono::seconds(120)))
      << Asked() << " of " << kAsks << " questions reached the model";

  // Every question is still held by the model, so the next lines can only be
  // these replies.
  const std::string h = b.Ask("h1", "health", "[]", std::nullopt);
  EXPECT_TRUE(h.starts_with(R"({"id":"h1","ok":true,"data":{"status":"ok")")) << h;
  EXPECT_EQ(b.Ask("a", "app.activity", "[true]", std::nullopt), R"({"id":"a","ok":true,"data":null})");

  model_.SetStall(ModelRoute::kChatCompletions, false);
  std::set<std::string> answered;
  for (size_t i = 0; i < kAsks; ++i) {
    const std::optional<std::string> line = b.process().ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << answered.size() << " of " << kAsks << " questions answered";
    EXPECT_NE(line->find(R"("ok":true)"), std::string::npos) << *line;
    const size_t start = line->find("\"ask");
    ASSERT_NE(start, std::string::npos) << *line;
    answered.insert(line->substr(start + 1, line->find('"', start + 1) - start - 1));
  }
  EXPECT_EQ(answered.size(), kAsks);
}

}  // namespace
}  // namespace nuvra
