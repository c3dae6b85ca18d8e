// SearchRequest: the body of POST /indexes/{uid}/search, read and checked
// the way Meilisearch checks it (each parameter's type errors carry its own
// error code). Parameters Meilisearch has but this server does not
// implement are refused with a clear message rather than ignored.
//
// Plain value type.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jsonobj/value.h"
#include "searchd/api_error.h"
#include "searchd/filter.h"
#include "searchd/query.h"
#include "searchd/vectors.h"

namespace nuvra::searchd {

struct SearchRequest {
  std::string q;
  size_t offset = 0;
  size_t limit = 20;
  std::optional<jsonobj::Value> filter;
  std::optional<std::vector<std::string>> attributes_to_retrieve;  // nullopt: every displayed field
  std::vector<std::string> attributes_to_crop;  // "*" allowed
  std::map<std::string, size_t> crop_lengths;   // from "attr:length"
  size_t crop_length = 10;
  std::string crop_marker = "…";
  std::vector<std::string> attributes_to_highlight;
  std::string highlight_pre = "<em>";
  std::string highlight_post = "</em>";
  bool show_ranking_score = false;
  bool retrieve_vectors = false;
  std::optional<Embedding> vector;
  bool hybrid = false;
  std::string embedder;
  double semantic_ratio = 0.5;
  MatchingStrategy matching_strategy = MatchingStrategy::kLast;
};

ApiResult<SearchRequest> ParseSearchRequest(const jsonobj::Value& body);

// Reads a "filter" parameter (a string, or an array of strings and arrays of
// strings) into one expression; nullopt when it filters nothing.
ApiResult<std::optional<FilterNode>> ParseFilterParam(const jsonobj::Value& filter);

// "Invalid value type at `.<path>`: expected <what>, but found <kind>: `<json>`"
ApiError TypeError(std::string code, std::string_view path, std::string_view expected, const jsonobj::Value& found);

}  // namespace nuvra::searchd
