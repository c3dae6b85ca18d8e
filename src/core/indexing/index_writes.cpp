// The indexing service's follow-up of its index writes: the task watch over
// this process's engine, documents sent again from their rows, and partial
// writes sent again to the files that are still catalogued.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/app.h"
#include "core/indexing/indexing.h"
#include "core/indexing/search_document.h"
#include "db/helpers.h"
#include "meili/client.h"
#include "meili/index.h"

namespace nuvra::core {

using jsonobj::Value;

namespace {

// Ids per IN list: well below SQLite's limit of bound parameters.
constexpr size_t kIdsPerQuery = 500;

}  // namespace

std::unique_ptr<TaskWatch> Indexing::NewTaskWatch(const base::Context& ctx) const {
  const meili::Client* client = app_->meili.get();
  TaskWatch::WaitFn wait = [client](const base::Context& c, const meili::Task& task) -> meili::Result<meili::Task> {
    if (client == nullptr) return meili::Failure(meili::Error{0, "no search engine", "", Error("no search engine")});
    return client->WaitTask(c, task);
  };
  return std::make_unique<TaskWatch>(ctx, std::move(wait), log_);
}

Result<std::vector<Value>> Indexing::DocumentsOf(const base::Context& ctx, const std::vector<std::string>& ids) const {
  std::vector<db::IndexedFile> rows;
  for (size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    const size_t n = std::min(kIdsPerQuery, ids.size() - at);
    const std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                         ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto found = app_->db.Query(ctx,
                                fmt::format("SELECT {} FROM \"indexed_files\" WHERE \"id\" IN ({})",
                                            db::kIndexedFileColumns, db::Placeholders(static_cast<int>(n))),
                                db::Args(group));
    if (!found) return Fail(found.error());
    for (const db::Row& row : *found) {
      auto file = db::ScanIndexedFile(row);
      if (file) rows.push_back(std::move(*file));
    }
  }
  std::unordered_map<std::string, std::string> owners;  // location id -> user id
  for (const db::IndexedFile& f : rows) owners.emplace(f.storage_location_id, std::string());
  std::vector<std::string> locations;
  for (const auto& [id, unused] : owners) locations.push_back(id);
  for (size_t at = 0; at < locations.size(); at += kIdsPerQuery) {
    const size_t n = std::min(kIdsPerQuery, locations.size() - at);
    const std::vector<std::string> group(locations.begin() + static_cast<std::ptrdiff_t>(at),
                                         locations.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto found = app_->db.Query(ctx,
                                fmt::format("SELECT \"id\", \"user_id\" FROM \"storage_locations\" WHERE \"id\" IN ({})",
                                            db::Placeholders(static_cast<int>(n))),
                                db::Args(group));
    if (!found) return Fail(found.error());
    for (const db::Row& row : *found) {
      std::string id, user;
      if (row.Scan(&id, &user)) owners[id] = std::move(user);
    }
  }
  std::vector<Value> documents;
  documents.reserve(rows.size());
  for (const db::IndexedFile& f : rows) {
    const std::string& owner = owners[f.storage_location_id];
    if (!owner.empty()) documents.push_back(BuildSearchDocument(f, owner));
  }
  return documents;
}

Result<std::optional<meili::Task>> Indexing::ResendDocuments(const base::Context& ctx,
                                                             const std::vector<std::string>& ids) {
  auto documents = DocumentsOf(ctx, ids);
  if (!documents) return Fail(documents.error());
  if (documents->empty()) return std::nullopt;
  auto task = app_->meili_index->AddDocuments(ctx, Value::Array(std::move(*documents)));
  if (!task) return Fail(task.error().ToError());
  return std::optional<meili::Task>(*task);
}

Result<Value> Indexing::StillCatalogued(const base::Context& ctx, const Value& documents) const {
  std::vector<std::string> ids;
  for (const Value& d : documents.items()) {
    if (const Value* id = d.Find("id"); id && id->is_string()) ids.push_back(id->string_value());
  }
  std::unordered_set<std::string> present;
  for (size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    const size_t n = std::min(kIdsPerQuery, ids.size() - at);
    const std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                         ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto found = app_->db.Query(ctx,
                                fmt::format("SELECT \"id\" FROM \"indexed_files\" WHERE \"id\" IN ({})",
                                            db::Placeholders(static_cast<int>(n))),
                                db::Args(group));
    if (!found) return Fail(found.error());
    for (const db::Row& row : *found) present.insert((row)[0].bytes());
  }
  std::vector<Value> kept;
  for (const Value& d : documents.items()) {
    const Value* id = d.Find("id");
    if (id && id->is_string() && present.contains(id->string_value())) kept.push_back(d);
  }
  return Value::Array(std::move(kept));
}

void Indexing::WatchPartialWrite(TaskWatch& watch, const meili::Task& task, Value documents, std::string what) {
  TaskWatch::Write write;
  write.what = std::move(what);
  // A partial write of a document that is gone would make a new document of
  // its few fields: only the files still catalogued get it again.
  write.resend = [this, documents = std::move(documents)](const base::Context& c)
      -> Result<std::optional<meili::Task>> {
    auto kept = StillCatalogued(c, documents);
    if (!kept) return Fail(kept.error());
    if (kept->items().empty()) return std::nullopt;
    auto again = app_->meili_index->UpdateDocuments(c, *kept);
    if (!again) return Fail(again.error().ToError());
    return std::optional<meili::Task>(*again);
  };
  watch.Watch(task, std::move(write));
}

}  // namespace nuvra::core
