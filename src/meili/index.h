// Index: the operations on one index of the search engine ("files" in the
// backend). The path of each is "indexes/" + uid + "/" + its suffix. Writes
// return the Task the engine answered with and do not wait for it.
//
// An index handle may carry the index's primary key. Document writes then
// name it, so that a write reaching the engine before the index exists
// creates it with that key: the engine's own guess refuses documents with
// several fields ending in "id" (a search document has four) and the whole
// batch would be lost.
//
// Thread-safety: immutable; share freely. The Client must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "jsonobj/value.h"
#include "meili/error.h"
#include "meili/types.h"

namespace nuvra::meili {

class Client;

class Index {
 public:
  Index(const Client* client, std::string uid, std::string primary_key = {})
      : c_(client), uid_(std::move(uid)), primary_key_(std::move(primary_key)) {}

  const std::string& UID() const { return uid_; }
  const std::string& PrimaryKey() const { return primary_key_; }

  // PATCH settings with the settings object.
  Result<Task> UpdateSettings(const base::Context& ctx, const jsonobj::Value& settings) const;
  // GET settings/embedders: embedder name -> its JSON text.
  Result<std::map<std::string, std::string>> GetEmbedders(const base::Context& ctx) const;
  // PATCH settings/embedders with {name: settings, ...}.
  Result<Task> UpdateEmbedders(const base::Context& ctx, const jsonobj::Value& embedders) const;
  // POST documents (add or replace) with a JSON array of documents; query
  // "primaryKey" when the handle has one (also for UpdateDocuments).
  Result<Task> AddDocuments(const base::Context& ctx, const jsonobj::Value& documents) const;
  // PUT documents (add or update: only the sent fields change).
  Result<Task> UpdateDocuments(const base::Context& ctx, const jsonobj::Value& documents) const;
  // DELETE documents/{id}, the id escaped as one path segment.
  Result<Task> DeleteDocument(const base::Context& ctx, std::string_view id) const;
  // POST documents/delete-batch with the ids.
  Result<Task> DeleteDocuments(const base::Context& ctx, const std::vector<std::string>& ids) const;
  // GET stats.
  Result<Stats> GetStats(const base::Context& ctx) const;
  // GET documents?fields=..&retrieveVectors=true&limit=..&offset=..; "fields"
  // only when some are given, "retrieveVectors" only when asked. The answer
  // ({"results": [...], ...}) decoded.
  Result<jsonobj::Value> GetDocuments(const base::Context& ctx, const std::vector<std::string>& fields,
                                      bool with_vectors, int64_t limit, int64_t offset) const;
  // POST documents/fetch {"ids", "limit": the number of ids (1 when none),
  // "fields"?, "retrieveVectors": true?}. Ids not in the index are missing
  // from the answer's "results".
  Result<jsonobj::Value> FetchDocuments(const base::Context& ctx, const std::vector<std::string>& ids,
                                        const std::vector<std::string>& fields, bool with_vectors) const;
  // POST search with {"q": query} and every parameter added (a parameter
  // named "q" replaces the query).
  Result<SearchResponse> Search(const base::Context& ctx, std::string_view query,
                                const std::map<std::string, jsonobj::Value>& params) const;

 private:
  std::string Path(std::string_view suffix) const { return "indexes/" + uid_ + "/" + std::string(suffix); }
  Result<Task> Write(const base::Context& ctx, std::string_view method, std::string_view suffix,
                     const jsonobj::Value& body, const Query& query = {}) const;
  Query DocumentQuery() const;

  const Client* c_;
  std::string uid_;
  std::string primary_key_;
};

}  // namespace nuvra::meili
