#include "core/search/experimental_search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/app.h"
#include "core/experimental.h"
#include "core/files/files.h"
#include "core/search/exact_text_index.h"
#include "core/search/semantic_index.h"
#include "experimental/fmindex/lower.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "jsutil/date.h"
#include "jsutil/text.h"
#include "meili/index.h"

namespace nuvra::core {
namespace {

using jsonobj::Value;

Value Strings(const std::vector<std::string>& items) {
  Value out = Value::Array();
  for (const auto& s : items) out.Push(Value::String(s));
  return out;
}

// The typed text as the exact index sees it: script white space, then
// surrounding quote characters, trimmed away.
std::string ExactText(std::string_view text) {
  std::string t = jsutil::TrimJS(text);
  const auto first = t.find_first_not_of("\"'");
  if (first == std::string::npos) return "";
  const auto last = t.find_last_not_of("\"'");
  return t.substr(first, last - first + 1);
}

// Comma-separated entries, each trimmed; empty entries dropped.
std::vector<std::string> Entries(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string e = jsutil::TrimJS(list.substr(start, comma - start));
    if (!e.empty()) out.push_back(std::move(e));
    start = comma + 1;
  }
  return out;
}

std::optional<int64_t> Millis(const std::string& date) {
  if (date.empty()) return std::nullopt;
  auto t = jsutil::DateParse(date);
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

void SortMembers(Value& v) {
  if (v.is_object()) {
    auto& members = v.members();
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, m] : members) SortMembers(m);
  } else if (v.is_array()) {
    for (auto& item : v.items()) SortMembers(item);
  }
}

}  // namespace

SemanticFilter SemanticFilterFor(const std::vector<std::string>& locations, const search::FilterParams& fp) {
  SemanticFilter out;
  out.locations.insert(locations.begin(), locations.end());
  for (auto& t : Entries(fp.file_type)) out.types.insert(std::move(t));
  out.after = Millis(fp.date_from);
  out.before = Millis(fp.date_to);
  return out;
}

std::pair<std::optional<std::string>, std::optional<double>> IDOf(std::string_view hit) {
  std::pair<std::optional<std::string>, std::optional<double>> out;
  auto v = jsonobj::ParseValue(hit);
  if (!v || !v->is_object()) return out;
  if (const Value* id = v->Find("id"); id && id->is_string()) out.first = id->string_value();
  if (const Value* score = v->Find("_rankingScore"); score && score->is_number()) out.second = score->number();
  return out;
}

std::string MarshalNoEscape(const Value& v) {
  Value copy = v;
  SortMembers(copy);
  return jsonobj::ToJSON(copy);
}

std::string WithoutRankingScore(const std::string& hit) {
  auto v = jsonobj::ParseValue(hit);
  if (!v || !v->is_object() || !v->Find("_rankingScore")) return hit;
  auto& members = v->members();
  std::erase_if(members, [](const auto& m) { return m.first == "_rankingScore"; });
  return MarshalNoEscape(*v);
}

Result<std::vector<std::string>> ExperimentalSearch::SearchLocations(const std::string& user_id,
                                                                     const std::string& location_list) const {
  auto owned = src_.owned_locations(user_id);
  if (!owned) return Fail(owned.error());
  if (location_list.empty()) return std::move(*owned);
  const std::vector<std::string> wanted = Entries(location_list);
  std::vector<std::string> out;
  for (const auto& id : *owned) {
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) out.push_back(id);
  }
  return out;
}

