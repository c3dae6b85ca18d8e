#include "core/search/exact_text_index.h"

#include <fmt/format.h>

#include <mutex>

#include "core/app.h"
#include "core/experimental.h"
#include "core/search/semantic_index.h"
#include "db/db.h"
#include "experimental/fmindex/lower.h"
#include "helpers/resource_budget.h"

namespace nuvra::core {
namespace {

constexpr std::string_view kFlag = "exact-text-index";

// A column as text: NULL empty, numbers in their decimal form.
std::string TextOf(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kNull: return "";
    case db::Value::Kind::kInt: return std::to_string(v.int_value());
    case db::Value::Kind::kFloat: return fmt::format("{}", v.float_value());
    default: return v.bytes();
  }
}

}  // namespace

ExactTextIndex::ExactTextIndex(App* app)
    : app_(app),
      log_("ExactTextIndex"),
      budget_wait_([](const base::Context& ctx) { helpers::ProcessBudget().Wait(ctx); }) {}

ExactTextIndex::~ExactTextIndex() = default;

void ExactTextIndex::Run(const base::Context& ctx) {
  std::optional<db::DataVersionReader> reader;
  if (auto r = app_->db.NewDataVersionReader(ctx)) reader = std::move(*r);
  do {
    Tick(ctx, reader ? &*reader : nullptr);
  } while (ctx.SleepFor(kTick));
}

void ExactTextIndex::Tick(const base::Context& ctx, const db::DataVersionReader* reader) {
  if (!app_->experimental->On(kFlag)) {
    Reset();
    return;
  }
  if (auto st = Sync(ctx, reader); !st) {
    if (ctx.Done()) return;
    if (st.error().message() != last_err_) {
      log_.Warn("Exact text index sync failed: {}", st.error().message());
      last_err_ = st.error().message();
    }
  } else {
    last_err_.clear();
  }
}

Status ExactTextIndex::Sync(const base::Context& ctx, const db::DataVersionReader* reader) {
  const std::string key = VersionKey(reader);
  {
    std::shared_lock lock(mu_);
    if (ready_ && key == synced_key_) return {};
  }
  // The reads run on their own context: a sync is abandoned between
  // locations, never inside a query.
  const base::Context bg = base::Context::Background();
  std::map<std::string, std::string> sigs;
  Status st = app_->db.QueryEach(
      bg,
      R"(SELECT "storage_location_id", count(*), max("updated_at") FROM "indexed_files" )"
      R"(WHERE json_extract("metadata", '$.fullTextContent') IS NOT NULL GROUP BY "storage_location_id")",
      {}, [&sigs](const db::Row& r) -> Status {
        db::Value loc, newest;
        int64_t count = 0;
        if (auto s = r.Scan(&loc, &count, &newest); !s) return s;
        sigs[TextOf(loc)] = fmt::format("{}|{}", count, TextOf(newest));
        return {};
      });
  if (!st) return st;
  {
    std::unique_lock lock(mu_);
    std::erase_if(locs_, [&sigs](const auto& entry) { return !sigs.contains(entry.first); });
  }
  for (const auto& [id, sig] : sigs) {
    {
      std::shared_lock lock(mu_);
      auto it = locs_.find(id);
      if (it != locs_.end() && it->second.sig == sig) continue;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    if (!app_->experimental->On(kFlag)) return {};  // the next tick resets
    auto built = BuildLocation(ctx, id, sig);
    if (!built) return Fail(built.error());
    std::unique_lock lock(mu_);
    locs_[id] = std::move(*built);
  }
  std::unique_lock lock(mu_);
  ready_ = true;
  synced_key_ = key;
  return {};
}

Result<ExactTextIndex::Location> ExactTextIndex::BuildLocation(const base::Context& ctx,
                                                               const std::string& location_id,
                                                               const std::string& sig) {
  const auto started = std::chrono::steady_clock::now();
  Location loc;
  loc.sig = sig;
  std::vector<std::string> ids, texts;
  int64_t pending = 0;

  auto flush = [&]() -> Status {
    if (texts.empty()) return {};
    budget_wait_(ctx);
    std::vector<std::string_view> docs(texts.begin(), texts.end());
    auto ix = fmindex::Index::Build(docs, kSampleRate);
    if (!ix) return Fail(ix.error());
    loc.bytes += ix->Stats().total_bytes;
    loc.shards.push_back({std::make_shared<const fmindex::Index>(std::move(*ix)), std::move(ids)});
    ids.clear();
    texts.clear();
    pending = 0;
    return {};
  };

  // Shards are built as the rows arrive, so at most one shard's text is
  // held at a time.
  Status st = app_->db.QueryEach(
      base::Context::Background(),
      R"(SELECT "id", json_extract("metadata", '$.fullTextContent') FROM "indexed_files" )"
      R"(WHERE "storage_location_id" = ? AND json_extract("metadata", '$.fullTextContent') IS NOT NULL)",
      {location_id}, [&](const db::Row& r) -> Status {
        std::string id;
        db::Value value;
        if (auto s = r.Scan(&id, &value); !s) return s;
        std::string text = TextOf(value);
        if (text.empty()) return {};
        const auto size = static_cast<int64_t>(text.size());
        if (size + pending > kShardBytes && !texts.empty()) {
          if (auto s = flush(); !s) return s;
        }
        ids.push_back(std::move(id));
        texts.push_back(std::move(text));
        pending += size;
        return {};
      });
  if (!st) return Fail(st.error());
  if (auto s = flush(); !s) return Fail(s.error());

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started +
                                                                           std::chrono::microseconds(500));
  log_.Log("Exact text index for location {}: {} shard(s), {:.1f} MB, built in {}", location_id, loc.shards.size(),
           static_cast<double>(loc.bytes) / 1'000'000, DurationText(took));
  return loc;
}

