// The SQLite side of keyword search: the "nuvra" FTS5 tokenizer (the words
// of text.h), the "nuvra_rank" auxiliary function that scores a matched row
// by the ranking rules (words, typo, proximity, attribute, exactness) from
// the positions FTS5 reports for the terms the statement requires, and
// "nuvra_in", a membership test of a row id in a Bitset passed by pointer.
//
// Register once per connection, before the first statement that uses them.
// The functions are re-entrant; a RankQuery is read-only while a statement
// runs and may be shared by statements of one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "searchd/vocabulary.h"

namespace nuvra::searchd {

// What the rank function needs to know about the phrases of a MATCH
// expression, numbered in the order they appear in it.
struct RankQuery {
  struct Phrase {
    int word = -1;     // query term index; -1 for phrases that only exclude
    uint8_t cost = 0;  // typos of this derivation
    bool exact = false;  // the query word itself, not a typo or a longer word
  };
  std::vector<Phrase> phrases;
  int words = 0;                     // query terms (all of them)
  std::vector<uint8_t> allowed;      // typo budget of each term
  std::vector<uint8_t> span;         // positions each term covers (a phrase's word count)
  std::vector<uint8_t> active;       // 1 for the terms this statement requires; the others are ignored
  // The words rule's rank of every row of the statement: the matching
  // strategy has dropped (words_max - words_rank) terms.
  uint32_t words_rank = 1;
  uint32_t words_max = 1;
  uint32_t attribute_ranks = 1;      // distinct attribute ranks of the index
};

inline constexpr const char* kRankQueryPointer = "nuvra_rank_query";
inline constexpr const char* kBitsetPointer = "nuvra_bitset";

Status RegisterFts(sqlite3* db);

// Ranking score from rule ranks as Meilisearch merges them: each rule's rank
// refines the previous ones; the result is in (0, 1].
struct RuleRank {
  uint64_t rank;
  uint64_t max;
};
double MergeRanks(const std::vector<RuleRank>& ranks);

// While one lives, the words the tokenizer emits on this thread (while FTS5
// indexes text) that the vocabulary does not know yet are collected, so the
// worker learns new words without reading the text twice. One per thread at
// a time; not shared.
class TermCollector {
 public:
  explicit TermCollector(const Vocabulary& known);
  ~TermCollector();
  TermCollector(const TermCollector&) = delete;
  TermCollector& operator=(const TermCollector&) = delete;

  void Add(std::string_view word);
  std::vector<std::string> Take() { return std::move(fresh_); }

 private:
  // An open-addressing set of the words seen so far (most words repeat, so
  // this is the hot path of indexing).
  bool Insert(std::string_view word);

  const Vocabulary& known_;
  std::vector<uint32_t> slots_;   // index + 1 into words_, 0 for empty
  std::vector<uint64_t> hashes_;  // of words_
  std::vector<std::string> words_;
  std::vector<std::string> fresh_;
  TermCollector* previous_;
};

}  // namespace nuvra::searchd
