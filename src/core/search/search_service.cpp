/*
 * Turns a typed search request into a filtered, possibly hybrid query on the search index, and
 * fetches highlighted crops for hits already shown. Search first calls Understand, which runs the
 * rule-based parser and, when the user allows it and the model is ready, asks the language model
 * for filters under a JSON schema, then merges them in through MergeUnderstanding. Explicit
 * request fields then override the understood types and dates, a filter carrying the user's id is
 * built, and the remaining text is embedded when possible. An installed experimental path is
 * offered the prepared request first, and when it declines the ordinary engine search runs.
 */
#include "core/search/search_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/indexing/embedder.h"
#include "core/settings.h"
#include "apperr/http_error.h"
#include "helpers/managed_server.h"
#include "jsonobj/parse.h"
#include "jsutil/number.h"
#include "jsutil/text.h"
#include "jsutil/utf8.h"
#include "llm/answer.h"
#include "llm/client.h"
#include "llm/ollama.h"
#include "logx/logger.h"
#include "meili/index.h"

namespace nuvra::core {
namespace {

using jsonobj::Value;

// Attributes asked of the engine on every search; RetrievedAttributes copies them in this order
// and appends "fullTextContent" only on request.
constexpr std::string_view kAttributes[] = {"id",     "filename",  "fileType", "thumbnailUrl", "partNumber",
                                             "material", "revision", "mass",     "author",       "modifiedAt",
                                             "volume", "boundingBoxMaxDimension", "tags", "notes"};

// The model's reading of a query: every key optional, null counts as absent.
struct SearchFiltersAnswer : llm::AnswerRecord {
  // Absent when the model left the key out or sent null; Understand turns that into an empty list
  // before merging.
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::string> modified_after, modified_before, text;

