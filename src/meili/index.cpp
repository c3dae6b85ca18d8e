#include "meili/index.h"

#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "meili/client.h"

namespace nuvra::meili {

namespace {

using jsonobj::Value;

Value Strings(const std::vector<std::string>& list) {
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& s : list) items.push_back(Value::String(s));
  return Value::Array(std::move(items));
}

Result<Value> DecodeValue(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Value();
  auto v = jsonobj::ParseValue(body);
  if (!v) {
    Error e;
    e.message = "decoding the search engine's answer: " + v.error().message();
    e.cause = v.error();
    return Failure(std::move(e));
  }
  return std::move(*v);
}

}  // namespace

Result<Task> Index::Write(const base::Context& ctx, std::string_view method, std::string_view suffix,
                          const Value& body, const Query& query) const {
  auto r = c_->Do(ctx, method, Path(suffix), query, &body);
  if (!r) return Failure(r.error());
  return DecodeTask(*r);
}

Result<Task> Index::UpdateSettings(const base::Context& ctx, const Value& settings) const {
  return Write(ctx, "PATCH", "settings", settings);
}

Result<std::map<std::string, std::string>> Index::GetEmbedders(const base::Context& ctx) const {
  auto r = c_->Do(ctx, "GET", Path("settings/embedders"), {}, nullptr);
  if (!r) return Failure(r.error());
  std::map<std::string, std::string> out;
  if (r->find_first_not_of(" \t\r\n") == std::string::npos) return out;
  auto v = DecodeValue(*r);
  if (!v) return Failure(v.error());
  for (const auto& [name, conf] : v->members()) out[name] = jsonobj::ToJSON(conf);
  return out;
}

Result<Task> Index::UpdateEmbedders(const base::Context& ctx, const Value& embedders) const {
  return Write(ctx, "PATCH", "settings/embedders", embedders);
}

Query Index::DocumentQuery() const {
  if (primary_key_.empty()) return {};
  return {{"primaryKey", {primary_key_}}};
}

Result<Task> Index::AddDocuments(const base::Context& ctx, const Value& documents) const {
  return Write(ctx, "POST", "documents", documents, DocumentQuery());
}

Result<Task> Index::UpdateDocuments(const base::Context& ctx, const Value& documents) const {
  return Write(ctx, "PUT", "documents", documents, DocumentQuery());
}

Result<Task> Index::DeleteDocument(const base::Context& ctx, std::string_view id) const {
  auto r = c_->Do(ctx, "DELETE", Path("documents/" + httpclient::EscapePathSegment(id)), {}, nullptr);
  if (!r) return Failure(r.error());
  return DecodeTask(*r);
}

Result<Task> Index::DeleteDocuments(const base::Context& ctx, const std::vector<std::string>& ids) const {
  return Write(ctx, "POST", "documents/delete-batch", Strings(ids));
}

Result<Stats> Index::GetStats(const base::Context& ctx) const {
  auto r = c_->Do(ctx, "GET", Path("stats"), {}, nullptr);
  if (!r) return Failure(r.error());
  return DecodeStats(*r);
}

Result<Value> Index::GetDocuments(const base::Context& ctx, const std::vector<std::string>& fields, bool with_vectors,
                                  int64_t limit, int64_t offset) const {
  Query q;
  if (!fields.empty()) {
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
    q["fields"] = {joined};
  }
  if (with_vectors) q["retrieveVectors"] = {"true"};
  q["limit"] = {std::to_string(limit)};
  q["offset"] = {std::to_string(offset)};
  auto r = c_->Do(ctx, "GET", Path("documents"), q, nullptr);
  if (!r) return Failure(r.error());
  return DecodeValue(*r);
}

Result<Value> Index::FetchDocuments(const base::Context& ctx, const std::vector<std::string>& ids,
                                    const std::vector<std::string>& fields, bool with_vectors) const {
  // An empty id list is sent as [] (no document), never as null, which the
  // engine would read as "no id filter" and answer with other documents.
  Value body = Value::Object();
  body.Set("ids", Strings(ids));
  body.Set("limit", Value::Int(ids.empty() ? 1 : static_cast<int64_t>(ids.size())));
  if (!fields.empty()) body.Set("fields", Strings(fields));
  if (with_vectors) body.Set("retrieveVectors", Value::Bool(true));
  auto r = c_->Do(ctx, "POST", Path("documents/fetch"), {}, &body);
  if (!r) return Failure(r.error());
  return DecodeValue(*r);
}

Result<SearchResponse> Index::Search(const base::Context& ctx, std::string_view query,
                                     const std::map<std::string, Value>& params) const {
  Value body = Value::Object();
  body.Set("q", Value::String(std::string(query)));
  for (const auto& [k, v] : params) body.Set(k, v);
  auto r = c_->Do(ctx, "POST", Path("search"), {}, &body);
  if (!r) return Failure(r.error());
  return DecodeSearchResponse(*r);
}

}  // namespace nuvra::meili
