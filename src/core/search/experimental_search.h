// The experimental search path: with the experimental flags on, a search
// may be answered by combining the engine's hits with the two in-memory
// indexes. The compressed semantic index re-ranks the engine's hits by exact
// passage similarity and adds files only it found; a short list is filled
// up with further files the filter allows; files whose extracted text holds
// the typed text verbatim move to the front. Every part stays inside the
// caller's own locations (the engine filter and the owned location ids).
//
// The path keeps no state and takes no lock of its own; each index guards
// itself. It declines (and the ordinary search answers) for blank queries,
// pages ending beyond position 200, and when neither part is available.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/search/search_service.h"
#include "jsonobj/value.h"

namespace nuvra::meili {
class Index;
}

namespace nuvra::core {

class App;

inline constexpr int64_t kExperimentalMaxEnd = 200;
inline constexpr double kEngineWeight = 0.6;
inline constexpr double kSimilarityWeight = 0.4;

// What the path reads of the rest of the system; InstallExperimentalSearch
// wires the container's services, tests give stubs.
struct ExperimentalSources {
  std::function<bool(std::string_view flag)> flag_on;
  std::function<bool()> semantic_ready;
  std::function<std::vector<std::string>(std::span<const float> query, const std::set<std::string>& locations,
                                         const std::set<std::string>& types, std::optional<int64_t> after,
                                         std::optional<int64_t> before, int k)>
      candidates;
  std::function<Result<std::map<std::string, float>>(const base::Context&, const std::vector<std::string>& ids,
                                                     std::span<const float> query)>
      exact_similarity;
  std::function<bool()> exact_ready;
  std::function<std::pair<std::vector<std::string>, bool>(std::string_view text,
                                                          const std::vector<std::string>& locations)>
      matches;
  std::function<Result<std::vector<std::string>>(const std::string& user_id)> owned_locations;
  const meili::Index* index = nullptr;
};

class ExperimentalSearch {
 public:
  explicit ExperimentalSearch(ExperimentalSources sources) : src_(std::move(sources)) {}

  // The answer, or none when the path declines.
  Result<std::optional<SearchResult>> operator()(const base::Context& ctx, const ExperimentalSearchRequest& req) const;

  // The hits of the given ids under the filter, in the ids' order; ids the
  // engine did not return are left out.
  Result<std::vector<std::string>> FetchHits(const base::Context& ctx, const std::string& filter,
                                             const std::vector<std::string>& attributes,
                                             const std::vector<std::string>& ids) const;
  // The user's location ids, narrowed to the comma-separated list when it is
  // not empty (owned order kept).
  Result<std::vector<std::string>> SearchLocations(const std::string& user_id, const std::string& location_list) const;

 private:
  ExperimentalSources src_;
};

// The candidate restriction of the semantic index from the locations and
// the request's filter values.
struct SemanticFilter {
  std::set<std::string> locations;
  std::set<std::string> types;  // empty: any
  std::optional<int64_t> after, before;
};
SemanticFilter SemanticFilterFor(const std::vector<std::string>& locations, const search::FilterParams& fp);

// A hit's "id" when it is a JSON text, and its "_rankingScore" when it is a
// number.
std::pair<std::optional<std::string>, std::optional<double>> IDOf(std::string_view hit);
// The hit without "_rankingScore" (members then in ascending name order);
// unchanged when it has none or does not decode.
std::string WithoutRankingScore(const std::string& hit);
// Compact JSON with every object's members in ascending byte order of their
// names; "<", ">" and "&" unescaped.
std::string MarshalNoEscape(const jsonobj::Value& v);

// Installs the path into the container's search service.
void InstallExperimentalSearch(App& app);

}  // namespace nuvra::core
