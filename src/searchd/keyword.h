// Keyword search over an index's FTS5 word index, with Meilisearch's
// matching: query words are matched case- and diacritic-insensitively, with
// typos, and the last word also as the beginning of longer words; phrases
// match their words in a row, exactly; negative terms exclude documents.
// When too few documents hold every term, the matching strategy drops terms
// ("last": from the end of the query; "frequency": the most common first;
// "all": none), and the documents holding fewer terms follow those holding
// more (the words rule); inside each group the rank function orders them
// (typo, proximity, attribute, exactness).
//
// Runs on a reading connection under the engine's shared lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "searchd/api_error.h"
#include "searchd/bitset.h"
#include "searchd/index_state.h"
#include "searchd/query.h"
#include "searchd/sqlite.h"
#include "searchd/vocabulary.h"

namespace nuvra::searchd {

struct ScoredDoc {
  uint32_t docid;
  double score;
};

struct KeywordResult {
  std::vector<ScoredDoc> hits;  // best first, at most `need`
  size_t total = 0;             // every document the query matches once the strategy dropped all it may
};

// Keyword search for the first `need` hits among `allowed` documents (null:
// every document). query.terms must not be empty.
ApiResult<KeywordResult> KeywordSearch(Db& db, const IndexState& index, const ParsedQuery& query,
                                       MatchingStrategy strategy, const Bitset* allowed, size_t need);

// Removes from docs the documents holding one of the query's negative terms.
ApiResult<void> RemoveExcluded(Db& db, const IndexState& index, const ParsedQuery& query, Bitset& docs);

}  // namespace nuvra::searchd
