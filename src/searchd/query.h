// The query text of a keyword search as Meilisearch reads it: plain words
// (the last one, when nothing follows it, also matches as the beginning of
// longer words), "quoted phrases" whose words must follow each other exactly,
// and the negative operator: a word or phrase right after a "-" that starts
// a word (`-draft`, `-"old version"`) excludes the documents holding it.
// At most ten terms are read (a phrase is one term).
//
// Also the matching strategy: which terms a search may drop, and in which
// order, when too few documents hold them all. Phrases are never dropped.
//
// Pure functions and plain value types, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "searchd/vocabulary.h"

namespace nuvra::searchd {

// The search parameter "matchingStrategy".
enum class MatchingStrategy {
  kLast,       // drop terms from the end of the query (the default)
  kAll,        // every term is required
  kFrequency,  // drop the terms held by the most documents first
};

struct QueryWord {
  std::string norm;                 // the normalised word; a phrase's words joined by blanks
  std::vector<std::string> phrase;  // the words of a quoted phrase; empty for a word
  bool prefix = false;              // the last word, not followed by anything
  int allowed = 0;                  // typo budget (0 for phrases)
  std::vector<Derivation> derivations;  // words only

  bool is_phrase() const { return !phrase.empty(); }
  // Positions the term spans in a text: 1 for a word.
  size_t span() const { return phrase.empty() ? 1 : phrase.size(); }
};

inline constexpr size_t kMaxQueryWords = 10;

struct ParsedQuery {
  std::vector<QueryWord> terms;     // in query order, at most kMaxQueryWords
  std::vector<QueryWord> excluded;  // negative words and phrases, matched exactly
};

// Reads q; derivations of the words come from the index's vocabulary.
ParsedQuery ReadQuery(std::string_view q, const Vocabulary& vocab);

// The terms of q (the positive ones), as ReadQuery reads them.
std::vector<QueryWord> ReadQueryWords(std::string_view q, const Vocabulary& vocab);

// The order in which the strategy drops terms: groups of term indices, the
// first group dropped first; terms in one group go together. Terms in no
// group are never dropped. `documents` (used by kFrequency only) holds the
// number of documents matching each term.
std::vector<std::vector<size_t>> RemovalOrder(const std::vector<QueryWord>& terms, MatchingStrategy strategy,
                                              const std::vector<uint64_t>& documents);

}  // namespace nuvra::searchd
