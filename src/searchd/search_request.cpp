/*
 * Turns the JSON body of a search request into a SearchRequest, checking every member against the
 * parameter it names and failing on the first bad one with that parameter's error code. Null
 * members count as not given, and unknown or refused keys end the parse. `vector` is checked only
 * after all keys are read, so its pairing with `hybrid` holds whatever order the keys come in.
 * Separately, ParseFilterParam folds the accepted filter shapes into a single AND/OR expression.
 */
#include "searchd/search_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "jsonobj/writer.h"
#include "searchd/filter.h"

namespace nuvra::searchd {

namespace {

using jsonobj::Value;

// Describes a value's JSON kind for error messages; a number with an int64 value is called "an
// integer", or "a negative integer" when below zero, and any other number "a number".
std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kNumber: {
      auto i = v.AsInt64();
      if (i && *i < 0) return "a negative integer";
      return i ? "an integer" : "a number";
    }
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

// Listed in the "Unknown field" message; it names the keys ParseSearchRequest handles.
constexpr std::string_view kKnown =
    "`q`, `vector`, `offset`, `limit`, `filter`, `attributesToRetrieve`, `retrieveVectors`, `attributesToCrop`, "
    "`cropLength`, `cropMarker`, `attributesToHighlight`, `highlightPreTag`, `highlightPostTag`, `showRankingScore`, "
    "`matchingStrategy`, `hybrid`";

// These known Meilisearch names get a "not supported" message instead of "Unknown field".
bool IsUnsupportedMeiliParameter(std::string_view k) {
  static constexpr std::string_view kNames[] = {"page", "hitsPerPage", "facets", "sort", "distinct",
                                                "showMatchesPosition", "showRankingScoreDetails",
                                                "rankingScoreThreshold", "attributesToSearchOn", "locales",
                                                "media", "personalize"};
  for (auto n : kNames) {
    if (k == n) return true;
  }
  return false;
}

// Rejects non-numbers, numbers without an int64 value and negatives; 0 is accepted.
ApiResult<size_t> Unsigned(const Value& v, std::string code, std::string_view path) {
  auto i = v.AsInt64();
  if (!v.is_number() || !i || *i < 0) return Reject(TypeError(std::move(code), path, "a positive integer", v));
  return static_cast<size_t>(*i);
}

ApiResult<bool> Boolean(const Value& v, std::string code, std::string_view path) {
  if (!v.is_bool()) return Reject(TypeError(std::move(code), path, "a boolean", v));
  return v.bool_value();
}

ApiResult<std::string> Text(const Value& v, std::string code, std::string_view path) {
  if (!v.is_string()) return Reject(TypeError(std::move(code), path, "a string", v));
  return v.string_value();
}

// An element error points at its position, for example `attributesToCrop[2]`.
ApiResult<std::vector<std::string>> TextList(const Value& v, std::string code, std::string_view path) {
  if (!v.is_array()) return Reject(TypeError(std::move(code), path, "an array", v));
  std::vector<std::string> out;
  for (size_t i = 0; i < v.items().size(); ++i) {
    const auto& x = v.items()[i];
    if (!x.is_string()) return Reject(TypeError(code, fmt::format("{}[{}]", path, i), "a string", x));
    out.push_back(x.string_value());
  }
  return out;
}

// Values are compared exactly, so "Last" or "ALL" are rejected as unknown.
ApiResult<MatchingStrategy> MatchingStrategyParam(const Value& v) {
  if (!v.is_string()) return Reject(TypeError("invalid_search_matching_strategy", "matchingStrategy", "a string", v));
  const std::string& s = v.string_value();
  if (s == "last") return MatchingStrategy::kLast;
  if (s == "all") return MatchingStrategy::kAll;
  if (s == "frequency") return MatchingStrategy::kFrequency;
  return Reject(ApiError::Invalid(
      "invalid_search_matching_strategy",
      fmt::format("Unknown value `{}` at `.matchingStrategy`: expected one of `last`, `all`, `frequency`", s)));
}

}  // namespace

// Example: limit "5" gives "Invalid value type at `.limit`: expected a positive integer, but found
// a string: `"5"`".
ApiError TypeError(std::string code, std::string_view path, std::string_view expected, const Value& found) {
  return ApiError::Invalid(std::move(code), fmt::format("Invalid value type at `.{}`: expected {}, but found {}: `{}`",
                                                        path, expected, KindName(found), jsonobj::ToJSON(found)));
}

ApiResult<SearchRequest> ParseSearchRequest(const Value& body) {
  if (!body.is_object()) {
    return Reject(ApiError::BadRequest(
        fmt::format("Invalid value type: expected an object, but found {}: `{}`", KindName(body), jsonobj::ToJSON(body))));
  }
  SearchRequest r;
  const Value* vector = nullptr;
  for (const auto& [k, v] : body.members()) {
    // Nulls are treated as absent; a null filter takes its own branch but also leaves `r.filter`
    // unset.
    if (v.is_null() && k != "filter") continue;  // null means "not given"
    if (k == "q") {
      auto x = Text(v, "invalid_search_q", k);
      if (!x) return Reject(x.error());
      r.q = *x;
    } else if (k == "offset") {
      auto x = Unsigned(v, "invalid_search_offset", k);
      if (!x) return Reject(x.error());
      r.offset = *x;
    } else if (k == "limit") {
      auto x = Unsigned(v, "invalid_search_limit", k);
      if (!x) return Reject(x.error());
      r.limit = *x;
    } else if (k == "filter") {
      if (!v.is_null()) r.filter = v;
    } else if (k == "attributesToRetrieve") {
      auto x = TextList(v, "invalid_search_attributes_to_retrieve", k);
      if (!x) return Reject(x.error());
      // A "*" anywhere keeps the list unset, meaning every displayed field: ["title","*"] returns
      // all fields.
      if (std::find(x->begin(), x->end(), "*") == x->end()) r.attributes_to_retrieve = std::move(*x);
    } else if (k == "retrieveVectors") {
      auto x = Boolean(v, "invalid_search_retrieve_vectors", k);
      if (!x) return Reject(x.error());
      r.retrieve_vectors = *x;
    } else if (k == "attributesToCrop") {
      auto x = TextList(v, "invalid_search_attributes_to_crop", k);
      if (!x) return Reject(x.error());
      // "attr:length" is split at the last colon only when the rest is all digits: "overview:5"
      // sets crop_lengths["overview"] = 5 and crops "overview". "a:b" and "x:" stay whole.
      for (auto& a : *x) {
        auto colon = a.rfind(':');
        if (colon != std::string::npos) {
          size_t len = 0;
          auto tail = std::string_view(a).substr(colon + 1);
          auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), len);
          if (ec == std::errc() && p == tail.data() + tail.size()) {
            r.crop_lengths[a.substr(0, colon)] = len;
            a.resize(colon);
          }
        }
        r.attributes_to_crop.push_back(a);
      }
    } else if (k == "cropLength") {
      auto x = Unsigned(v, "invalid_search_crop_length", k);
      if (!x) return Reject(x.error());
      r.crop_length = *x;
    } else if (k == "cropMarker") {
      auto x = Text(v, "invalid_search_crop_marker", k);
      if (!x) return Reject(x.error());
      r.crop_marker = *x;
    } else if (k == "attributesToHighlight") {
      auto x = TextList(v, "invalid_search_attributes_to_highlight", k);
      if (!x) return Reject(x.error());
      r.attributes_to_highlight = std::move(*x);
    } else if (k == "highlightPreTag") {
      auto x = Text(v, "invalid_search_highlight_pre_tag", k);
      if (!x) return Reject(x.error());
      r.highlight_pre = *x;
    } else if (k == "highlightPostTag") {
      auto x = Text(v, "invalid_search_highlight_post_tag", k);
      if (!x) return Reject(x.error());
      r.highlight_post = *x;
    } else if (k == "showRankingScore") {
      auto x = Boolean(v, "invalid_search_show_ranking_score", k);
      if (!x) return Reject(x.error());
      r.show_ranking_score = *x;
    } else if (k == "matchingStrategy") {
      auto x = MatchingStrategyParam(v);
      if (!x) return Reject(x.error());
      r.matching_strategy = *x;
    } else if (k == "vector") {
      // Only remembered here; it is parsed after the loop.
      vector = &v;
    } else if (k == "hybrid") {
      // `hybrid` must be an object, has a required `embedder` and may hold `semanticRatio`; any
      // other field fails.
      if (!v.is_object()) return Reject(TypeError("invalid_search_hybrid_query", k, "an object", v));
      r.hybrid = true;
      bool has_embedder = false;
      for (const auto& [hk, hv] : v.members()) {
        if (hk == "embedder") {
          if (!hv.is_string()) return Reject(TypeError("invalid_search_embedder", "hybrid.embedder", "a string", hv));
          r.embedder = hv.string_value();
          has_embedder = true;
        } else if (hk == "semanticRatio") {
          // A non-number becomes -1 so it fails the range test. The negated comparison also
          // refuses NaN, while both 0.0 and 1.0 are accepted.
          double ratio = hv.is_number() ? hv.number() : -1;
          if (!hv.is_number() || !(ratio >= 0.0 && ratio <= 1.0)) {
            return Reject(ApiError::Invalid("invalid_search_semantic_ratio",
                                            "Invalid value at `.hybrid.semanticRatio`: the value of `semanticRatio` is "
                                            "invalid, expected a float between `0.0` and `1.0`."));
          }
          r.semantic_ratio = ratio;
        } else {
          return Reject(ApiError::Invalid(
              "invalid_search_hybrid_query",
              fmt::format("Unknown field `{}` inside `.hybrid`: expected one of `semanticRatio`, `embedder`", hk)));
        }
      }
      if (!has_embedder) {
        return Reject(ApiError::Invalid("invalid_search_hybrid_query", "Missing field `embedder` inside `.hybrid`"));
      }
    } else if (IsUnsupportedMeiliParameter(k)) {
      return Reject(ApiError::BadRequest(fmt::format("The `{}` search parameter is not supported by this server.", k)));
    } else {
      return Reject(ApiError::BadRequest(fmt::format("Unknown field `{}`: expected one of {}", k, kKnown)));
    }
  }
  // Elements are narrowed to float. Element errors are reported before the missing-hybrid error.
  if (vector) {
    if (!vector->is_array()) return Reject(TypeError("invalid_search_vector", "vector", "an array", *vector));
    Embedding e;
    for (size_t i = 0; i < vector->items().size(); ++i) {
      const auto& x = vector->items()[i];
      if (!x.is_number()) {
        return Reject(TypeError("invalid_search_vector", fmt::format("vector[{}]", i), "a number", x));
      }
      e.push_back(static_cast<float>(x.number()));
    }
    r.vector = std::move(e);
    if (!r.hybrid) {
      return Reject(ApiError::Invalid("missing_search_hybrid",
                                      "Invalid request: missing `hybrid` parameter when `vector` is present."));
    }
  }
  return r;
}

