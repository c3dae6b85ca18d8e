/*
 * Keeps an in-memory compressed copy of the engine's passage vectors while the
 * "compressed-vectors" experimental flag is on, for filtered nearest-neighbour lookups. Run calls
 * Tick every kTick; Tick clears everything when the flag is off and otherwise calls Sync, which
 * compares a database version key, retry timers and build age to choose between doing nothing, a
 * FullBuild paging through all engine documents, or an Update fetching only new, changed or
 * retry-due ids. Rows of indexed_files decide which ids belong and carry the location, type and
 * modification time used for filtering. Shared state sits behind mu_: readers take it shared,
 * builds fetch without it and swap or modify under the exclusive lock. Candidates ranks slots by
 * estimated distance, and ExactSimilarity recomputes scores from fetched vectors.
 */
#include "core/search/semantic_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/app.h"
#include "core/experimental.h"
#include "db/db.h"
#include "db/nullable.h"
#include "db/write_counter.h"
#include "experimental/rabitq/quantizer.h"
#include "helpers/managed_server.h"
#include "helpers/resource_budget.h"
#include "jsonobj/value.h"
#include "meili/index.h"

namespace nuvra::core {
namespace {

constexpr std::string_view kFlag = "compressed-vectors";
// Bits per dimension and the seed given to every Quantizer::New call, so each training run starts
// from the same seed.
constexpr int kBits = 4;
constexpr std::uint64_t kSeed = 24301;
// Cap on passages used to train the quantiser.
constexpr std::size_t kTrainingVectors = 2000;
// Documents per page when FullBuild lists the whole index.
constexpr int64_t kPageSize = 500;
// Ids per request when fetching specific documents.
constexpr std::size_t kFetchBatch = 100;
// What one passage costs as 384 single-precision values, for the log line.
constexpr double kFloatBytesPerPassage = 1536;

using Vectors = std::vector<std::vector<float>>;

// A copy scaled to unit length (the sum of squares in double precision); a
// zero vector stays zero.
std::vector<float> Unit(std::span<const float> v) {
  // e.g. [3,4]: sum 25, scale 0.2, result [0.6,0.8].
  std::vector<float> out(v.begin(), v.end());
  double sum = 0;
  for (float x : out) sum += static_cast<double>(x) * x;
  if (sum > 0) {
    const auto scale = static_cast<float>(1 / std::sqrt(sum));
    for (float& x : out) x *= scale;
  }
  return out;
}

// Narrows each number to single precision.
std::vector<float> NumbersOf(const jsonobj::Value& array) {
  std::vector<float> out;
  out.reserve(array.items().size());
  for (const auto& x : array.items()) out.push_back(static_cast<float>(x.number()));
  return out;
}

// The passage vectors of one document ("_vectors" -> "default" ->
// "embeddings"), each scaled to unit length; empty ones are dropped. A
// single flat vector counts as one passage.
Vectors PreparedVectors(const jsonobj::Value& doc) {
  Vectors out;
  const jsonobj::Value* vectors = doc.Find("_vectors");
  const jsonobj::Value* def = vectors ? vectors->Find("default") : nullptr;
  // The engine answers {"embeddings": [...], "regenerate": ...}; a bare list
  // is read the same way.
  const jsonobj::Value* embeddings = def && def->is_object() ? def->Find("embeddings") : def;
  if (!embeddings || !embeddings->is_array()) return out;
  const auto& items = embeddings->items();
  // The first item decides the shape: a leading number makes the whole list one passage.
  if (!items.empty() && items.front().is_number()) {
    out.push_back(Unit(NumbersOf(*embeddings)));
    return out;
  }
  for (const auto& e : items) {
    // Items that are not arrays or are empty are skipped, so a document can yield no passages.
    if (!e.is_array() || e.items().empty()) continue;
    out.push_back(Unit(NumbersOf(e)));
  }
  return out;
}

// A document id in its default text form.
std::string IdText(const jsonobj::Value& id) {
  if (id.is_string()) return id.string_value();
  if (id.is_number()) return id.number_text();
  if (id.is_bool()) return id.bool_value() ? "true" : "false";
  return "";
}

// Null when the page has no "results" array; callers then treat the page as holding no documents.
const std::vector<jsonobj::Value>* ResultsOf(const jsonobj::Value& page) {
  const jsonobj::Value* results = page.Find("results");
  return results && results->is_array() ? &results->items() : nullptr;
}

}  // namespace

// Per-id columns of indexed_files; updated is updated_at in text form, compared to spot changed
// files.
struct SemanticIndex::Row {
  std::string updated;
  std::string loc;
  std::string ftype;
  int64_t mod_ms = 0;
  bool has_mod = false;
};

// Everything one build owns. Each passage has a slot, the index of its code in codes; files only
// grows, with superseded or deleted entries marked gone until Compact drops them.
struct SemanticIndex::State {
  struct File {
    std::string id;
    std::string updated;
    int32_t loc = 0;
    int32_t ftype = 0;
    int64_t mod_ms = 0;
    bool has_mod = false;
    std::vector<int32_t> slots;
    // Set when a file entered with no passages; with tries and last_try it drives the retry
    // backoff.
    std::optional<TimePoint> empty_since;
    int tries = 0;
    std::optional<TimePoint> last_try;
    bool gone = false;

