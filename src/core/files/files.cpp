/*
 * Implements the catalogue queries of Files: a filtered page of the user's files, counts by
 * location, type, the last week and a fourteen-day trend, tallies of extensions among files of
 * unknown type, and a file's versions. The user-wide queries first gather the user's storage
 * location ids through OwnedLocationIDs and restrict every SQL statement with an IN list over
 * them, binding the ids in placeholder order; no locations gives an empty answer without further
 * queries. GetVersions goes through GetOwnedFile, which reports another user's file exactly like a
 * missing one. Counts caches ComputeCounts per user, holding mu_ only around the map look-up and
 * store. All queries run under one shared background context.
 */
#include "core/files/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/storage/storage_service.h"
#include "db/helpers.h"
#include "db/time_text.h"
#include "db/write_counter.h"
#include "filetype/extension.h"
#include "jsutil/date.h"
#include "jsutil/number.h"

namespace nuvra::core {
namespace {

namespace chr = std::chrono;

// Catalogue queries outlive an abandoned request.
const base::Context& QueryCtx() {
  // A function-local static is built once, even with concurrent first callers, and every query
  // shares it by reference.
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

Error FileNotFound(const std::string& file_id) {
  return apperr::NotFound(fmt::format("File {} not found", file_id));
}

// Only the text is built here; the caller must bind exactly n values, in matching order, for
// instance with Append.
std::string InList(size_t n) { return "IN (" + db::Placeholders(static_cast<int>(n)) + ")"; }

void Append(db::Params& params, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) params.emplace_back(t);
}

std::tm LocalTm(chr::system_clock::time_point t) {
  const std::time_t secs = chr::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared static buffer, so concurrent requests
  // cannot overwrite each other's result.
  localtime_r(&secs, &tm);
  return tm;
}

// The local calendar date of t: year-month-day.
std::string LocalDate(chr::system_clock::time_point t) {
  const std::tm tm = LocalTm(t);
  // tm_year counts years since 1900 and tm_mon starts at zero, hence the two offsets; zero padding
  // keeps the text sortable as a date.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The instant of a local calendar time (mktime normalises out-of-range days).
db::Instant LocalInstant(std::tm tm) {
  // -1 lets mktime decide whether daylight saving applies at that local time, so windows spanning
  // a clock change still land on local midnight.
  tm.tm_isdst = -1;
  return chr::time_point_cast<chr::microseconds>(chr::system_clock::from_time_t(std::mktime(&tm)));
}

// Limit: unreadable, 0 or negative gives the default; above the cap the cap.
int64_t PageSize(const std::string& text) {
  // For example "abc", "0" and "-5" give 50, "5000" gives 2000 and "20" stays 20.
  const int64_t n = jsutil::ParseIntOr(text, 0);
  if (n <= 0) return Files::kDefaultPageSize;
  return std::min(n, Files::kMaxPageSize);
}

// An unreadable or negative offset starts at the first row.
int64_t PageOffset(const std::string& text) { return std::max<int64_t>(jsutil::ParseIntOr(text, 0), 0); }

}  // namespace

// The loop runs while start equals the size so the piece after the last comma is seen. Trace of
// "a,,b,": "a" is kept, the empty piece at 2 is skipped, "b" is kept, and start 5 finds no text,
// so the result is {"a","b"}; empty text gives an empty vector.
std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// For example "50%_off" becomes "50\%\_off"; escaping the backslash too stops a user's backslash
// from escaping the character after it.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A failure is only logged: data_version_ stays empty and ReadDataVersion falls back to the clock,
// so counts are recomputed on every call.
Files::Files(App* app) : app_(app) {
  auto reader = app_->db.NewDataVersionReader(QueryCtx());
  if (reader) {
    data_version_ = std::move(*reader);
  } else {
    logx::Logger("FilesService").Warn("No data-version reader; counts are not cached: {}", reader.error().message());
  }
}

Result<std::vector<std::string>> Files::OwnedLocationIDs(const std::string& user_id) const {
  // The first row that fails to scan aborts the whole list.
  auto rows = app_->db.Query(QueryCtx(), "SELECT id FROM storage_locations WHERE user_id = ?", {user_id});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const db::Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(&id); !st) return Fail(st.error());
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<db::IndexedFile> Files::GetOwnedFile(const auth::AuthenticatedUser& user, const std::string& file_id) const {
  auto row = app_->db.QueryRow(
      QueryCtx(), fmt::format("SELECT {} FROM indexed_files WHERE id = ?", db::kIndexedFileColumns), {file_id});
  // Only a missing row becomes the 404; any other database error passes through unchanged.
  if (!row) return Fail(db::IsNotFound(row.error()) ? FileNotFound(file_id) : row.error());
  auto file = db::ScanIndexedFile(*row);
  if (!file) return Fail(file.error());
  // Ownership is a count of location rows matching both the id and the user, so a location of
  // another user and one that no longer exists both give n == 0 and the same 404 as a missing
  // file.
  auto owned = app_->db.QueryRow(QueryCtx(), "SELECT COUNT(*) FROM storage_locations WHERE id = ? AND user_id = ?",
                                 {file->storage_location_id, user.id});
  if (!owned) return Fail(owned.error());
  int64_t n = 0;
  if (auto st = owned->Scan(&n); !st) return Fail(st.error());
  if (n == 0) return Fail(FileNotFound(file_id));
  return file;
}

Result<db::StorageLocation> Files::Location(const std::string& location_id) const {
  auto row = app_->storage->GetLocation(QueryCtx(), location_id);
  if (!row) return Fail(row.error());
  // The outer Result carries query failures; an empty inner optional means no row and gets the
  // plain, non-HTTP message.
  if (!*row) {
    return Fail(
        fmt::format("Could not find any entity of type \"StorageLocation\" matching: {{\"id\":\"{}\"}}", location_id));
  }
  return std::move(**row);
}

std::string Files::ReadDataVersion() const {
  if (data_version_) {
    if (auto v = data_version_->Read()) return std::to_string(*v);
  }
  // The nanosecond clock gives a new value on every call, so a counts key built from it never
  // equals a stored one.
  return std::to_string(chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch()).count());
}

Result<ListResult> Files::List(const auth::AuthenticatedUser& user, const ListQuery& q) const {
  const int64_t limit = PageSize(q.limit);
  const int64_t offset = PageOffset(q.offset);
  auto owned = OwnedLocationIDs(user.id);
  if (!owned) return Fail(owned.error());
  ListResult result;
  // No locations: an empty page with totalCount 0, and neither query runs.
  if (owned->empty()) return result;

  std::vector<std::string> conditions{"storage_location_id " + InList(owned->size())};
  db::Params params;
  Append(params, *owned);
  // An empty or all-comma text adds no condition and so does not filter. These conditions are
  // ANDed with the ownership IN list, so ids of another user's locations match nothing.
  const auto add_list = [&](const std::string& text, std::string_view column) {
    const std::vector<std::string> items = SplitCSV(text);
    if (items.empty()) return;
    conditions.push_back(fmt::format("{} {}", column, InList(items.size())));
    Append(params, items);
  };
  add_list(q.location_ids, "storage_location_id");
  add_list(q.file_types, "file_type");
  add_list(q.file_ids, "id");
  if (!q.modified_after.empty()) {
    conditions.push_back("modified_at >= ?");
    // An unreadable date compares with a text no stored time reaches.
    auto after = jsutil::DateParse(q.modified_after);
    params.emplace_back(after ? db::FormatStore(*after) : std::string("Invalid Date"));
  }
  if (!q.search.empty()) {
    conditions.push_back("filename LIKE ? ESCAPE '\\'");
    params.emplace_back("%" + EscapeLike(q.search) + "%");
  }
  std::string where;
  // Conditions are joined in the order they were pushed, which is the order their values were
  // appended, keeping placeholders and parameters aligned.
  for (const std::string& c : conditions) where += (where.empty() ? "" : " AND ") + c;

  // The total covers the whole filtered set regardless of limit and offset, so the front end can
  // page.
  auto total = app_->db.QueryRow(QueryCtx(), "SELECT COUNT(DISTINCT id) FROM indexed_files WHERE " + where, params);
  if (!total) return Fail(total.error());
  if (auto st = total->Scan(&result.totalCount); !st) return Fail(st.error());

  // A copy keeps params for the total; LIMIT and OFFSET come last to fill the final two
  // placeholders.
  db::Params page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  auto rows = app_->db.Query(QueryCtx(),
                             fmt::format("SELECT {} FROM indexed_files WHERE {} ORDER BY modified_at DESC LIMIT ? "
                                         "OFFSET ?",
                                         db::kIndexedFileColumns, where),
                             page_params);
  if (!rows) return Fail(rows.error());
  result.files.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto file = db::ScanIndexedFile(row);
    if (!file) return Fail(file.error());
    result.files.push_back(FileJSON{std::move(*file)});
  }
  return result;
}