// Example: ["a = 1", ["b = 2", "c = 3"]] becomes AND(a, OR(b, c)). A string that ParseFilter reads
// to no expression is skipped.
ApiResult<std::optional<FilterNode>> ParseFilterParam(const Value& filter) {
  auto parse_one = [](const std::string& s) -> ApiResult<std::optional<FilterNode>> {
    auto r = ParseFilter(s);
    if (!r) return Reject(ApiError::Invalid("invalid_search_filter", r.error()));
    return std::move(*r);
  };
  auto type_error = [](std::string_view expected, const Value& v) {
    return ApiError::Invalid("invalid_search_filter",
                             fmt::format("Invalid type for filter subexpression: expected: {}, found: {}.", expected,
                                         jsonobj::ToJSON(v)));
  };
  // Null and, later, a filter with no remaining expressions both give nullopt, meaning no
  // filtering.
  if (filter.is_null()) return std::optional<FilterNode>{};
  if (filter.is_string()) return parse_one(filter.string_value());
  if (!filter.is_array()) return Reject(type_error("String, Array", filter));
  FilterNode all;
  all.kind = FilterNode::Kind::kAnd;
  for (const auto& item : filter.items()) {
    if (item.is_string()) {
      auto n = parse_one(item.string_value());
      if (!n) return n;
      if (*n) all.children.push_back(std::move(**n));
    } else if (item.is_array()) {
      FilterNode any;
      any.kind = FilterNode::Kind::kOr;
      for (const auto& alt : item.items()) {
        if (!alt.is_string()) return Reject(type_error("String", alt));
        auto n = parse_one(alt.string_value());
        if (!n) return n;
        if (*n) any.children.push_back(std::move(**n));
      }
      // A one-member OR group is unwrapped; an empty group is dropped.
      if (any.children.size() == 1) {
        all.children.push_back(std::move(any.children[0]));
      } else if (!any.children.empty()) {
        all.children.push_back(std::move(any));
      }
    } else {
      return Reject(type_error("String, [String]", item));
    }
  }
  if (all.children.empty()) return std::optional<FilterNode>{};
  // A single condition is returned alone rather than wrapped in an AND.
  if (all.children.size() == 1) return std::optional<FilterNode>(std::move(all.children[0]));
  return std::optional<FilterNode>(std::move(all));
}

}  // namespace nuvra::searchd