    // Retries only live files still without passages and within kRetryWindow of first being empty;
    // the wait after the last try doubles per try, capped at 2^12 ticks, e.g. tries=3 waits 8
    // ticks, and a file never retried is due at once.
    bool RetryDue(TimePoint now) const {
      if (gone || !empty_since) return false;
      if (now - *empty_since > kRetryWindow) return false;
      if (!last_try) return true;
      return now - *last_try >= kTick * (int64_t{1} << std::min(tries, 12));
    }
  };

  std::optional<rabitq::Quantizer> q;
  rabitq::CodeBlocks codes;         // slot s is code s
  // Lets a slot find its file; dead slots keep their code until Compact.
  std::vector<int32_t> slot_file;   // slot -> entry in files, -1 when dead
  std::vector<File> files;
  std::unordered_map<std::string, int32_t> by_id;
  // Count of slots marked -1.
  std::size_t dead = 0;
  // Locations and types share one interned table so each File stores small integers instead of
  // strings.
  std::unordered_map<std::string, int32_t> names;
  std::vector<std::string> name_list;

  // Bytes per packed code; 0 before a quantiser exists.
  std::size_t Stride() const { return q ? q->PackedBytes() : 0; }
  std::size_t Slots() const { return slot_file.size(); }

  int32_t Intern(const std::string& text) {
    // A seen text returns its index; new text gets the next index in name_list.
    auto [it, added] = names.emplace(text, static_cast<int32_t>(name_list.size()));
    if (added) name_list.push_back(text);
    return it->second;
  }

  // Marks the file gone and its slots dead, counting each slot once, and drops the id from by_id;
  // the codes stay until Compact.
  void Kill(File& f) {
    f.gone = true;
    for (int32_t s : f.slots) {
      if (slot_file[static_cast<std::size_t>(s)] != -1) {
        slot_file[static_cast<std::size_t>(s)] = -1;
        ++dead;
      }
    }
    by_id.erase(f.id);
  }

  // Enters a file with its prepared vectors; one of another dimension than
  // the quantiser's is left out. A file left without a passage is noted as
  // empty since empty_time. A live entry of the same id is superseded.
  File& Add(const std::string& id, const Vectors& vectors, std::optional<TimePoint> empty_time, const Row& row) {
    File f;
    f.id = id;
    f.updated = row.updated;
    f.loc = Intern(row.loc);
    f.ftype = Intern(row.ftype);
    f.mod_ms = row.mod_ms;
    f.has_mod = row.has_mod;
    // The new entry's position, taken before the push so slot_file can point to it.
    const auto index = static_cast<int32_t>(files.size());
    if (q) {
      for (const auto& v : vectors) {
        // Passages of a dimension other than the quantiser's are skipped; without a quantiser no
        // passage is stored and the file enters empty.
        if (v.size() != static_cast<std::size_t>(q->Dim())) continue;
        f.slots.push_back(static_cast<int32_t>(Slots()));
        // The code store gets its packed width lazily, on the first append.
        if (codes.Size() == 0) codes = rabitq::CodeBlocks(q->PackedBytes());
        codes.Append(q->Pack(q->Encode(v)));
        slot_file.push_back(index);
      }
    }
    // Only a caller that passes a time marks an empty file for retries.
    if (f.slots.empty() && empty_time) f.empty_since = empty_time;
    if (auto it = by_id.find(id); it != by_id.end()) {
      File& old = files[static_cast<std::size_t>(it->second)];
      // The older entry's slots die before by_id points to the new one.
      if (!old.gone) Kill(old);
    }
    files.push_back(std::move(f));
    by_id[id] = index;
    // The reference stays valid only until files grows again.
    return files.back();
  }