void ExactTextIndex::Reset() {
  std::unique_lock lock(mu_);
  if (locs_.empty() && !ready_) return;
  locs_.clear();
  ready_ = false;
  synced_key_.clear();
}

bool ExactTextIndex::Ready() const {
  std::shared_lock lock(mu_);
  return ready_;
}

std::pair<int64_t, int64_t> ExactTextIndex::Stats() const {
  std::shared_lock lock(mu_);
  int64_t shards = 0, bytes = 0;
  for (const auto& [id, loc] : locs_) {
    shards += static_cast<int64_t>(loc.shards.size());
    bytes += loc.bytes;
  }
  return {shards, bytes};
}

std::vector<std::size_t> ExactTextIndex::ShardSizes(const std::string& location) const {
  std::shared_lock lock(mu_);
  std::vector<std::size_t> out;
  if (auto it = locs_.find(location); it != locs_.end()) {
    for (const Shard& s : it->second.shards) out.push_back(s.ids.size());
  }
  return out;
}

std::pair<std::vector<std::string>, bool> ExactTextIndex::Matches(std::string_view query,
                                                                  const std::vector<std::string>& locations) const {
  if (fmindex::CodePoints(query) < kMinCodePoints) return {{}, false};
  std::shared_lock lock(mu_);
  std::vector<const Location*> given;
  for (const std::string& id : locations) {
    if (auto it = locs_.find(id); it != locs_.end()) given.push_back(&it->second);
  }
  // Counting locates nothing; the documents are collected only when the
  // occurrences are few.
  int64_t total = 0;
  for (const Location* loc : given) {
    for (const Shard& s : loc->shards) total += s.ix->Count(query);
  }
  if (total > kMaxOccurrences) return {{}, false};
  std::vector<std::string> out;
  for (const Location* loc : given) {
    for (const Shard& s : loc->shards) {
      const auto room = kMaxFiles + 1 - static_cast<int64_t>(out.size());
      for (int64_t d : s.ix->Docs(query, room)) out.push_back(s.ids[static_cast<std::size_t>(d)]);
      if (static_cast<int64_t>(out.size()) > kMaxFiles) return {{}, false};
    }
  }
  return {out, true};
}

}  // namespace nuvra::core
