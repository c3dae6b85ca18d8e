#include "searchd/fts.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "searchd/bitset.h"
#include "searchd/document.h"
#include "searchd/text.h"

namespace nuvra::searchd {

namespace {

// ---- tokenizer ----

thread_local TermCollector* g_collector = nullptr;

struct Tokenizer {};

int TokCreate(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
  return SQLITE_OK;
}

void TokDelete(Fts5Tokenizer* t) { delete reinterpret_cast<Tokenizer*>(t); }

int TokTokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                int (*emit)(void*, int, const char*, int, int, int)) {
  int rc = SQLITE_OK;
  TermCollector* collector = g_collector;
  ForEachWord(std::string_view(text, static_cast<size_t>(n)), [&](std::string_view norm, uint32_t b, uint32_t e) {
    if (collector) collector->Add(norm);
    rc = emit(ctx, 0, norm.data(), static_cast<int>(norm.size()), static_cast<int>(b), static_cast<int>(e));
    return rc == SQLITE_OK;
  });
  return rc;
}

// ---- rank ----

struct Hit {
  int col;
  int off;
  uint8_t cost;
  bool exact;
};

constexpr int kMaxProximity = 8;

// Least proximity cost between an occurrence of term a and one of term b
// (terms cover span_a and span_b positions): b after a costs the distance
// from a's last position to b, b before a one more than the distance from
// b's last position to a, within one column.
int PairProximity(const std::vector<Hit>& a, int span_a, const std::vector<Hit>& b, int span_b) {
  int best = kMaxProximity;
  size_t j = 0;
  for (const auto& x : a) {
    const int x_last = x.off + span_a - 1;
    const int low = x.off - kMaxProximity - (span_b - 1);
    while (j < b.size() && (b[j].col < x.col || (b[j].col == x.col && b[j].off < low))) ++j;
    for (size_t k = j; k < b.size() && b[k].col == x.col && b[k].off <= x_last + kMaxProximity; ++k) {
      const int b_last = b[k].off + span_b - 1;
      int d = b[k].off > x_last ? b[k].off - x_last : x.off - b_last + 1;
      if (d < 1) d = kMaxProximity;  // overlapping occurrences
      best = std::min(best, d);
      if (best == 1) return 1;
    }
  }
  return best;
}

// Exactness of a row over the first n terms: 3 when an attribute is those
// terms in a row and nothing else, 2 when one starts with them, 1 otherwise.
int AttributeExactness(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<std::vector<Hit>>& hits,
                       const std::vector<int>& spans, size_t n) {
  const size_t W = n;
  int best = 1;
  for (const auto& first : hits[0]) {
    if (!first.exact || first.off != 0) continue;
    bool all = true;
    int pos = spans[0];
    for (size_t w = 1; w < W && all; ++w) {
      const auto& hw = hits[w];
      all = std::any_of(hw.begin(), hw.end(),
                        [&](const Hit& h) { return h.exact && h.col == first.col && h.off == pos; });
      pos += spans[w];
    }
    if (!all) continue;
    int size = 0;
    api->xColumnSize(fts, first.col, &size);
    best = std::max(best, size == pos ? 3 : 2);
  }
  return best;
}

void RankFn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  const RankQuery* q = nval >= 1 ? static_cast<const RankQuery*>(sqlite3_value_pointer(vals[0], kRankQueryPointer))
                                 : nullptr;
  if (!q || q->words <= 0 || q->allowed.size() < static_cast<size_t>(q->words)) {
    sqlite3_result_double(ctx, 0);
    return;
  }
  int ninst = 0;
  if (api->xInstCount(fts, &ninst) != SQLITE_OK) {
    sqlite3_result_error(ctx, "nuvra_rank: instances", -1);
    return;
  }
  const int W = q->words;
  auto active = [&](int w) {
    return w >= 0 && w < W && (q->active.size() < static_cast<size_t>(W) || q->active[static_cast<size_t>(w)]);
  };
  std::vector<int> spans(static_cast<size_t>(W), 1);
  for (int w = 0; w < W && static_cast<size_t>(w) < q->span.size(); ++w) {
    spans[static_cast<size_t>(w)] = std::max<int>(1, q->span[static_cast<size_t>(w)]);
  }
  std::vector<std::vector<Hit>> hits(static_cast<size_t>(W));
  for (int i = 0; i < ninst; ++i) {
    int phrase = 0, col = 0, off = 0;
    if (api->xInst(fts, i, &phrase, &col, &off) != SQLITE_OK) continue;
    if (phrase < 0 || static_cast<size_t>(phrase) >= q->phrases.size()) continue;
    const auto& p = q->phrases[static_cast<size_t>(phrase)];
    if (!active(p.word)) continue;
    hits[static_cast<size_t>(p.word)].push_back({col, off, p.cost, p.exact});
  }
  // The required terms that occur, in query order (the MATCH makes them all occur).
  std::vector<int> present;
  for (int w = 0; w < W; ++w) {
    auto& h = hits[static_cast<size_t>(w)];
    if (h.empty()) continue;
    std::sort(h.begin(), h.end(), [](const Hit& a, const Hit& b) {
      return a.col != b.col ? a.col < b.col : (a.off != b.off ? a.off < b.off : a.cost < b.cost);
    });
    present.push_back(w);
  }
  if (present.empty()) {
    sqlite3_result_double(ctx, 0);
    return;
  }
  std::vector<RuleRank> ranks;
  // words: decided by the statement (the terms the matching strategy kept)
  ranks.push_back({q->words_rank, q->words_max});
  // typo
  uint64_t typos = 0, budget = 0;
  for (int w : present) {
    uint8_t best = 255;
    for (const auto& h : hits[static_cast<size_t>(w)]) best = std::min(best, h.cost);
    typos += best;
    budget += q->allowed[static_cast<size_t>(w)];
  }
  ranks.push_back({budget + 1 - std::min(typos, budget), budget + 1});
  // proximity, between consecutive required terms
  uint64_t prox_max = static_cast<uint64_t>(present.size() - 1) * (kMaxProximity - 1);
  uint64_t prox_cost = 0;
  for (size_t i = 0; i + 1 < present.size(); ++i) {
    const auto a = static_cast<size_t>(present[i]), b = static_cast<size_t>(present[i + 1]);
    prox_cost += static_cast<uint64_t>(PairProximity(hits[a], spans[a], hits[b], spans[b]) - 1);
  }
  ranks.push_back({prox_max + 1 - prox_cost, prox_max + 1});
  // attribute: the best-ranked column holding a query term, then how early
  int best_col = INT_MAX;
  for (int w : present) best_col = std::min(best_col, hits[static_cast<size_t>(w)].front().col);
  int best_off = INT_MAX;
  for (int w : present) {
    for (const auto& h : hits[static_cast<size_t>(w)]) {
      if (h.col == best_col) {
        best_off = std::min(best_off, h.off);
        break;
      }
    }
  }
  uint64_t ranks_n = std::max<uint32_t>(q->attribute_ranks, static_cast<uint32_t>(best_col + 1));
  ranks.push_back({ranks_n - static_cast<uint64_t>(best_col), ranks_n});
  ranks.push_back({11 - static_cast<uint64_t>(std::min(best_off, 10)), 11});
  // exactness: an attribute that is, or starts with, the required terms for
  // term; only when they are the query's first terms without a gap (as
  // Meilisearch checks it), then the number of terms matched exactly
  const bool leading = present.back() + 1 == static_cast<int>(present.size());
  const int exact_attr = leading ? AttributeExactness(api, fts, hits, spans, present.size()) : 1;
  ranks.push_back({static_cast<uint64_t>(exact_attr), 3});
  if (exact_attr == 1) {
    uint64_t exact_words = 0;
    for (int w : present) {
      const auto& hw = hits[static_cast<size_t>(w)];
      if (std::any_of(hw.begin(), hw.end(), [](const Hit& h) { return h.exact; })) ++exact_words;
    }
    ranks.push_back({exact_words + 1, static_cast<uint64_t>(present.size()) + 1});
  }
  sqlite3_result_double(ctx, MergeRanks(ranks));
}