  // Fails only when the key holds something other than a string or null; a missing or null key
  // leaves *out untouched and still succeeds.
  static bool OptionalText(const Value& object, std::string_view name, std::optional<std::string>* out) {
    const Value* v = llm::FindMember(object, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->string_value();
    return true;
  }
  // The && chain stops at the first field of the wrong kind, so a failed decode can leave later
  // fields unset; CompleteJSON's failure then makes Understand keep the parser's reading.
  bool DecodeJSON(const Value& v) override {
    if (!llm::IsRecordValue(v)) return false;
    return llm::DecodeStringList(v, "fileTypes", &file_types) && OptionalText(v, "modifiedAfter", &modified_after) &&
           OptionalText(v, "modifiedBefore", &modified_before) && OptionalText(v, "text", &text);
  }
};

// Splits on every comma with no trimming, so "stl,,step" gives "stl", "", "step" and a trailing
// comma yields a final empty entry; only an empty input gives an empty list.
std::vector<std::string> SplitTypes(std::string_view joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = joined.find(',', start);
    // Trace for "a,b": the first pass finds end=1, takes "a" and sets start=2; the second finds no
    // comma, takes the rest "b" and returns.
    out.emplace_back(joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Joins with commas and no spaces, e.g. {"stl","step"} gives "stl,step" and an empty list gives
// "".
std::string JoinTypes(const std::vector<std::string>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) out += (i ? "," : "") + types[i];
  return out;
}

// Page size: unreadable, zero or negative gives the default; at most 100.
int64_t LimitOf(const std::optional<std::string>& text) {
  // A missing text parses as "", which goes to the default; e.g. "250" gives 100, "0" or "abc"
  // gives 20, "15" gives 15.
  auto n = jsutil::ParseInt(text.value_or(""));
  if (!n || *n <= 0) return kDefaultSearchLimit;
  return std::min(*n, kMaxSearchLimit);
}

// Hits to skip: unreadable or negative gives 0.
int64_t OffsetOf(const std::optional<std::string>& text) {
  auto n = jsutil::ParseInt(text.value_or(""));
  // e.g. "-5" or "x" gives 0 and "40" gives 40.
  return n && *n > 0 ? *n : 0;
}

// Accepts 1 to 64 ASCII letters, digits or hyphens; Snippets splices accepted ids between double
// quotes in a filter, and this check keeps quotes and other punctuation out of that text.
bool IsSnippetID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Value StringArray(const std::vector<std::string>& items) {
  Value a = Value::Array();
  for (const std::string& s : items) a.Push(Value::String(s));
  return a;
}

}  // namespace

// Each hit is written raw, so it must already be JSON text; totalCount becomes null when the
// engine gave no estimate.
void SearchResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("hits").BeginArray();
  for (const std::string& h : hits) w.Raw(h);
  w.EndArray().Key("totalCount");
  if (total_count) {
    w.Int(*total_count);
  } else {
    w.Null();
  }
  w.Key("processingTimeMs").Int(processing_time_ms).Key("query").String(query).Key("interpreted").BeginArray();
  for (const std::string& n : interpreted) w.String(n);
  w.EndArray().Key("interpretedBy").String(interpreted_by);
  if (hits.empty()) w.Key("message").String(kNoMatches);
  w.EndObject();
}

std::vector<std::string> RetrievedAttributes(bool with_full_text) {
  std::vector<std::string> out(std::begin(kAttributes), std::end(kAttributes));
  if (with_full_text) out.emplace_back("fullTextContent");
  return out;
}

// Parses the model's date and re-emits it as ISO text, so any form DateParse reads comes back
// normalised; only model dates pass through here, hence the logger name.
std::string ValidDate(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "";
  if (auto t = jsutil::DateParse(*value)) return jsutil::ISO(*t);
  logx::Logger("QueryUnderstandingService").Warn("Model returned an unparseable date: {}", *value);
  return "";
}

QueryUnderstanding MergeUnderstanding(const std::vector<std::string>& types, const std::optional<std::string>& after,
                                      const std::optional<std::string>& before,
                                      const std::optional<std::string>& text, const search::ParsedQuery& parsed) {
  QueryUnderstanding out;
  // Copies every parser field, including its interpreted notes and text, before the model's values
  // are layered on.
  static_cast<search::ParsedQuery&>(out) = parsed;
  std::vector<std::string> merged = SplitTypes(parsed.file_types);
  bool added = false;
  // Model types go after the parser's, skipping unknown names and repeats; e.g. parser "stl" with
  // model ["step","stl","foo"] gives "stl,step" and sets added.
  for (const std::string& t : types) {
    if (!search::IsFileTypeName(t) || std::find(merged.begin(), merged.end(), t) != merged.end()) continue;
    merged.push_back(t);
    added = true;
  }
  // Dates the parser found win; model dates only fill slots the parser left empty.
  if (out.after.empty()) out.after = ValidDate(after);
  if (out.before.empty()) out.before = ValidDate(before);
  // A blank or whitespace-only model text keeps the parser's text.
  if (text) {
    std::string trimmed = jsutil::TrimJS(*text);
    if (!trimmed.empty()) out.text = std::move(trimmed);
  }
  if (added) out.interpreted.emplace_back(kFormatsInferred);
  // Notes are added only for dates the model contributed, showing the first ten characters of the
  // ISO text, i.e. the day.
  if (parsed.after.empty() && !out.after.empty()) out.interpreted.push_back("modified after " + out.after.substr(0, 10));
  if (parsed.before.empty() && !out.before.empty()) {
    out.interpreted.push_back("modified before " + out.before.substr(0, 10));
  }
  out.file_types = JoinTypes(merged);
  // A query that leaves no text but some filter is a pure listing; Search then asks for
  // kMaxSearchLimit hits whatever limit was requested.
  out.filter_only = out.text.empty() && (!out.file_types.empty() || !out.after.empty() || !out.before.empty());
  // Marked "model" even when the merge changed nothing, since the model did answer.
  out.interpreted_by = "model";
  return out;
}

std::string QueryUnderstandingPrompt(jsutil::Time now) {
  // The prompt carries today's date to the day so the model can turn relative periods into
  // absolute ISO dates.
  return fmt::format(
      "You convert a person's file-search request into filters. Today is {}. Set fileTypes to the formats they "
      "asked for, or an empty array if they named none. Set modifiedAfter and modifiedBefore to ISO dates when they "
      "mention a time period, otherwise null. Set text to the words describing the file itself (its subject, name, "
      "or project), with the format and date words removed. Use an empty string if nothing is left.",
      jsutil::ISO(now).substr(0, 10));
}

// fileTypes items are limited by enum to the known type names, the two dates may be string or
// null, text must be a plain string, fileTypes and text are required and no other keys are
// allowed.
Value SearchFiltersSchema() {
  Value names = Value::Array();
  for (std::string_view n : search::FileTypeNames()) names.Push(Value::String(std::string(n)));
  auto nullable_text = [] {
    return Value::Object({{"type", Value::Array({Value::String("string"), Value::String("null")})}});
  };
  Value properties = Value::Object({
      {"fileTypes", Value::Object({{"type", Value::String("array")},
                                   {"items", Value::Object({{"type", Value::String("string")}, {"enum", names}})}})},
      {"modifiedAfter", nullable_text()},
      {"modifiedBefore", nullable_text()},
      {"text", Value::Object({{"type", Value::String("string")}})},
  });
  return Value::Object({{"type", Value::String("object")},
                        {"additionalProperties", Value::Bool(false)},
                        {"required", Value::Array({Value::String("fileTypes"), Value::String("text")})},
                        {"properties", properties}});
}

SearchService::SearchService(App* app) : app_(app) {}

// A missing manager counts as ready: no managed server to wait for.
bool SearchService::SearchServerReady() const { return !app_->meili_mgr || app_->meili_mgr->IsReady(); }
bool SearchService::EmbeddingServerReady() const { return !app_->embed_mgr || app_->embed_mgr->IsReady(); }

QueryUnderstanding SearchService::Understand(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                             std::string_view query, jsutil::Time now) {
  QueryUnderstanding parsed;
  static_cast<search::ParsedQuery&>(parsed) = search::ParseQuery(query, now);
  // Falls back to the parser's reading when the query has no terms, the user has Context off, or
  // the model cannot be made ready; the settings lookup and readiness check only run when there
  // are terms.
  if (parsed.terms.empty() || !app_->settings->IsContextEnabled(ctx, user.id) || !app_->ollama->EnsureReady()) {
    return parsed;
  }
  llm::CompletionRequest req = llm::SearchFiltersTemplate();
  req.System = QueryUnderstandingPrompt(now);
  req.User = std::string(query);
  req.Schema = SearchFiltersSchema();
  req.SchemaName = "search_filters";
  req.Model = app_->ollama->Model();
  req.Native = false;
  req.MaxTokens = 0;
  SearchFiltersAnswer answer;
  // A failed completion or a reply that does not decode also keeps the parser's reading, without
  // error.
  if (!app_->llm->CompleteJSON(ctx, &answer, std::move(req))) return parsed;
  return MergeUnderstanding(answer.file_types.value_or(std::vector<std::string>{}), answer.modified_after,
                            answer.modified_before, answer.text, parsed);
}

Result<SearchResult> SearchService::Search(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                           const SearchParams& params) {
  // Fails early with a service-unavailable error rather than querying an engine that is still
  // starting.
  if (!SearchServerReady()) return Fail(apperr::ServiceUnavailable(kSearchStartingUp));
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // A missing q is treated as an empty query.
  QueryUnderstanding u = Understand(ctx, user, params.q.value_or(""), now);

  search::FilterParams fp;
  fp.user_id = user.id;
  // A given field, even an empty string, overrides what was understood; e.g. file_type "" drops
  // the inferred types.
  fp.file_type = params.file_type ? *params.file_type : u.file_types;
  fp.date_from = params.modified_after ? *params.modified_after : u.after;
  fp.date_to = params.modified_before ? *params.modified_before : u.before;
  fp.material = params.material.value_or("");
  fp.part_number = params.part_number.value_or("");
  fp.author = params.author.value_or("");
  fp.revision = params.revision.value_or("");
  fp.storage_location_id = params.storage_location_id.value_or("");
  const std::string filter = search::BuildFilter(fp);

  std::optional<std::vector<double>> vector;
  // Embedding is tried only when text remains and the embedding server is ready; a failure or
  // empty vector leaves a keyword-only search.
  if (!u.text.empty() && EmbeddingServerReady()) {
    auto v = app_->embedder->Embed(ctx, u.text);
    if (v && !v->empty()) vector = std::move(*v);
  }
  const std::vector<std::string> attributes = RetrievedAttributes(params.with_full_text);
  const int64_t limit = u.filter_only ? kMaxSearchLimit : LimitOf(params.limit);
  const int64_t offset = OffsetOf(params.offset);

  // An error from the experimental path is returned as is; an empty optional means it declined and
  // the ordinary search follows.
  if (experimental_) {
    ExperimentalSearchRequest req{user.id, u.text, filter, offset, fp, attributes, vector, limit};
    auto answered = experimental_(ctx, req);
    if (!answered) return Fail(answered.error());
    if (*answered) {
      SearchResult out = std::move(**answered);
      // The experimental answer keeps its own hits and counts but takes the understanding notes
      // from here.
      out.interpreted = std::move(u.interpreted);
      out.interpreted_by = u.interpreted_by;
      return out;
    }
  }

  std::map<std::string, Value> search_params;
  search_params["limit"] = Value::Int(limit);
  search_params["offset"] = Value::Int(offset);
  search_params["filter"] = Value::String(filter);
  search_params["attributesToRetrieve"] = StringArray(attributes);
  if (vector) {
    Value v = Value::Array();
    for (double x : *vector) v.Push(Value::Number(x));
    search_params["vector"] = std::move(v);
    // With a vector the engine runs a hybrid search on embedder "default", weighted by
    // kSemanticRatio.
    search_params["hybrid"] = Value::Object(
        {{"embedder", Value::String("default")}, {"semanticRatio", Value::Number(kSemanticRatio)}});
  }
  // The engine searches the understood text, not the raw q, so format and date words the parser or
  // model removed are not matched.
  auto resp = app_->meili_index->Search(ctx, u.text, search_params);
  if (!resp) return Fail(resp.error().ToError());

  SearchResult out;
  out.hits = std::move(resp->hits);
  out.total_count = resp->estimated_total_hits;
  out.processing_time_ms = resp->processing_time_ms;
  out.query = std::move(resp->query);
  out.interpreted = std::move(u.interpreted);
  out.interpreted_by = u.interpreted_by;
  return out;
}

Result<std::map<std::string, std::string>> SearchService::Snippets(const base::Context& ctx,
                                                                   const auth::AuthenticatedUser& user,
                                                                   std::string_view query,
                                                                   const std::vector<Value>& ids) {
  std::vector<std::string> kept;
  for (const Value& id : ids) {
    // Stops once kMaxSnippetIDs ids are kept; non-string or malformed ids are dropped without
    // error.
    if (kept.size() >= kMaxSnippetIDs) break;
    if (id.is_string() && IsSnippetID(id.string_value())) kept.push_back(id.string_value());
  }
  std::map<std::string, std::string> out;
  // A blank query, no usable ids or an engine not ready gives an empty map, not an error.
  if (jsutil::TrimJS(query).empty() || kept.empty() || !SearchServerReady()) return out;

  search::FilterParams fp;
  fp.user_id = user.id;
  // e.g. kept ["a1","b2"] appends ` AND id IN ["a1", "b2"]` to the user's filter.
  std::string filter = search::BuildFilter(fp) + " AND id IN [";
  for (size_t i = 0; i < kept.size(); ++i) filter += (i ? ", \"" : "\"") + kept[i] + "\"";
  filter += "]";

  std::map<std::string, Value> params;
  // The page size equals the number of ids asked for.
  params["limit"] = Value::Int(static_cast<int64_t>(kept.size()));
  params["filter"] = Value::String(filter);
  params["attributesToRetrieve"] = StringArray({"id"});
  params["attributesToCrop"] = StringArray({"fullTextContent"});
  params["cropLength"] = Value::Int(kSnippetCropWords);
  params["attributesToHighlight"] = StringArray({"fullTextContent"});
  params["highlightPreTag"] = Value::String("\x01");
  params["highlightPostTag"] = Value::String("\x02");
  auto resp = app_->meili_index->Search(ctx, query, params);
  if (!resp) return Fail(resp.error().ToError());

  for (const std::string& raw : resp->hits) {
    auto hit = jsonobj::ParseValue(raw);
    if (!hit || !hit->is_object()) continue;
    const Value* id = hit->Find("id");
    const Value* formatted = hit->Find("_formatted");
    const Value* crop = formatted ? formatted->Find("fullTextContent") : nullptr;
    // A hit whose crop has no opening highlight tag matched nothing in its text and is left out,
    // so every returned crop holds at least one highlight.
    if (!id || !crop || !crop->is_string() || crop->string_value().find('\x01') == std::string::npos) continue;
    // A numeric id is keyed by its number text.
    std::string key = id->is_string() ? id->string_value() : id->number_text();
    if (key.empty()) continue;
    // Runs of whitespace are collapsed and the ends trimmed, keeping the highlight tags.
    out[key] = jsutil::TrimJS(jsutil::CollapseJSSpace(crop->string_value()));
  }
  return out;
}

}  // namespace nuvra::core