  // Copies live files and their codes into fresh arrays, renumbering slots and file indexes, then
  // rebuilds by_id; the name tables are kept as they are.
  void Compact() {
    std::vector<File> kept;
    rabitq::CodeBlocks new_codes(Stride());
    std::vector<int32_t> new_slot_file;
    for (File& f : files) {
      if (f.gone) continue;
      const auto index = static_cast<int32_t>(kept.size());
      std::vector<int32_t> slots;
      for (int32_t s : f.slots) {
        slots.push_back(static_cast<int32_t>(new_slot_file.size()));
        new_codes.Append(codes.Get(static_cast<std::size_t>(s)));
        new_slot_file.push_back(index);
      }
      f.slots = std::move(slots);
      kept.push_back(std::move(f));
    }
    files = std::move(kept);
    codes = std::move(new_codes);
    slot_file = std::move(new_slot_file);
    by_id.clear();
    for (std::size_t i = 0; i < files.size(); ++i) by_id[files[i].id] = static_cast<int32_t>(i);
    dead = 0;
  }

  bool AnyRetryDue(TimePoint now) const {
    return std::any_of(files.begin(), files.end(), [now](const File& f) { return f.RetryDue(now); });
  }
};

// The database data version (0 without a reader or when the read fails) joined with the write
// version, e.g. "17|3"; Sync re-syncs whenever this text changes.
std::string VersionKey(const db::DataVersionReader* reader) {
  int64_t version = 0;
  if (reader && *reader) {
    if (auto v = reader->Read()) version = *v;
  }
  return fmt::format("{}|{}", version, db::WriteVersion());
}

// e.g. 0 gives "0s", 250 gives "250ms", 1500 gives "1.5s", 60000 gives "1m0s", 3723000 gives
// "1h2m3s": fractional seconds lose trailing zeros and a bare point.
std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto seconds = [](int64_t millis) {
    std::string s = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
  };
  const int64_t minutes = ms / 60000, hours = minutes / 60;
  if (minutes == 0) return seconds(ms);
  if (hours == 0) return fmt::format("{}m{}", minutes, seconds(ms % 60000));
  return fmt::format("{}h{}m{}", hours, minutes % 60, seconds(ms % 60000));
}

SemanticIndex::SemanticIndex(App* app, WallClock clock)
    : app_(app), clock_(std::move(clock)), log_("CompressedSemanticIndex"), state_(std::make_unique<State>()) {}

SemanticIndex::~SemanticIndex() = default;

void SemanticIndex::Run(const base::Context& ctx) {
  std::optional<db::DataVersionReader> reader;
  // Without a version reader the key's data part stays 0, so changes are caught only through the
  // write version, retries or the rebuild age.
  if (auto r = app_->db.NewDataVersionReader(ctx)) reader = std::move(*r);
  // Ticks once at once, then after each kTick sleep until SleepFor reports the context is done.
  do {
    Tick(ctx, reader ? &*reader : nullptr);
  } while (ctx.SleepFor(kTick));
}

void SemanticIndex::Tick(const base::Context& ctx, const db::DataVersionReader* reader) {
  // Turning the flag off frees the index, so a later flag on starts with a full build.
  if (!app_->experimental->On(kFlag)) {
    Reset();
    return;
  }
  // While the engine is starting the tick is skipped with no error.
  if (app_->meili_mgr && !app_->meili_mgr->IsReady()) return;
  if (auto st = Sync(ctx, reader); !st) {
    if (ctx.Done()) return;
    // A sync error is logged only when its message differs from the last one, and a success clears
    // it, so a lasting fault logs once; cancellation is not logged.
    if (st.error().message() != last_err_) {
      log_.Warn("Compressed semantic index sync failed: {}", st.error().message());
      last_err_ = st.error().message();
    }
  } else {
    last_err_.clear();
  }
}

