// ExactTextIndex: the extracted text of every indexed file held in the api
// process's memory as FM-indexes, one set of shards (at most 8 MiB of text
// each) per storage location. Matches names the files whose text holds a
// query as an exact, case-insensitive substring.
//
// Switched by the experimental flag "exact-text-index": while it is on, Run
// (a background task of the api process: a pass at once, then every 30 s)
// rebuilds the locations whose text changed; while it is off the index holds
// nothing. It covers every account: callers pass only the requesting user's
// locations.
//
// Thread-safety: Run is the only writer. A location is built without the
// lock and stored under the write lock, so searches may see some locations
// rebuilt and others not yet during a sync. Ready, Stats and Matches take
// the read lock; the FM-indexes are immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/data_version.h"
#include "experimental/fmindex/fmindex.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

class ExactTextIndex {
 public:
  static constexpr std::chrono::seconds kTick{30};
  static constexpr int64_t kShardBytes = 8 << 20;
  static constexpr int kSampleRate = 32;
  static constexpr int64_t kMinCodePoints = 3;
  static constexpr int64_t kMaxOccurrences = 2000;
  static constexpr int64_t kMaxFiles = 100;

  using BudgetWait = std::function<void(const base::Context&)>;

  explicit ExactTextIndex(App* app);
  ~ExactTextIndex();

  // The background loop: a pass at once, then every 30 s, until ctx ends.
  void Run(const base::Context& ctx);
  // One pass: sync while the flag is on (a failure logged once per distinct
  // text), reset while it is off.
  void Tick(const base::Context& ctx, const db::DataVersionReader* reader);
  // Rebuilds the locations whose signature changed and drops those left
  // without text; nothing while the version key is unchanged.
  Status Sync(const base::Context& ctx, const db::DataVersionReader* reader);

  bool Ready() const;
  // (shards, bytes of their indexes).
  std::pair<int64_t, int64_t> Stats() const;
  // Ids of files in the given locations whose text holds the query; false
  // (and no ids) when the query has fewer than 3 code points, occurs more
  // than 2,000 times or in more than 100 files.
  std::pair<std::vector<std::string>, bool> Matches(std::string_view query,
                                                    const std::vector<std::string>& locations) const;

  // Replaces the resource-budget wait before each shard build (tests).
  void SetBudgetWait(BudgetWait wait) { budget_wait_ = std::move(wait); }
  // The number of files of each shard of a location, in build order (tests).
  std::vector<std::size_t> ShardSizes(const std::string& location) const;

 private:
  struct Shard {
    std::shared_ptr<const fmindex::Index> ix;
    std::vector<std::string> ids;  // entry k is document k of ix
  };
  struct Location {
    std::string sig;
    std::vector<Shard> shards;
    int64_t bytes = 0;
  };

  Result<Location> BuildLocation(const base::Context& ctx, const std::string& location_id, const std::string& sig);
  void Reset();

  App* app_;
  logx::Logger log_;
  BudgetWait budget_wait_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Location> locs_;
  bool ready_ = false;
  std::string synced_key_;

  std::string last_err_;  // Run's task only
};

}  // namespace nuvra::core