void InFn(sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  if (nval != 2) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* set = static_cast<const Bitset*>(sqlite3_value_pointer(vals[0], kBitsetPointer));
  sqlite3_int64 id = sqlite3_value_int64(vals[1]);
  sqlite3_result_int(ctx, set && id >= 0 && set->Test(static_cast<size_t>(id)) ? 1 : 0);
}

fts5_api* GetApi(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace

TermCollector::TermCollector(const Vocabulary& known) : known_(known), slots_(4096, 0), previous_(g_collector) {
  g_collector = this;
}

TermCollector::~TermCollector() { g_collector = previous_; }

bool TermCollector::Insert(std::string_view word) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) {
      words_.emplace_back(word);
      hashes_.push_back(h);
      slots_[i] = static_cast<uint32_t>(words_.size());
      break;
    }
    if (hashes_[s - 1] == h && words_[s - 1] == word) return false;
  }
  if (words_.size() * 2 > slots_.size()) {
    std::vector<uint32_t> grown(slots_.size() * 2, 0);
    size_t m = grown.size() - 1;
    for (size_t w = 0; w < words_.size(); ++w) {
      size_t i = hashes_[w] & m;
      while (grown[i] != 0) i = (i + 1) & m;
      grown[i] = static_cast<uint32_t>(w + 1);
    }
    slots_ = std::move(grown);
  }
  return true;
}

void TermCollector::Add(std::string_view word) {
  if (Insert(word) && !known_.Contains(word)) fresh_.emplace_back(word);
}

double MergeRanks(const std::vector<RuleRank>& ranks) {
  // Meilisearch's merge: each inner rank subdivides the outer one, so the
  // score is sum((r_i - 1) / (m_1...m_i)) plus r_n / (m_1...m_n).
  long double score = 0, denom = 1;
  size_t last = ranks.size();
  while (last > 0 && ranks[last - 1].max == 0) --last;
  if (last == 0) return 1.0;
  for (size_t i = 0; i < last; ++i) {
    const auto& r = ranks[i];
    if (r.max == 0) continue;
    denom *= static_cast<long double>(r.max);
    long double rank = static_cast<long double>(std::min(r.rank, r.max));
    score += (i + 1 == last ? rank : rank - 1) / denom;
  }
  return static_cast<double>(score);
}

Status RegisterFts(sqlite3* db) {
  fts5_api* api = GetApi(db);
  if (!api) return Fail(Error::Unavailable("sqlite: FTS5 is not available"));
  fts5_tokenizer tok{TokCreate, TokDelete, TokTokenize};
  if (api->xCreateTokenizer(api, "nuvra", nullptr, &tok, nullptr) != SQLITE_OK) {
    return Fail(Error::IO("sqlite: cannot register the nuvra tokenizer"));
  }
  if (api->xCreateFunction(api, "nuvra_rank", nullptr, RankFn, nullptr) != SQLITE_OK) {
    return Fail(Error::IO("sqlite: cannot register nuvra_rank"));
  }
  if (sqlite3_create_function_v2(db, "nuvra_in", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, InFn, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::IO("sqlite: cannot register nuvra_in"));
  }
  return {};
}

}  // namespace nuvra::searchd
