#include "searchd/keyword.h"

#include <fmt/format.h>

#include <algorithm>

#include "searchd/fts.h"
#include "searchd/text.h"

namespace nuvra::searchd {

namespace {

// Calls on_row for every row of the bound statement, then resets it.
template <typename OnRow>
ApiResult<void> EachRow(Stmt& s, OnRow on_row) {
  for (;;) {
    auto row = s.Step();
    if (!row) {
      s.Reset();
      return Reject(ApiError::Internal(row.error().message()));
    }
    if (!*row) break;
    on_row();
  }
  s.Reset();
  return {};
}

// Appends the OR-group of a term's derivations to the MATCH text and its
// phrases to the rank query (word_index -1: the term only excludes). False
// when the term matches nothing in the index.
bool AppendClause(const QueryWord& w, int word_index, std::string& match, RankQuery& rq) {
  if (w.derivations.empty()) return false;
  match += '(';
  for (size_t i = 0; i < w.derivations.size(); ++i) {
    const auto& d = w.derivations[i];
    if (i) match += " OR ";
    match += '"';
    match += d.term;  // normalised words only: no quote can occur
    match += '"';
    if (d.prefix) match += " *";
    RankQuery::Phrase p;
    p.word = word_index;
    p.cost = d.cost;
    p.exact = !d.prefix && d.cost == 0;
    rq.phrases.push_back(p);
  }
  match += ')';
  return true;
}

// The MATCH text of the query's negative terms joined by OR; empty when
// none of them occurs in the index.
std::string ExcludedClauses(const ParsedQuery& query, RankQuery& rq) {
  std::string out;
  for (const auto& w : query.excluded) {
    std::string clause;
    if (!AppendClause(w, -1, clause, rq)) continue;
    if (!out.empty()) out += " OR ";
    out += clause;
  }
  return out;
}

// The MATCH text requiring the active terms, without the documents that
// hold every term of `dropped` (the terms the previous step still required)
// or a negative term. False when an active term matches nothing.
bool BuildMatch(const ParsedQuery& query, const std::vector<uint8_t>& active, const std::vector<size_t>* dropped,
                RankQuery& rq, std::string& match) {
  const auto& terms = query.terms;
  match = "(";
  bool first = true;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (!active[i]) continue;
    if (!first) match += " AND ";
    first = false;
    if (!AppendClause(terms[i], static_cast<int>(i), match, rq)) return false;
  }
  match += ')';
  std::string excluded;
  if (dropped && !dropped->empty()) {
    // A dropped term that matches nothing made the previous step empty:
    // then nothing needs excluding.
    bool matchable = true;
    for (size_t i : *dropped) matchable = matchable && !terms[i].derivations.empty();
    if (matchable) {
      excluded = "(";
      for (size_t k = 0; k < dropped->size(); ++k) {
        if (k) excluded += " AND ";
        AppendClause(terms[(*dropped)[k]], -1, excluded, rq);
      }
      excluded += ')';
    }
  }
  std::string negative = ExcludedClauses(query, rq);
  if (!negative.empty()) excluded += (excluded.empty() ? "" : " OR ") + negative;
  if (!excluded.empty()) match += " NOT (" + excluded + ")";
  return true;
}

ApiResult<size_t> CountMatches(Db& db, const std::string& fts, const std::string& match, const Bitset* allowed) {
  auto st = db.Cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1{1}", fts,
                                  allowed ? fmt::format(" AND nuvra_in(?2, {}.rowid)", fts) : std::string()));
  if (!st) return Reject(ApiError::Internal(st.error().message()));
  Stmt& s = **st;
  s.Bind(1, match);
  if (allowed) s.BindPointer(2, const_cast<Bitset*>(allowed), kBitsetPointer);
  auto row = s.Step();
  size_t n = row && *row ? static_cast<size_t>(s.Int(0)) : 0;
  s.Reset();
  if (!row) return Reject(ApiError::Internal(row.error().message()));
  return n;
}

// Documents of the whole index holding each word term (0 for phrases and
// for words that match nothing), for the "frequency" strategy.
ApiResult<std::vector<uint64_t>> TermDocuments(Db& db, const IndexState& index, const std::vector<QueryWord>& terms) {
  std::vector<uint64_t> out(terms.size(), 0);
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].is_phrase()) continue;
    std::string match;
    RankQuery unused;
    if (!AppendClause(terms[i], -1, match, unused)) continue;
    auto n = CountMatches(db, index.tables.fts, match, nullptr);
    if (!n) return Reject(n.error());
    out[i] = *n;
  }
  return out;
}

}  // namespace

