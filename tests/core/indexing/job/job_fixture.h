// Helpers of the indexing-job tests: a worker container with a user and a
// local location over a temporary folder tree, a provider wrapper that
// counts and can fail reads, and an IndexJobs whose search index is a list
// of captured documents. Header-only (the core test program compiles only
// *_test.cpp files).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/indexing/job/index_jobs.h"
#include "core/test_app.h"
#include "storage/local.h"
#include "testutil/testutil.h"

namespace nuvra::core::indexing::job_testing {

using core::testing::Exec;
using core::testing::QueryInt;
using core::testing::QueryText;

// Wraps the local provider: counts content reads, fails those of chosen
// names, and can list files without a modification time.
class WrappedProvider : public storage::Provider {
 public:
  struct Shared {
    std::atomic<int> reads{0};
    std::mutex mu;
    std::set<std::string> failing;  // file names whose reads fail
    bool drop_times = false;
    // Metadata lookups of these file names fail with the error.
    std::map<std::string, Error> metadata_errors;
    // Sizes reported for these file names instead of their own.
    std::map<std::string, int64_t> sizes;
    // MIME types reported for these file names (a cloud drive's own types).
    std::map<std::string, std::string> mime_types;
    // Called before each content read, with the file's id.
    std::function<void(const std::string& id)> before_read;
  };
  explicit WrappedProvider(Shared* shared) : shared_(shared) {}
  Status Authenticate(const base::Context& ctx, const storage::Credentials& c) override {
    return inner_.Authenticate(ctx, c);
  }
  Status DeleteFile(const base::Context& ctx, const std::string& id, const std::string& root) override {
    return inner_.DeleteFile(ctx, id, root);
  }
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& id,
                                     const std::string& root) override {
    ++shared_->reads;
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      if (shared_->failing.contains(std::filesystem::path(id).filename().string())) {
        return Fail(Error::IO("simulated read failure of " + id));
      }
    }
    if (shared_->before_read) shared_->before_read(id);
    return inner_.GetFileContent(ctx, id, root);
  }
  // A missing file is reported as not found, as remote servers do.
  Result<storage::FileMetadata> GetFileMetadata(const base::Context& ctx, const std::string& id) override {
    const std::string name = std::filesystem::path(id).filename().string();
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      if (auto it = shared_->metadata_errors.find(name); it != shared_->metadata_errors.end()) {
        return Fail(it->second);
      }
    }
    auto meta = inner_.GetFileMetadata(ctx, id);
    if (!meta && !std::filesystem::exists(id)) return Fail(Error::NotFound("sftp.stat " + id + ": no such file"));
    if (meta) {
      std::lock_guard<std::mutex> g(shared_->mu);
      if (auto it = shared_->sizes.find(name); it != shared_->sizes.end()) meta->Size = it->second;
      if (auto it = shared_->mime_types.find(name); it != shared_->mime_types.end()) meta->MimeType = it->second;
    }
    return meta;
  }
  Result<std::vector<storage::File>> ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                               const storage::ListOptions& options) override {
    auto files = inner_.ListFiles(ctx, roots, options);
    if (files && shared_->drop_times) {
      for (auto& f : *files) f.modified_time = storage::Time{};
    }
    return files;
  }

 private:
  Shared* shared_;
  storage::Local inner_;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    root_ = app_.dir() / "tree";
    std::filesystem::create_directories(root_);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'u1@example.com')");
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES ('loc', 'u1', 'local', ?)",
         {root_.string()});
    jobs_ = MakeJobs();
  }

  std::unique_ptr<IndexJobs> MakeJobs(MemoryBudget* memory = nullptr) {
    JobSeams seams = DefaultJobSeams(*app_);
    seams.new_provider = [this](std::string_view, const storage::Deps&) -> Result<std::unique_ptr<storage::Provider>> {
      return std::unique_ptr<storage::Provider>(std::make_unique<WrappedProvider>(&provider_));
    };
    seams.add_documents = [this](const base::Context&,
                                 const std::vector<jsonobj::Value>& docs) -> Result<std::optional<meili::Task>> {
      std::lock_guard<std::mutex> g(docs_mu_);
      batches_.push_back(docs.size());
      for (const auto& d : docs) documents_.push_back(d);
      return std::nullopt;  // nothing to follow
    };
    // The search index is this list: removal deletes the rows and records
    // the document's id.
    seams.remove_indexed_file = [this](const base::Context& ctx, const std::string& file_id) -> Status {
      Status st = app_->db.Tx(ctx, [&](db::Tx& tx) -> Status {
        auto v = tx.Exec("DELETE FROM file_versions WHERE file_id = ?", {file_id});
        if (!v) return Fail(v.error());
        auto f = tx.Exec("DELETE FROM indexed_files WHERE id = ?", {file_id});
        if (!f) return Fail(f.error());
        return {};
      });
      if (st) {
        std::lock_guard<std::mutex> g(docs_mu_);
        removed_.push_back(file_id);
      }
      return st;
    };
    IndexJobs::Options options;
    options.processors = 4;
    options.use_process_gates = false;
    options.memory = memory != nullptr ? memory : &memory_;
    return std::make_unique<IndexJobs>(app_.get(), std::move(seams), options);
  }

  std::filesystem::path Write(const std::string& rel, const std::string& content) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Result<IndexingResult> Run(const std::string& mode = "full", std::vector<std::string> paths = {},
                             bool force = false) {
    IndexOptions o;
    o.Force = force;
    return jobs_->IndexStorageLocation(app_->ctx, "loc", mode, paths, o);
  }

  int64_t Files() { return QueryInt(*app_, "SELECT count(*) FROM indexed_files"); }
  int64_t Versions() { return QueryInt(*app_, "SELECT count(*) FROM file_versions"); }
  std::string JobColumn(const std::string& job_id, const std::string& column) {
    return QueryText(*app_, "SELECT " + column + " FROM indexing_jobs WHERE id = ?", {job_id});
  }
  size_t DocumentCount() {
    std::lock_guard<std::mutex> g(docs_mu_);
    return documents_.size();
  }
  // The captured document texts, joined.
  std::string AllText() {
    std::lock_guard<std::mutex> g(docs_mu_);
    std::string out;
    for (const auto& d : documents_) {
      if (const auto* t = d.Find("fullTextContent")) out += t->string_value() + "\n";
    }
    return out;
  }

  core::testing::TestApp app_;
  std::filesystem::path root_;
  WrappedProvider::Shared provider_;
  MemoryBudget memory_{[] { return int64_t{64} << 20; }};
  std::mutex docs_mu_;
  std::vector<jsonobj::Value> documents_;
  std::vector<size_t> batches_;
  std::vector<std::string> removed_;  // ids of removed documents
  std::unique_ptr<IndexJobs> jobs_;
};

}  // namespace nuvra::core::indexing::job_testing