Result<std::vector<std::string>> ExperimentalSearch::FetchHits(const base::Context& ctx, const std::string& filter,
                                                               const std::vector<std::string>& attributes,
                                                               const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::vector<std::string>{};
  std::string expr = filter + " AND id IN [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string quoted;
    for (char c : ids[i]) {
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    expr += (i ? ", \"" : "\"") + quoted + "\"";
  }
  expr += "]";
  std::map<std::string, Value> params;
  params["limit"] = Value::Int(static_cast<int64_t>(ids.size()));
  params["filter"] = Value::String(expr);
  params["attributesToRetrieve"] = Strings(attributes);
  auto resp = src_.index->Search(ctx, "", params);
  if (!resp) return Fail(resp.error().ToError());
  std::unordered_map<std::string, std::string> by_id;
  for (auto& hit : resp->hits) {
    if (auto id = IDOf(hit).first) by_id.emplace(*id, std::move(hit));
  }
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

Result<std::optional<SearchResult>> ExperimentalSearch::operator()(const base::Context& ctx,
                                                                   const ExperimentalSearchRequest& req) const {
  // Deciding. The page end saturates, so an absurd offset is declined rather
  // than wrapping below the cap.
  const int64_t h = SaturatingAdd(req.offset, req.limit);
  const std::string t = ExactText(req.text);
  if (jsutil::TrimJS(req.text).empty()) return std::nullopt;
  if (h > kExperimentalMaxEnd || h <= 0 || req.offset < 0) return std::nullopt;
  const bool semantic = req.vector && src_.flag_on("compressed-vectors") && src_.semantic_ready();
  const bool exact =
      src_.flag_on("exact-text-index") && src_.exact_ready() && fmindex::CodePoints(t) >= ExactTextIndex::kMinCodePoints;
  if (!semantic && !exact) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();

  // 1. The engine's own ranking of the first h hits.
  std::map<std::string, Value> params;
  params["limit"] = Value::Int(h);
  params["offset"] = Value::Int(0);
  params["filter"] = Value::String(req.filter);
  params["attributesToRetrieve"] = Strings(req.attributes);
  if (semantic) {
    params["showRankingScore"] = Value::Bool(true);
  } else if (req.vector) {
    Value v = Value::Array();
    for (double x : *req.vector) v.Push(Value::Number(x));
    params["vector"] = std::move(v);
    params["hybrid"] =
        Value::Object({{"embedder", Value::String("default")}, {"semanticRatio", Value::Number(kSemanticRatio)}});
  }
  auto first = src_.index->Search(ctx, req.text, params);
  if (!first) return Fail(first.error().ToError());

  // 2. The caller's locations, the only ones either index may answer from.
  auto locations = SearchLocations(req.user_id, req.filter_params.storage_location_id);
  if (!locations) return Fail(locations.error());

  std::vector<std::string> list = first->hits;
  // 3. Semantic re-ranking and candidates.
  if (semantic) {
    const std::vector<float> query(req.vector->begin(), req.vector->end());
    const SemanticFilter sf = SemanticFilterFor(*locations, req.filter_params);
    const auto k = static_cast<int>(std::max<int64_t>(30, h + 20));
    const std::vector<std::string> candidates = src_.candidates(query, sf.locations, sf.types, sf.after, sf.before, k);

    std::vector<std::string> ids;
    std::unordered_set<std::string> present;
    std::vector<std::pair<std::optional<std::string>, double>> engine;  // id, ranking score
    for (const auto& hit : first->hits) {
      auto [id, score] = IDOf(hit);
      engine.emplace_back(id, score.value_or(0));
      if (id && present.insert(*id).second) ids.push_back(*id);
    }
    std::vector<std::string> extra;
    for (const auto& c : candidates) {
      if (present.insert(c).second) extra.push_back(c);
    }
    ids.insert(ids.end(), extra.begin(), extra.end());
    auto sims = src_.exact_similarity(ctx, ids, query);
    if (!sims) return Fail(sims.error());
    auto fetched = FetchHits(ctx, req.filter, req.attributes, extra);
    if (!fetched) return Fail(fetched.error());

    struct Scored {
      std::string raw;
      double score;
    };
    auto similarity = [&sims](const std::optional<std::string>& id) {
      if (!id) return 0.0;
      auto it = sims->find(*id);
      return it == sims->end() ? 0.0 : std::max(static_cast<double>(it->second), 0.0);
    };
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < first->hits.size(); ++i) {
      const auto& [id, rank] = engine[i];
      const double r = id ? rank : 0;
      scored.push_back({WithoutRankingScore(first->hits[i]), kEngineWeight * r + kSimilarityWeight * similarity(id)});
    }
    for (const auto& hit : *fetched) {
      scored.push_back({WithoutRankingScore(hit), kSimilarityWeight * similarity(IDOf(hit).first)});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    list.clear();
    for (auto& s : scored) list.push_back(std::move(s.raw));

    // 4. Filling up with further files the filter allows.
    if (static_cast<int64_t>(list.size()) < h) {
      std::map<std::string, Value> fill;
      fill["limit"] = Value::Int(h);
      fill["filter"] = Value::String(req.filter);
      fill["attributesToRetrieve"] = Strings(req.attributes);
      auto more = src_.index->Search(ctx, "", fill);
      if (!more) return Fail(more.error().ToError());
      std::unordered_set<std::string> listed;
      for (const auto& hit : list) {
        if (auto id = IDOf(hit).first) listed.insert(*id);
      }
      for (const auto& hit : more->hits) {
        if (static_cast<int64_t>(list.size()) >= h) break;
        auto id = IDOf(hit).first;
        if (!id || listed.contains(*id)) continue;
        list.push_back(hit);
      }
    }
  }

  // 5. Files holding the typed text verbatim go first.
  if (exact) {
    auto [matches, ok] = src_.matches(t, *locations);
    if (ok && !matches.empty()) {
      const std::unordered_set<std::string> matching(matches.begin(), matches.end());
      std::vector<std::string> hit_first, others;
      std::unordered_set<std::string> listed;
      for (auto& hit : list) {
        auto id = IDOf(hit).first;
        if (id) listed.insert(*id);
        (id && matching.contains(*id) ? hit_first : others).push_back(std::move(hit));
      }
      std::vector<std::string> missing;
      for (const auto& m : matches) {
        if (!listed.contains(m)) missing.push_back(m);
      }
      auto fetched = FetchHits(ctx, req.filter, req.attributes, missing);
      if (!fetched) return Fail(fetched.error());
      list = std::move(hit_first);
      list.insert(list.end(), std::make_move_iterator(fetched->begin()), std::make_move_iterator(fetched->end()));
      list.insert(list.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    }
  }

  // 6-8. Total, page, time.
  const auto size = static_cast<int64_t>(list.size());
  SearchResult out;
  out.total_count = first->estimated_total_hits && *first->estimated_total_hits >= size
                        ? *first->estimated_total_hits
                        : size;
  const int64_t end = std::min(size, h);
  for (int64_t i = req.offset; i < end; ++i) out.hits.push_back(std::move(list[static_cast<std::size_t>(i)]));
  out.processing_time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  out.query = first->query;
  return std::optional<SearchResult>(std::move(out));
}

void InstallExperimentalSearch(App& app) {
  ExperimentalSources src;
  App* a = &app;
  src.flag_on = [a](std::string_view flag) { return a->experimental->On(flag); };
  src.semantic_ready = [a] { return a->semantic->Ready(); };
  src.candidates = [a](std::span<const float> q, const std::set<std::string>& locations,
                       const std::set<std::string>& types, std::optional<int64_t> after,
                       std::optional<int64_t> before, int k) {
    return a->semantic->Candidates(q, locations, types, after, before, k);
  };
  src.exact_similarity = [a](const base::Context& ctx, const std::vector<std::string>& ids,
                             std::span<const float> q) { return a->semantic->ExactSimilarity(ctx, ids, q); };
  src.exact_ready = [a] { return a->exact_text->Ready(); };
  src.matches = [a](std::string_view text, const std::vector<std::string>& locations) {
    return a->exact_text->Matches(text, locations);
  };
  src.owned_locations = [a](const std::string& user_id) { return a->files->OwnedLocationIDs(user_id); };
  src.index = app.meili_index.get();
  app.search->SetExperimentalSearch(
      [path = ExperimentalSearch(std::move(src))](const base::Context& ctx, const ExperimentalSearchRequest& req) {
        return path(ctx, req);
      });
}

}  // namespace nuvra::core