Status SemanticIndex::Sync(const base::Context& ctx, const db::DataVersionReader* reader) {
  // The key is read before loading, so writes landing during the sync change the key again and
  // cause another sync next tick.
  const std::string key = VersionKey(reader);
  const TimePoint now = clock_();
  bool ready, unchanged, due;
  TimePoint built_at;
  {
    std::shared_lock lock(mu_);
    ready = ready_;
    built_at = built_at_;
    unchanged = key == synced_key_;
    due = state_->AnyRetryDue(now);
  }
  // Even with nothing changed, an index older than kRebuildAge is rebuilt in full.
  const bool old = now - built_at >= kRebuildAge;
  if (ready && unchanged && !due && !old) return {};
  auto rows = LoadRows(ctx);
  if (!rows) return Fail(rows.error());
  // A full build runs when nothing is ready yet or the index is old; otherwise only the
  // differences are applied.
  Status st = (!ready || old) ? FullBuild(ctx, *rows) : Update(ctx, *rows);
  if (!st) return st;
  std::unique_lock lock(mu_);
  // The key is stored only after success, so a failed sync is retried next tick.
  synced_key_ = key;
  return {};
}

Result<SemanticIndex::Rows> SemanticIndex::LoadRows(const base::Context& ctx) const {
  Rows rows;
  Status st = app_->db.QueryEach(
      ctx, R"(SELECT "id", "updated_at", "storage_location_id", "file_type", "modified_at" FROM "indexed_files")", {},
      [&rows](const db::Row& r) -> Status {
        std::string id;
        db::Value updated;
        std::string loc, ftype;
        db::Time modified;
        if (auto s = r.Scan(&id, &updated, &loc, &ftype, &modified); !s) return s;
        Row row;
        // updated_at is turned into text whatever its column type, with null left as an empty
        // string, so any change in value registers.
        switch (updated.kind()) {
          case db::Value::Kind::kNull: break;
          case db::Value::Kind::kInt: row.updated = std::to_string(updated.int_value()); break;
          case db::Value::Kind::kFloat: row.updated = fmt::format("{}", updated.float_value()); break;
          default: row.updated = updated.bytes(); break;
        }
        row.loc = std::move(loc);
        row.ftype = std::move(ftype);
        // A null modified_at leaves has_mod false; Candidates then drops the file whenever a date
        // bound is given.
        if (modified.Valid) {
          row.has_mod = true;
          row.mod_ms = std::chrono::duration_cast<std::chrono::milliseconds>(modified.T.time_since_epoch()).count();
        }
        rows.emplace(std::move(id), std::move(row));
        return {};
      });
  if (!st) return Fail(st.error());
  return rows;
}

