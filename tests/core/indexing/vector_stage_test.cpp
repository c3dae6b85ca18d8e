// The vector stage with a scripted embedder and writer: batching, the open
// stage's write threshold, chunks, dropped batches and failed writes.
#include "core/indexing/vector_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/indexing/passages.h"
#include "core/task_group.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

// Polls cond every 5 ms, for at most 30 s.
bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A text of n passages: n blocks of 700 letters separated by blanks.
std::string TextOf(size_t n, char letter = 'a') {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += std::string(700, letter) + " ";
  return t;
}

class VectorStageTest : public ::testing::Test {
 protected:
  VectorStageDeps Deps() {
    VectorStageDeps d;
    d.embed_all = [this](const base::Context&, const std::vector<std::string>& texts)
        -> std::optional<std::vector<Vector>> {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(texts.size());
      for (const auto& t : texts) {
        if (t.starts_with("fail")) return std::nullopt;
      }
      return std::vector<Vector>(texts.size(), Vector{0.25, 0.5});
    };
    d.write = [this](const base::Context& ctx, const jsonobj::Value& docs) -> Status {
      std::lock_guard<std::mutex> g(mu_);
      if (ctx.Done()) return Fail(Error::Canceled());
      writes_.push_back(docs.items().size());
      for (const auto& doc : docs.items()) written_ids_.push_back(doc.Find("id")->string_value());
      if (fail_writes_) return Fail("engine down");
      return {};
    };
    d.since_query = [this] { return since_query_.load(); };
    d.wait_budget = [](const base::Context&) {};
    d.go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    d.tick = std::chrono::milliseconds(10);
    return d;
  }
  std::vector<size_t> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<size_t> Writes() {
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
  }
  size_t EmbeddedPassages() {
    size_t n = 0;
    for (size_t c : Calls()) n += c;
    return n;
  }

  std::mutex mu_;
  std::vector<size_t> calls_;   // passages per embedding call
  std::vector<size_t> writes_;  // documents per write
  std::vector<std::string> written_ids_;
  bool fail_writes_ = false;
  std::atomic<std::chrono::nanoseconds> since_query_{std::chrono::nanoseconds::max()};
  TaskGroup tasks_{"VectorStageTest"};
  base::Context ctx_ = base::Context::Background().WithCancel();
};

TEST_F(VectorStageTest, BatchesHoldAtMostEightPassages) {
  struct Case {
    std::vector<size_t> passages;  // per file
    std::vector<size_t> calls;     // passages per call
  };
  const Case cases[] = {
      {{5, 4}, {5, 4}},
      {{3, 3, 2}, {8}},
      {{6, 2, 1}, {8, 1}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {8, 1}},
      {{0, 2}, {2}},  // a file without text takes no part
  };
  for (const Case& c : cases) {
    calls_.clear();
    writes_.clear();
    written_ids_.clear();
    auto stage = VectorStage::Start(ctx_, Deps());
    std::vector<VectorItem> items;
    for (size_t i = 0; i < c.passages.size(); ++i) {
      items.push_back({"f" + std::to_string(i), c.passages[i] ? TextOf(c.passages[i]) : "  "});
      ASSERT_EQ(SplitPassages(items.back().text).size(), c.passages[i]);
    }
    // Added in one step before the embedder takes its first batch.
    stage->Add(items);
    stage->Close();
    stage->WaitDone();
    EXPECT_EQ(Calls(), c.calls);
    size_t with_text = 0;
    for (size_t p : c.passages) with_text += p ? 1 : 0;
    EXPECT_EQ(stage->Files(), static_cast<int64_t>(with_text));
  }
}

TEST_F(VectorStageTest, WritesPartialDocumentsAfterClose) {
  testutil::StderrCapture log;
  auto stage = VectorStage::Start(ctx_, Deps());
  std::vector<VectorItem> items;
  for (int i = 0; i < 450; ++i) items.push_back({"id" + std::to_string(i), "passage " + std::to_string(i)});
  stage->Add(items);
  stage->Close();
  stage->WaitDone();
  // Chunks of 200 at most, every document once, in order.
  size_t total = 0;
  for (size_t w : Writes()) {
    EXPECT_LE(w, 200u);
    total += w;
  }
  EXPECT_EQ(total, 450u);
  ASSERT_EQ(written_ids_.size(), 450u);
  EXPECT_EQ(written_ids_.front(), "id0");
  EXPECT_EQ(written_ids_.back(), "id449");
  EXPECT_EQ(stage->Files(), 450);
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Meaning vectors ready for 450 file(s) in "), std::string::npos) << logged;
}

TEST_F(VectorStageTest, OpenStageWritesOnlyAt6000) {
  auto stage = VectorStage::Start(ctx_, Deps());
  std::vector<VectorItem> items;
  for (int i = 0; i < 5999; ++i) items.push_back({"id" + std::to_string(i), "p"});
  stage->Add(items);
  ASSERT_TRUE(Eventually([&] { return EmbeddedPassages() == 5999; }));
  // Many ticks pass; nothing is written while fewer than 6000 wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Writes().empty());
  stage->Add({{"last", "p"}});
  // A chunk counts as written once its write has returned: wait for both.
  ASSERT_TRUE(Eventually([&] { return Writes().size() == 30 && stage->Files() == 6000; }))
      << Writes().size() << " writes, " << stage->Files() << " files";
  EXPECT_EQ(Writes(), std::vector<size_t>(30, 200));
  stage->Close();
  stage->WaitDone();
  EXPECT_EQ(Writes().size(), 30u);
}

TEST_F(VectorStageTest, FailedBatchesAreDroppedAndFailedWritesLogged) {
  auto stage = VectorStage::Start(ctx_, Deps());
  // The first batch (8 passages) fails at the embedding server; the second is written.
  std::vector<VectorItem> items;
  items.push_back({"bad", "fail " + std::string(10, 'x')});
  for (int i = 0; i < 7; ++i) items.push_back({"dropped" + std::to_string(i), "p"});
  items.push_back({"good", "p"});
  stage->Add(items);
  stage->Close();
  stage->WaitDone();
  EXPECT_EQ(Calls(), (std::vector<size_t>{8, 1}));
  EXPECT_EQ(written_ids_, std::vector<std::string>{"good"});
  EXPECT_EQ(stage->Files(), 1);

  calls_.clear();
  written_ids_.clear();
  fail_writes_ = true;
  testutil::StderrCapture log;
  auto failing = VectorStage::Start(ctx_, Deps());
  failing->Add({{"a", "p"}, {"b", "p"}});
  failing->Close();
  failing->WaitDone();
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Failed to save meaning vectors for 2 file(s): engine down"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Meaning vectors ready"), std::string::npos) << logged;
  EXPECT_EQ(failing->Files(), 0);
}

TEST_F(VectorStageTest, WaitsWhileSearchEmbedsQueries) {
  since_query_ = std::chrono::nanoseconds(0);  // a query right now
  auto stage = VectorStage::Start(ctx_, Deps());
  stage->Add({{"a", "p"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Calls().empty());
  since_query_ = std::chrono::seconds(5);
  stage->Close();
  stage->WaitDone();
  EXPECT_EQ(Calls(), std::vector<size_t>{1});
}

TEST_F(VectorStageTest, CancelledContextEndsTheStage) {
  auto stage = VectorStage::Start(ctx_, Deps());
  ctx_.Cancel();
  stage->Add({{"a", "p"}});
  stage->WaitDone();  // ends without Close
  EXPECT_EQ(stage->Files(), 0);
}

}  // namespace
}  // namespace nuvra::core
