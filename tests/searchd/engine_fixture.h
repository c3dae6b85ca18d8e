// A search engine on a fresh temporary database, with helpers to send JSON
// and wait for tasks, shared by the engine-level tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "searchd/engine.h"
#include "testutil/testutil.h"

namespace nuvra::searchd::testing {

inline jsonobj::Value J(std::string_view text) {
  auto v = jsonobj::ParseValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : jsonobj::Value();
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (engine_) engine_->Stop();
    engine_.reset();
    auto e = Engine::Open(dir_.path() / "db");
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    engine_->Start();
  }

  Engine& engine() { return *engine_; }

  // Waits until every task ran, then returns the task of the summary.
  jsonobj::Value Wait(const ApiResult<std::string>& summary) {
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().ToJson());
    if (!summary) return {};
    auto s = J(*summary);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!engine_->Idle() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto t = engine_->GetTask(s.Find("taskUid")->number_text());
    EXPECT_TRUE(t.has_value());
    return t ? J(*t) : jsonobj::Value();
  }

  // Sends a task and expects it to succeed.
  void Ok(const ApiResult<std::string>& summary) {
    auto t = Wait(summary);
    ASSERT_NE(t.Find("status"), nullptr);
    EXPECT_EQ(t.Find("status")->string_value(), "succeeded") << jsonobj::ToJSON(t);
  }

  jsonobj::Value Search(const std::string& index, std::string_view body) {
    auto r = engine_->Search(index, J(body));
    EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().ToJson());
    return r ? J(*r) : jsonobj::Value();
  }

  // The ids of the hits of a search, in order.
  std::vector<std::string> Ids(const std::string& index, std::string_view body) {
    std::vector<std::string> ids;
    auto r = Search(index, body);
    if (const auto* hits = r.Find("hits")) {
      for (const auto& h : hits->items()) ids.push_back(h.Find("id") ? h.Find("id")->string_value() : "?");
    }
    return ids;
  }

  testutil::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace nuvra::searchd::testing
