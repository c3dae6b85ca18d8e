// SemanticIndex: every passage vector of the search index "files" held in
// the api process's memory as a 4-bit RaBitQ code (200 bytes a passage at
// 384 dimensions), with the catalogue fields searches filter on. It names
// the files nearest to a query vector inside the caller's locations
// (Candidates) and gives exact cosines of given files (ExactSimilarity).
//
// Switched by the experimental flag "compressed-vectors": while it is on,
// Run (a background task of the api process, every 15 s) keeps the index in
// step with the catalogue and the search server, incrementally; while it is
// off the index holds nothing. It covers every account: callers restrict
// each search to the requesting user's locations.
//
// Thread-safety: Run is the only writer (sync, builds, updates, compaction,
// reset one at a time). Ready, Stats and Candidates take the read lock and
// may be called from any thread; a full build fills a private index and
// swaps it in under the write lock, so searches keep the previous one
// meanwhile. ExactSimilarity takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/clock.h"
#include "db/data_version.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

// "%d|%d": the data version the reader sees (0 without a reader or when the
// read fails) and this process's write counter. Changes whenever anything
// commits to the catalogue, here or in the other process.
std::string VersionKey(const db::DataVersionReader* reader);

// Duration notation of a time rounded to the millisecond, as the build log
// lines show it: "850ms", "1.25s", "2m3.5s".
std::string DurationText(std::chrono::milliseconds d);

class SemanticIndex {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds kTick{15};
  static constexpr std::chrono::hours kRebuildAge{6};
  static constexpr std::chrono::hours kRetryWindow{3};

  explicit SemanticIndex(App* app, WallClock clock = SystemClock());
  ~SemanticIndex();

  // The background loop: a pass at once, then every 15 s, until ctx ends.
  void Run(const base::Context& ctx);
  // One pass of the loop: sync while the flag is on and the search server
  // is absent or ready, reset while the flag is off.
  void Tick(const base::Context& ctx, const db::DataVersionReader* reader);
  // Brings the index in step (a full build when not ready or six hours old,
  // else an update); nothing when nothing changed. Errors leave the index as
  // it was.
  Status Sync(const base::Context& ctx, const db::DataVersionReader* reader);

  bool Ready() const;
  // (passages, bytes of their codes).
  std::pair<int64_t, int64_t> Stats() const;
  // Up to n file ids, nearest passage first, each file once: files in one of
  // `locations`, of one of `types` (any when empty), modified within the
  // inclusive bounds (milliseconds since the epoch; a file without a
  // modification time fails any bound). Empty without a ready index, a
  // query of the index's dimension, or n > 0.
  std::vector<std::string> Candidates(std::span<const float> query, const std::set<std::string>& locations,
                                      const std::set<std::string>& types, std::optional<int64_t> after,
                                      std::optional<int64_t> before, int n) const;
  // File id -> largest cosine between the query and one of the file's
  // passage vectors of the query's length, read from the search server.
  Result<std::map<std::string, float>> ExactSimilarity(const base::Context& ctx, const std::vector<std::string>& ids,
                                                       std::span<const float> query) const;

  // The number of file entries kept, superseded ones included, and of dead
  // slots (for tests of compaction).
  std::pair<std::size_t, std::size_t> EntriesAndDeadSlots() const;

  struct State;  // the index proper; public for the implementation's helpers

 private:
  struct Row;
  using Rows = std::map<std::string, Row>;

  Result<Rows> LoadRows(const base::Context& ctx) const;
  Status FullBuild(const base::Context& ctx, const Rows& rows);
  Status Update(const base::Context& ctx, const Rows& rows);
  void Reset();

  App* app_;
  WallClock clock_;
  logx::Logger log_;

  mutable std::shared_mutex mu_;
  std::unique_ptr<State> state_;
  bool ready_ = false;
  TimePoint built_at_{};
  std::string synced_key_;

  std::string last_err_;  // Run's task only
};

}  // namespace nuvra::core