// The key changes after a database change, a write counted by the counter, or a change of local
// day, so the week and trend figures never outlive their day.
std::string Files::CountsKey() const {
  return fmt::format("{}|{}|{}", ReadDataVersion(), db::WriteVersion(), LocalDate(clock_()));
}

Result<FileCounts> Files::Counts(const auth::AuthenticatedUser& user) {
  const std::string key = CountsKey();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(user.id);
    // A hit needs both the same key and an entry younger than kCountsTTL.
    if (it != counts_.end() && it->second.key == key && clock_() - it->second.at < kCountsTTL) {
      return it->second.value;
    }
  }
  // Counted before the queries, so failed attempts count too; two concurrent misses each compute,
  // and the later store wins.
  counts_computed_.fetch_add(1);
  auto value = ComputeCounts(user);
  if (!value) return Fail(value.error());
  std::lock_guard<std::mutex> lock(mu_);
  // The key taken before computing is stored, so a write landing during the queries changes the
  // next key and forces a recompute.
  counts_[user.id] = CachedCounts{key, clock_(), *value};
  return value;
}

Result<FileCounts> Files::ComputeCounts(const auth::AuthenticatedUser& user) const {
  auto owned = OwnedLocationIDs(user.id);
  if (!owned) return Fail(owned.error());
  FileCounts counts;
  if (owned->empty()) return counts;
  const std::string in = "storage_location_id " + InList(owned->size());
  db::Params params;
  Append(params, *owned);

  // Each grouped query fills one map.
  const auto grouped = [&](const std::string& sql, const db::Params& args, auto&& add) -> Status {
    auto rows = app_->db.Query(QueryCtx(), sql, args);
    if (!rows) return Fail(rows.error());
    for (const db::Row& row : *rows) {
      db::String key;
      int64_t n = 0;
      if (auto st = row.Scan(&key, &n); !st) return st;
      add(key.S, n);
    }
    return {};
  };
  if (auto st = grouped("SELECT storage_location_id, COUNT(*) FROM indexed_files WHERE " + in +
                            " GROUP BY storage_location_id",
                        params,
                        [&](const std::string& k, int64_t n) {
                          counts.by_location[k] = n;
                          // total_count is summed from the per-location groups, so it always
                          // equals the sum of by_location.
                          counts.total_count += n;
                        });
      !st) {
    return Fail(st.error());
  }
  if (auto st = grouped("SELECT file_type, COUNT(*) FROM indexed_files WHERE " + in + " GROUP BY file_type", params,
                        [&](const std::string& k, int64_t n) { counts.by_file_type[k] = n; });
      !st) {
    return Fail(st.error());
  }

  const auto now = clock_();
  std::tm week_ago = LocalTm(now);
  // The day may fall below 1; mktime in LocalInstant carries it into the previous month, so day 3
  // becomes the 27th of a preceding 31-day month.
  week_ago.tm_mday -= 7;
  // mktime works in whole seconds; adding the dropped fraction back makes the window start exactly
  // seven local days before now.
  const auto sub_second = now - chr::floor<chr::seconds>(now);
  db::Params recent_params = params;
  recent_params.emplace_back(db::FormatStore(LocalInstant(week_ago) + chr::duration_cast<chr::microseconds>(sub_second)));
  auto recent = app_->db.QueryRow(QueryCtx(), "SELECT COUNT(*) FROM indexed_files WHERE " + in + " AND modified_at >= ?",
                                  recent_params);
  if (!recent) return Fail(recent.error());
  if (auto st = recent->Scan(&counts.recent_count); !st) return Fail(st.error());

  // Both the window and the day buckets are local dates.
  std::tm first_day = LocalTm(now);
  first_day.tm_hour = first_day.tm_min = first_day.tm_sec = 0;
  // Local midnight of today minus 13 days spans fourteen days including today.
  first_day.tm_mday -= 13;
  db::Params trend_params = params;
  trend_params.emplace_back(db::FormatStore(LocalInstant(first_day)));
  // Only days with indexed files come back, so the trend has gaps rather than zero entries.
  if (auto st = grouped("SELECT date(indexed_at, 'localtime') AS day, COUNT(*) FROM indexed_files WHERE " + in +
                            " AND indexed_at >= ? GROUP BY day",
                        trend_params,
                        [&](const std::string& k, int64_t n) { counts.daily_trend.push_back(DailyCount{k, n}); });
      !st) {
    return Fail(st.error());
  }
  // Zero-padded year-month-day texts sort chronologically as plain strings.
  std::stable_sort(counts.daily_trend.begin(), counts.daily_trend.end(),
                   [](const DailyCount& a, const DailyCount& b) { return a.date < b.date; });
  return counts;
}

