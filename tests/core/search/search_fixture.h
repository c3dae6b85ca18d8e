// The search tests' stack: nuvra-searchd and nuvra-embedd behind the
// recording proxy (core/indexing/search_stack.h), the fake model server as
// the language model, and helpers that catalogue files and index them
// through the indexing service. Header-only (the core test program compiles
// only *_test.cpp files).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/auth/auth.h"
#include "core/indexing/search_stack.h"
#include "core/search/ask_service.h"
#include "core/search/search_service.h"
#include "helpers/managed_server.h"
#include "jsonobj/object.h"
#include "llm/fake_model_server.h"

namespace nuvra::core::testing {

inline constexpr const char* kModel = "qwen2.5:0.5b";

class SearchServiceTest : public SearchStackTest {
 protected:
  SearchServiceTest()
      : llm_url_("LLM_URL", model_.url()),
        llm_model_("LLM_MODEL", kModel),
        llm_key_("LLM_API_KEY", std::nullopt),
        llm_timeout_("LLM_TIMEOUT_MS", std::nullopt),
        model_path_("EMBEDDING_MODEL_PATH", (dir_.path() / "model.gguf").string()),
        meili_data_("MEILISEARCH_DATA_PATH", (dir_.path() / "meili").string()) {
    model_.SetModels({kModel});
  }
  ~SearchServiceTest() override { model_.Stop(); }

  void SetUp() override {
    SearchStackTest::SetUp();
    if (HasFatalFailure()) return;
    loc1_ = AddLocation("u1");
    loc2_ = AddLocation("u2");
  }

  // The managed servers find the stand-ins already answering and reuse them;
  // the search server's ready hook sets the index up.
  // Without the embedding server searches stay keyword searches.
  void StartServers(bool with_embedding = true) {
    app_->meili_mgr->Start(app_->ctx);
    if (with_embedding) app_->embed_mgr->Start(app_->ctx);
    auto settled = [&] { return app_->meili_mgr->IsSettled() && (!with_embedding || app_->embed_mgr->IsSettled()); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!settled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(app_->meili_mgr->IsReady());
    ASSERT_EQ(app_->embed_mgr->IsReady(), with_embedding);
  }

  void SetContext(const std::string& user_id, bool on) {
    Exec(*app_, "UPDATE users SET context_enabled = ? WHERE id = ?", {int64_t(on ? 1 : 0), user_id});
  }

  // Catalogues a file of the location's owner and puts its document into the
  // index; returns its id.
  std::string Index(const std::string& location_id, const std::string& owner, const std::string& name,
                    const std::string& file_type, const std::string& text, const std::string& modified_at,
                    const std::string& extra_metadata = "") {
    std::string id = db::NewID();
    std::string metadata = "{\"fullTextContent\":" + jsonobj::QuoteString(text) + extra_metadata + "}";
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "modified_at, metadata) VALUES (?, ?, ?, ?, ?, 'h', ?, jsonb(?))",
         {id, location_id, "/files/" + name, name, file_type, modified_at, metadata});
    auto st = indexing().UpsertSearchIndex(ctx(), ReadRow(id), owner);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return id;
  }

  static auth::AuthenticatedUser User(const std::string& id) { return auth::AuthenticatedUser{id, id + "@x", false}; }

  Result<SearchResult> Search(const std::string& user, SearchParams p) {
    return app_->search->Search(ctx(), User(user), p);
  }
  static SearchParams Q(std::string q) {
    SearchParams p;
    p.q = std::move(q);
    return p;
  }

  // The ids of the hits, in order.
  static std::vector<std::string> IDs(const SearchResult& r) {
    std::vector<std::string> out;
    for (const std::string& h : r.hits) {
      auto v = jsonobj::ParseValue(h);
      out.push_back(v && v->Find("id") ? v->Find("id")->string_value() : "<no id>");
    }
    return out;
  }

  // The body of the last search request the engine received.
  jsonobj::Value LastSearchBody() {
    auto sent = SentTo("POST", "/indexes/files/search");
    if (sent.empty()) return jsonobj::Value();
    auto v = jsonobj::ParseValue(sent.back().body);
    return v ? *v : jsonobj::Value();
  }

  testutil::FakeModelServer model_;
  testutil::ScopedEnv llm_url_, llm_model_, llm_key_, llm_timeout_, model_path_, meili_data_;
  std::string loc1_, loc2_;
};

}  // namespace nuvra::core::testing