Status SemanticIndex::FullBuild(const base::Context& ctx, const Rows& rows) {
  const auto started = std::chrono::steady_clock::now();
  // Built in a fresh State and swapped in only at the end, so readers keep the old index
  // throughout.
  auto fresh = std::make_unique<State>();
  Vectors training;
  std::vector<std::pair<std::string, Vectors>> pending;
  std::unordered_set<std::string> seen;

  auto flush = [&]() -> Status {
    // The quantiser's dimension comes from the first training passage; documents wait in pending
    // until training is full or the listing ends, then all are encoded.
    if (!fresh->q && !training.empty()) {
      auto q = rabitq::Quantizer::New(static_cast<int>(training.front().size()), kBits, training, kSeed);
      if (!q) return Fail(q.error());
      fresh->q = std::move(*q);
    }
    const TimePoint now = clock_();
    for (const auto& [id, vectors] : pending) fresh->Add(id, vectors, now, rows.at(id));
    pending.clear();
    return {};
  };

  for (int64_t offset = 0;; offset += kPageSize) {
    if (ctx.Done()) return Fail(ctx.Err());
    // With the flag turned off mid-build it returns without installing the new state.
    if (!app_->experimental->On(kFlag)) return {};  // the next tick resets
    helpers::ProcessBudget().Wait(ctx);
    auto page = app_->meili_index->GetDocuments(ctx, {"id", "_vectors"}, true, kPageSize, offset);
    if (!page) return Fail(page.error().ToError());
    const auto* docs = ResultsOf(*page);
    const std::size_t count = docs ? docs->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const jsonobj::Value& doc = (*docs)[i];
      const jsonobj::Value* id_value = doc.Find("id");
      std::string id = id_value ? IdText(*id_value) : "";
      // Ids missing from indexed_files or already seen on an earlier page are skipped.
      if (!rows.contains(id) || !seen.insert(id).second) continue;
      Vectors vectors = PreparedVectors(doc);
      // Whole documents are added, so training can pass kTrainingVectors by one document's
      // passages.
      if (!fresh->q && training.size() < kTrainingVectors) training.insert(training.end(), vectors.begin(), vectors.end());
      pending.emplace_back(std::move(id), std::move(vectors));
    }
    if (fresh->q || training.size() >= kTrainingVectors) {
      if (auto st = flush(); !st) return st;
    }
    // A short page means the listing is over.
    if (count < static_cast<std::size_t>(kPageSize)) break;
  }
  if (auto st = flush(); !st) return st;
  const TimePoint now = clock_();
  // Table rows the engine did not list enter with no passages, marked empty now so retries pick
  // them up.
  for (const auto& [id, row] : rows) {
    if (!seen.contains(id)) fresh->Add(id, {}, now, row);
  }

  std::pair<int64_t, int64_t> stats;
  {
    std::unique_lock lock(mu_);
    state_ = std::move(fresh);
    ready_ = true;
    built_at_ = clock_();
    stats = {static_cast<int64_t>(state_->Slots() - state_->dead),
             static_cast<int64_t>((state_->Slots() - state_->dead) * state_->Stride())};
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started +
                                                                           std::chrono::microseconds(500));
  log_.Log("Compressed semantic index built: {} passages in {:.1f} MB (float32 would be {:.1f} MB), {}", stats.first,
           static_cast<double>(stats.second) / 1'000'000,
           static_cast<double>(stats.first) * kFloatBytesPerPassage / 1'000'000, DurationText(took));
  return {};
}

// Plans under the shared lock, fetches with no lock held, then applies everything under the
// exclusive lock.
Status SemanticIndex::Update(const base::Context& ctx, const Rows& rows) {
  const TimePoint now = clock_();
  std::vector<std::string> fetch;
  std::vector<std::string> removed;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, row] : rows) {
      auto it = state_->by_id.find(id);
      if (it == state_->by_id.end()) {
        fetch.push_back(id);
        continue;
      }
      const State::File& f = state_->files[static_cast<std::size_t>(it->second)];
      // A known id is refetched when its updated text changed or its empty-file retry is due.
      if (f.updated != row.updated || f.RetryDue(now)) fetch.push_back(id);
    }
    for (const auto& [id, index] : state_->by_id) {
      if (!rows.contains(id)) removed.push_back(id);
    }
  }

  std::unordered_map<std::string, Vectors> fetched;
  std::vector<const std::vector<float>*> gathered;  // in fetch order, for training
  for (std::size_t start = 0; start < fetch.size(); start += kFetchBatch) {
    if (ctx.Done()) return Fail(ctx.Err());
    helpers::ProcessBudget().Wait(ctx);
    const std::vector<std::string> batch(fetch.begin() + static_cast<std::ptrdiff_t>(start),
                                         fetch.begin() + static_cast<std::ptrdiff_t>(std::min(start + kFetchBatch, fetch.size())));
    auto page = app_->meili_index->FetchDocuments(ctx, batch, {"id", "_vectors"}, true);
    if (!page) return Fail(page.error().ToError());
    if (const auto* docs = ResultsOf(*page)) {
      for (const auto& doc : *docs) {
        const jsonobj::Value* id_value = doc.Find("id");
        if (!id_value) continue;
        // Ids the engine does not return stay out of fetched and enter with no passages.
        fetched[IdText(*id_value)] = PreparedVectors(doc);
      }
    }
  }

  std::unique_lock lock(mu_);
  State& s = *state_;
  // When no quantiser exists yet it is trained here, on up to kTrainingVectors passages taken in
  // fetch order.
  if (!s.q) {
    Vectors training;
    for (const auto& id : fetch) {
      auto it = fetched.find(id);
      if (it == fetched.end()) continue;
      for (const auto& v : it->second) {
        if (training.size() >= kTrainingVectors) break;
        training.push_back(v);
      }
    }
    if (!training.empty()) {
      auto q = rabitq::Quantizer::New(static_cast<int>(training.front().size()), kBits, training, kSeed);
      if (!q) return Fail(q.error());
      s.q = std::move(*q);
    }
  }
  for (const auto& id : removed) {
    // Deleted rows are killed before the fetched files are re-added.
    if (auto it = s.by_id.find(id); it != s.by_id.end()) s.Kill(s.files[static_cast<std::size_t>(it->second)]);
  }
  static const Vectors kNone;
  for (const auto& id : fetch) {
    const Row& row = rows.at(id);
    TimePoint found = now;
    int tries = 0;
    if (auto it = s.by_id.find(id); it != s.by_id.end()) {
      const State::File& old = s.files[static_cast<std::size_t>(it->second)];
      // A retry of an unchanged file keeps its first empty time and counts one more try; a changed
      // file restarts the window with tries 0. E.g. empty since T0 with tries 2 and still empty:
      // empty_since T0, tries 3, last_try now.
      if (old.empty_since && old.updated == row.updated) {
        found = *old.empty_since;
        tries = old.tries + 1;
      }
    }
    auto it = fetched.find(id);
    State::File& f = s.Add(id, it == fetched.end() ? kNone : it->second, found, row);
    if (f.empty_since) {
      f.tries = tries;
      f.last_try = now;
    }
  }
  // Compacts when over 1000 slots are dead and they exceed a third of all slots: 1200 dead of 3000
  // compacts, 1200 of 4000 does not (4000/3 is 1333).
  if (s.dead > 1000 && s.dead > s.Slots() / 3) s.Compact();
  return {};
}