Result<std::vector<ExtensionCount>> Files::UnknownExtensions(const auth::AuthenticatedUser& user) const {
  auto owned = OwnedLocationIDs(user.id);
  if (!owned) return Fail(owned.error());
  std::vector<ExtensionCount> out;
  if (owned->empty()) return out;
  db::Params params;
  Append(params, *owned);
  auto rows = app_->db.Query(QueryCtx(),
                             "SELECT filename FROM indexed_files WHERE storage_location_id " + InList(owned->size()) +
                                 " AND file_type = 'unknown'",
                             params);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, size_t> slot;
  for (const db::Row& row : *rows) {
    std::string name;
    if (auto st = row.Scan(&name); !st) return Fail(st.error());
    // Lower-casing merges "A.PDF" and "b.pdf" into one count; names without an extension share the
    // "(no extension)" bucket.
    std::string ext = filetype::Lower(filetype::Ext(name));
    if (ext.empty()) ext = "(no extension)";
    // slot maps each extension to its index in out, keeping first-seen order, which the stable
    // sort preserves among equal counts.
    auto [it, fresh] = slot.try_emplace(ext, out.size());
    if (fresh) out.push_back(ExtensionCount{ext, 0});
    ++out[it->second].count;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ExtensionCount& a, const ExtensionCount& b) { return a.count > b.count; });
  return out;
}

Result<std::vector<VersionJSON>> Files::GetVersions(const auth::AuthenticatedUser& user,
                                                    const std::string& file_id) const {
  // The owner check comes first, so another user's file id gives 404 instead of its versions.
  auto file = GetOwnedFile(user, file_id);
  if (!file) return Fail(file.error());
  auto rows = app_->db.Query(
      QueryCtx(),
      fmt::format("SELECT {} FROM file_versions WHERE file_id = ? ORDER BY modified_at DESC", db::kFileVersionColumns),
      {file->id});
  if (!rows) return Fail(rows.error());
  std::vector<VersionJSON> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto version = db::ScanFileVersion(row);
    if (!version) return Fail(version.error());
    out.push_back(VersionJSON{std::move(*version)});
  }
  return out;
}

}  // namespace nuvra::core
