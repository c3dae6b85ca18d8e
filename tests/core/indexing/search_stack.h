// The search stack of the indexing tests: nuvra-searchd and nuvra-embedd of
// this build on ephemeral loopback ports, a recording proxy in front of the
// search server (so tests see every request the backend sends), and a
// container whose clients point at them, on a fresh database. Header-only,
// as the core test program compiles only *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/indexing/indexing.h"
#include "core/indexing/passages.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "embedd/server_process.h"
#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "meili/client.h"
#include "server/http/server.h"

namespace nuvra::core::testing {

inline constexpr const char* kSearchKey = "indexing-test-master-key";
inline constexpr int kDims = 48;

// One request the backend sent to the search server.
struct SentRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

// Forwards every request to the search server and records it.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::string upstream) : upstream_(std::move(upstream)) {
    server::http::Router router;
    router.SetNotFound([this](server::http::Request& r) { return Forward(r); });
    auto s = server::http::Server::Start({}, std::move(router));
    if (s) server_ = std::move(*s);
  }
  std::string url() const { return server_ ? "http://127.0.0.1:" + std::to_string(server_->port()) : ""; }
  std::vector<SentRequest> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }
  // Lets a test change the server's answers: called with each request and
  // the answer's body, returns the body passed on.
  using Rewrite = std::function<std::string(const SentRequest&, std::string body)>;
  void SetRewrite(Rewrite rewrite) {
    std::lock_guard<std::mutex> g(mu_);
    rewrite_ = std::move(rewrite);
  }

 private:
  server::http::Response Forward(server::http::Request& r) {
    Rewrite rewrite;
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back({r.method, r.target, r.body});
      rewrite = rewrite_;
    }
    httpclient::Request req;
    req.method = r.method;
    req.url = upstream_ + r.target;
    req.body = r.body;
    for (const char* h : {"Authorization", "Content-Type"}) {
      if (auto v = r.headers.Get(h)) req.headers.emplace_back(h, std::string(*v));
    }
    req.max_response_bytes = 256ull << 20;
    auto resp = httpclient::Do(base::Context::Background(), req);
    if (!resp) return server::http::Response::Text(502, resp.error().message());
    if (rewrite) resp->body = rewrite({r.method, r.target, r.body}, std::move(resp->body));
    server::http::Response out = server::http::Response::Json(resp->status, std::move(resp->body));
    return out;
  }

  std::string upstream_;
  std::mutex mu_;
  std::vector<SentRequest> sent_;
  Rewrite rewrite_;
  std::unique_ptr<server::http::Server> server_;
};

class SearchStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(searchd_->url().empty());
    ASSERT_FALSE(embedd_->url().empty());
    ASSERT_FALSE(proxy_.url().empty());
    app_ = OpenApp(dir_.path(), "worker");
    ASSERT_NE(app_, nullptr);
    app_->indexing->SetBudgetWait([](const base::Context&) {});
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x'), ('u2', 'b@x')");
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  Indexing& indexing() { return *app_->indexing; }
  const meili::Index& index() { return *app_->meili_index; }
  const base::Context& ctx() { return app_->ctx; }

  std::string AddLocation(const std::string& user_id) {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
         "VALUES (?, ?, 'local', ?, 'active')",
         {id, user_id, "/acct/" + id});
    return id;
  }

  // A catalogued file whose metadata holds the text; returns its id.
  std::string AddFile(const std::string& location_id, const std::string& path, const std::string& text,
                      const std::string& extra_metadata = "") {
    std::string id = db::NewID();
    std::string metadata = "{\"fullTextContent\":" + jsonobj::QuoteString(text) + extra_metadata + "}";
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "metadata) VALUES (?, ?, ?, ?, 'document', 'h', jsonb(?))",
         {id, location_id, path, path.substr(path.rfind('/') + 1), metadata});
    return id;
  }

  db::IndexedFile ReadRow(const std::string& id) {
    auto row = app_->db.QueryRow(ctx(), "SELECT " + std::string(db::kIndexedFileColumns) +
                                            " FROM indexed_files WHERE id = ?",
                                 {id});
    EXPECT_TRUE(row.has_value()) << id;
    if (!row) return {};
    auto f = db::ScanIndexedFile(*row);
    EXPECT_TRUE(f.has_value());
    return f ? *f : db::IndexedFile{};
  }

  // Returns once the engine has applied every write sent so far (it works
  // through its tasks in order).
  void Sync() {
    auto task = index().DeleteDocument(ctx(), "sync-marker-that-never-exists");
    ASSERT_TRUE(task.has_value()) << task.error().Text();
    auto done = app_->meili->WaitTask(ctx(), *task);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }

  // The stored documents (id, fullTextContent, _vectors ...), all of them.
  std::vector<jsonobj::Value> Documents(std::vector<std::string> fields = {}) {
    std::vector<jsonobj::Value> out;
    for (int64_t offset = 0;; offset += 1000) {
      auto page = index().GetDocuments(ctx(), fields, true, 1000, offset);
      EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().Text());
      if (!page) return out;
      const auto& items = page->Find("results")->items();
      out.insert(out.end(), items.begin(), items.end());
      if (items.size() < 1000) return out;
    }
  }

  std::optional<jsonobj::Value> Document(const std::string& id) {
    auto got = index().FetchDocuments(ctx(), {id}, {}, true);
    if (!got) return std::nullopt;
    const auto& items = got->Find("results")->items();
    if (items.empty()) return std::nullopt;
    return items.front();
  }

  std::map<std::string, std::string> index_embedders() {
    auto e = index().GetEmbedders(ctx());
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
    return e ? *e : std::map<std::string, std::string>{};
  }

  // The requests of a method whose path (before "?") is path.
  std::vector<SentRequest> SentTo(const std::string& method, const std::string& path) {
    std::vector<SentRequest> out;
    for (auto& r : proxy_.Sent()) {
      if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::unique_ptr<embedd::testing::ServerProcess> searchd_ = embedd::testing::StartSearchd(dir_, kSearchKey);
  std::unique_ptr<embedd::testing::ServerProcess> embedd_ = embedd::testing::StartEmbedd(dir_, kDims);
  RecordingProxy proxy_{searchd_->url()};
  testutil::ScopedEnv meili_url_{"MEILISEARCH_URL", proxy_.url()};
  testutil::ScopedEnv meili_key_{"MEILISEARCH_API_KEY", kSearchKey};
  testutil::ScopedEnv embed_url_{"EMBEDDING_URL", embedd_->url()};
  testutil::ScopedEnv dims_{"EMBEDDING_DIMENSIONS", std::to_string(kDims)};
  std::unique_ptr<App> app_;
};

// The number of array elements of a JSON array text.
inline size_t ArrayLength(const std::string& json) {
  auto v = jsonobj::ParseValue(json);
  return v && v->is_array() ? v->items().size() : 0;
}

// A text of n passages.
inline std::string TextOfPassages(size_t n, const std::string& word = "housing") {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    std::string sentence;
    while (sentence.size() < 600) sentence += word + " pump part " + std::to_string(i) + " ";
    t += sentence + ". ";
  }
  return t;
}

}  // namespace nuvra::core::testing