void SemanticIndex::Reset() {
  std::unique_lock lock(mu_);
  // Already empty and not ready: nothing to clear.
  if (!state_->q && !ready_) return;
  state_ = std::make_unique<State>();
  ready_ = false;
  // Clearing the key makes the next sync run again rather than see an unchanged version.
  synced_key_.clear();
}

bool SemanticIndex::Ready() const {
  std::shared_lock lock(mu_);
  return ready_;
}

std::pair<int64_t, int64_t> SemanticIndex::Stats() const {
  std::shared_lock lock(mu_);
  const auto passages = static_cast<int64_t>(state_->Slots() - state_->dead);
  // Live passages and their packed bytes; bytes are 0 before a quantiser exists.
  return {passages, state_->q ? passages * static_cast<int64_t>(state_->Stride()) : 0};
}

std::pair<std::size_t, std::size_t> SemanticIndex::EntriesAndDeadSlots() const {
  std::shared_lock lock(mu_);
  return {state_->files.size(), state_->dead};
}

std::vector<std::string> SemanticIndex::Candidates(std::span<const float> query, const std::set<std::string>& locations,
                                                   const std::set<std::string>& types, std::optional<int64_t> after,
                                                   std::optional<int64_t> before, int n) const {
  std::shared_lock lock(mu_);
  const State& s = *state_;
  // Empty when not built, without a quantiser, for a query of the wrong dimension, or for n below
  // 1.
  if (!ready_ || !s.q || query.size() != static_cast<std::size_t>(s.q->Dim()) || n <= 0) return {};
  const rabitq::Query prepared = s.q->PrepareQuery(Unit(query));

  // Which interned names pass, decided once per name.
  std::vector<char> loc_ok(s.name_list.size()), type_ok(s.name_list.size());
  for (std::size_t i = 0; i < s.name_list.size(); ++i) {
    // An empty locations set lets no file through, while an empty types set lets every type
    // through.
    loc_ok[i] = locations.contains(s.name_list[i]);
    type_ok[i] = types.empty() || types.contains(s.name_list[i]);
  }
  auto passes = [&](const State::File& f) {
    if (!loc_ok[static_cast<std::size_t>(f.loc)] || !type_ok[static_cast<std::size_t>(f.ftype)]) return false;
    // Any date bound drops files without a modification time; bounds are inclusive milliseconds
    // since the epoch.
    if ((after || before) && !f.has_mod) return false;
    if (after && f.mod_ms < *after) return false;
    if (before && f.mod_ms > *before) return false;
    return true;
  };

  struct Hit {
    int32_t slot;
    float dist;
  };
  // A max-heap on distance holding the 6n nearest slots seen so far.
  auto larger_first = [](const Hit& a, const Hit& b) { return a.dist < b.dist; };
  // Keeping 6n slots leaves room for several passages of the same file among the nearest while
  // still aiming at n distinct files.
  const auto capacity = static_cast<std::size_t>(n) * 6;
  std::vector<Hit> heap;
  heap.reserve(capacity + 1);
  // Per-file filter verdict: -1 not yet checked, 0 rejected, 1 passes.
  std::vector<signed char> verdict(s.files.size(), -1);
  // Estimates are made a block of slots at a time (eight codes at once);
  // dead and filtered slots of a block are then passed over.
  constexpr std::size_t kBlock = rabitq::CodeBlocks::kLanes;
  std::array<float, kBlock> estimates;
  for (std::size_t slot = 0; slot < s.Slots(); ++slot) {
    const std::size_t in_block = slot % kBlock;
    // A whole block is estimated at its first slot, including slots that turn out dead or
    // filtered.
    if (in_block == 0) s.q->EstimateDist2Block(s.codes, slot / kBlock, prepared, estimates.data());
    const int32_t owner = s.slot_file[slot];
    if (owner < 0) continue;
    signed char& v = verdict[static_cast<std::size_t>(owner)];
    if (v < 0) v = passes(s.files[static_cast<std::size_t>(owner)]) ? 1 : 0;
    if (v == 0) continue;
    const float d = estimates[in_block];
    if (heap.size() < capacity) {
      heap.push_back({static_cast<int32_t>(slot), d});
      std::push_heap(heap.begin(), heap.end(), larger_first);
    } else if (d < heap.front().dist) {
      std::pop_heap(heap.begin(), heap.end(), larger_first);
      heap.back() = {static_cast<int32_t>(slot), d};
      std::push_heap(heap.begin(), heap.end(), larger_first);
    }
  }
  // Ascending distance, so the first slot met for a file is its closest passage.
  std::sort(heap.begin(), heap.end(), [](const Hit& a, const Hit& b) { return a.dist < b.dist; });
  std::vector<std::string> out;
  std::unordered_set<int32_t> taken;
  for (const Hit& h : heap) {
    const int32_t owner = s.slot_file[static_cast<std::size_t>(h.slot)];
    // Later passages of an already taken file are skipped; fewer than n ids come back when fewer
    // files pass.
    if (!taken.insert(owner).second) continue;
    out.push_back(s.files[static_cast<std::size_t>(owner)].id);
    if (out.size() == static_cast<std::size_t>(n)) break;
  }
  return out;
}