ApiResult<KeywordResult> KeywordSearch(Db& db, const IndexState& index, const ParsedQuery& query,
                                       MatchingStrategy strategy, const Bitset* allowed, size_t need) {
  KeywordResult out;
  const auto& terms = query.terms;
  if (terms.empty()) return out;
  const std::string& fts = index.tables.fts;

  std::vector<uint64_t> documents;
  if (strategy == MatchingStrategy::kFrequency) {
    auto d = TermDocuments(db, index, terms);
    if (!d) return Reject(d.error());
    documents = std::move(*d);
  }
  const auto order = RemovalOrder(terms, strategy, documents);

  RankQuery base;
  base.words = static_cast<int>(terms.size());
  size_t phrase_words = 0, removable = 0;
  for (const auto& w : terms) {
    base.allowed.push_back(static_cast<uint8_t>(w.allowed));
    base.span.push_back(static_cast<uint8_t>(std::min<size_t>(w.span(), 255)));
    if (w.is_phrase()) phrase_words += w.span();
  }
  for (const auto& g : order) removable += g.size();
  // Meilisearch's words rule: one rank per droppable term, and the words of
  // the phrases (always required) count too. With "all" it has no rule at
  // all, which a rank of 1 out of 1 leaves the score as it is.
  base.words_max = strategy == MatchingStrategy::kAll
                       ? 1
                       : static_cast<uint32_t>(1 + (phrase_words > 0 ? phrase_words - 1 : 0) + removable);
  base.attribute_ranks = static_cast<uint32_t>(index.layout.Ranks());

  // Total: the documents matching what is left once every droppable term is
  // dropped (every term with "all").
  {
    std::vector<uint8_t> last(terms.size(), 1);
    for (const auto& g : order) {
      for (size_t i : g) last[i] = 0;
    }
    RankQuery unused;
    std::string match;
    if (!BuildMatch(query, last, nullptr, unused, match)) return out;
    auto n = CountMatches(db, fts, match, allowed);
    if (!n) return Reject(n.error());
    out.total = *n;
  }
  if (need == 0 || out.total == 0) return out;

  const std::string sql = fmt::format(
      "SELECT rowid, nuvra_rank({0}, ?2) AS s FROM {0} WHERE {0} MATCH ?1{1} ORDER BY s DESC, rowid ASC LIMIT ?4", fts,
      allowed ? fmt::format(" AND nuvra_in(?3, {}.rowid)", fts) : std::string());
  std::vector<uint8_t> active(terms.size(), 1);
  size_t removed = 0;
  // Step s: the terms left after dropping the first s groups, without the
  // documents an earlier step already gave.
  for (size_t step = 0; step <= order.size() && out.hits.size() < need; ++step) {
    const std::vector<size_t>* dropped = step > 0 ? &order[step - 1] : nullptr;
    if (dropped) {
      for (size_t i : *dropped) active[i] = 0;
      removed += dropped->size();
    }
    RankQuery rq = base;
    rq.active = active;
    rq.words_rank = static_cast<uint32_t>(base.words_max - removed);
    std::string match;
    if (!BuildMatch(query, active, dropped, rq, match)) continue;
    auto st = db.Cached(sql);
    if (!st) return Reject(ApiError::Internal(st.error().message()));
    Stmt& s = **st;
    s.Bind(1, match);
    s.BindPointer(2, &rq, kRankQueryPointer);
    if (allowed) s.BindPointer(3, const_cast<Bitset*>(allowed), kBitsetPointer);
    s.Bind(4, static_cast<int64_t>(need - out.hits.size()));
    auto walked = EachRow(s, [&] {
      out.hits.push_back({static_cast<uint32_t>(s.Int(0)), sqlite3_column_double(s.get(), 1)});
    });
    if (!walked) return Reject(walked.error());
  }
  return out;
}

ApiResult<void> RemoveExcluded(Db& db, const IndexState& index, const ParsedQuery& query, Bitset& docs) {
  RankQuery unused;
  const std::string match = ExcludedClauses(query, unused);
  if (match.empty()) return {};
  const std::string& fts = index.tables.fts;
  auto st = db.Cached(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1", fts));
  if (!st) return Reject(ApiError::Internal(st.error().message()));
  Stmt& s = **st;
  s.Bind(1, match);
  return EachRow(s, [&] { docs.Clear(static_cast<size_t>(s.Int(0))); });
}

}  // namespace nuvra::searchd
