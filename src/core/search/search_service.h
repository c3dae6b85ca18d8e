// SearchService: answers "search.query" and "search.snippets". It reads the
// typed query with the rule-based parser (refined by the local language
// model when the user has Context on and a model is ready), builds a filter
// that always restricts to the user's own documents, and runs a keyword
// search on the index "files" that becomes hybrid (embedder "default",
// semantic ratio 0.4) when the query has words and the embedding server is
// ready. Snippets are the engine's highlighted crops of hits already shown.
//
// One per api process (App::search), holding only the pointer back to the
// App. Thread-safe: it keeps no state between requests; the seam is set once
// before requests arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"
#include "jsutil/date.h"
#include "search/filter.h"
#include "search/query_parser.h"

namespace nuvra::core {

class App;
namespace auth {
struct AuthenticatedUser;
}

inline constexpr std::string_view kSearchStartingUp = "Search is still starting up - try again in a moment.";
inline constexpr std::string_view kNoMatches = "No matches found";
inline constexpr std::string_view kFormatsInferred = "formats inferred from your phrasing";
inline constexpr double kSemanticRatio = 0.4;
inline constexpr int64_t kDefaultSearchLimit = 20;
inline constexpr int64_t kMaxSearchLimit = 100;
inline constexpr size_t kMaxSnippetIDs = 50;
inline constexpr int64_t kSnippetCropWords = 24;

// The request of Search; a field is either given (possibly empty) or not.
struct SearchParams {
  std::optional<std::string> q, limit, offset, file_type, material, part_number, author, revision,
      storage_location_id, modified_after, modified_before;
  bool with_full_text = false;  // question answering only: also retrieve "fullTextContent"
};

struct QueryUnderstanding : search::ParsedQuery {
  std::string interpreted_by = "parser";  // or "model"
};

// The reply of "search.query".
struct SearchResult {
  std::vector<std::string> hits;  // raw JSON objects, as the engine returned them
  std::optional<int64_t> total_count;
  int64_t processing_time_ms = 0;
  std::string query;
  std::vector<std::string> interpreted;
  std::string interpreted_by = "parser";

  // {"hits", "totalCount", "processingTimeMs", "query", "interpreted",
  // "interpretedBy", "message"?}; "message" only when there are no hits.
  void WriteJSON(jsonobj::Writer& w) const;
};

// What the experimental search path is offered before the ordinary search.
struct ExperimentalSearchRequest {
  std::string user_id;
  std::string text;
  std::string filter;
  int64_t offset = 0;
  search::FilterParams filter_params;
  std::vector<std::string> attributes;
  std::optional<std::vector<double>> vector;
  int64_t limit = 0;
};

// The experimental path's answer: none when it declines.
using ExperimentalSearchFn =
    std::function<Result<std::optional<SearchResult>>(const base::Context&, const ExperimentalSearchRequest&)>;

class SearchService {
 public:
  explicit SearchService(App* app);

  Result<SearchResult> Search(const base::Context& ctx, const auth::AuthenticatedUser& user,
                              const SearchParams& params);
  // Hit id -> highlighted crop of its extracted text (U+0001/U+0002 around
  // the matches); empty when there is nothing to show.
  Result<std::map<std::string, std::string>> Snippets(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                      std::string_view query, const std::vector<jsonobj::Value>& ids);
  QueryUnderstanding Understand(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                std::string_view query, jsutil::Time now);

  // The experimental path (declines until it is installed).
  void SetExperimentalSearch(ExperimentalSearchFn fn) { experimental_ = std::move(fn); }

 private:
  bool SearchServerReady() const;
  bool EmbeddingServerReady() const;

  App* app_;
  ExperimentalSearchFn experimental_;
};

// The retrieved attributes of every search, plus "fullTextContent" on request.
std::vector<std::string> RetrievedAttributes(bool with_full_text);

// The model's values merged into the parse: only known types are added,
// dates found by the parser win, a blank model text keeps the parser's.
QueryUnderstanding MergeUnderstanding(const std::vector<std::string>& types, const std::optional<std::string>& after,
                                      const std::optional<std::string>& before,
                                      const std::optional<std::string>& text, const search::ParsedQuery& parsed);
// A model date as ISO text; empty when absent, empty or unreadable (the
// last is logged).
std::string ValidDate(const std::optional<std::string>& value);

// The system prompt and schema of the query-understanding request.
std::string QueryUnderstandingPrompt(jsutil::Time now);
jsonobj::Value SearchFiltersSchema();

}  // namespace nuvra::core