// Scores each id by its best dot product with the query over passages of the query's dimension;
// both sides are unit length, so this is cosine similarity. It reads engine documents only, not
// the in-memory state.
Result<std::map<std::string, float>> SemanticIndex::ExactSimilarity(const base::Context& ctx,
                                                                    const std::vector<std::string>& ids,
                                                                    std::span<const float> query) const {
  const std::vector<float> q = Unit(query);
  std::map<std::string, float> out;
  for (std::size_t start = 0; start < ids.size(); start += kFetchBatch) {
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(start + kFetchBatch, ids.size())));
    auto page = app_->meili_index->FetchDocuments(ctx, batch, {"id", "_vectors"}, true);
    if (!page) return Fail(page.error().ToError());
    const auto* docs = ResultsOf(*page);
    if (!docs) continue;
    for (const auto& doc : *docs) {
      const jsonobj::Value* id_value = doc.Find("id");
      if (!id_value) continue;
      std::optional<float> best;
      for (const auto& v : PreparedVectors(doc)) {
        if (v.size() != q.size()) continue;
        float dot = 0;
        for (std::size_t i = 0; i < q.size(); ++i) dot += v[i] * q[i];
        if (!best || dot > *best) best = dot;
      }
      // Ids the engine did not return or with no passage of matching dimension are absent from the
      // map.
      if (best) out[IdText(*id_value)] = *best;
    }
  }
  return out;
}

}  // namespace nuvra::core
