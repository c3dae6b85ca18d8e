// Engine::Search: filtering, keyword, vector and hybrid retrieval, and the
// assembly of the answer.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "searchd/engine.h"
#include "searchd/filter.h"
#include "searchd/format.h"
#include "searchd/hits.h"
#include "searchd/keyword.h"
#include "searchd/search_request.h"
#include "searchd/vectors.h"

namespace nuvra::searchd {

namespace {

// Hits reachable by paging, as Meilisearch's default pagination setting.
constexpr size_t kMaxTotalHits = 1000;

// How many approximate candidates are re-scored exactly per needed hit.
constexpr size_t kRescoreFactor = 3;
// Approximate candidates fetched are need * kRescoreFactor + kRescoreExtra, so a page needing 20
// hits asks the vector index for 20 * 3 + 32 = 92 candidates before exact re-scoring.
constexpr size_t kRescoreExtra = 32;

// One entry of a ranked list; `semantic` marks hits produced by the vector side, and only those
// are counted in semanticHitCount.
struct Ranked {
  uint32_t docid;
  double score;
  bool semantic;
};

// Exact semantic scores of candidate documents (their best vector).
ApiResult<std::vector<Ranked>> Rescore(Db& db, const IndexState& index, const std::string& embedder,
                                       const Embedding& query, const std::vector<std::pair<uint32_t, float>>& cands) {
  std::vector<Ranked> out;
  // One cached statement serves every candidate, so each pass must bind, step and reset it before
  // the next candidate.
  auto st = db.Cached(fmt::format("SELECT dims, data FROM {} WHERE docid=?1 AND embedder=?2", index.tables.vecs));
  if (!st) return Reject(ApiError::Internal(st.error().message()));
  Stmt& s = **st;
  for (const auto& [docid, approx] : cands) {
    s.Bind(1, static_cast<int64_t>(docid)).Bind(2, embedder);
    auto row = s.Step();
    if (!row) {
      // Reset before returning, so the cached statement is not left mid-step for its next user.
      s.Reset();
      return Reject(ApiError::Internal(row.error().message()));
    }
    // Starts below any kept score: a candidate with no stored row, with stored dimensions unequal
    // to the query's, or whose best similarity stays below 0 is left out of the result.
    double best = -1;
    if (*row) {
      size_t dims = static_cast<size_t>(s.Int(0));
      std::string_view blob = s.Blob(1);
      if (dims == query.size()) {
        auto vecs = DecodeVectors(blob, dims);
        // A document may store several vectors for one embedder; its score is the best of them.
        for (const auto& v : vecs) best = std::max(best, SimilarityScore(v.data(), query.data(), dims));
      }
    }
    // Reset after every candidate so the next Bind and Step start from a clean statement.
    s.Reset();
    if (best >= 0) out.push_back({docid, best, true});
  }
  // The approximate scores are discarded; the order is exact score descending, and equal scores go
  // by ascending docid so the order is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.docid < b.docid;
  });
  return out;
}

// Semantic retrieval: the documents with vectors, nearest first, then the
// other allowed documents with no similarity at all (as Meilisearch lists
// them), `need` in all.
ApiResult<std::vector<Ranked>> VectorSearch(Db& db, const IndexState& index, const std::string& embedder,
                                            const Embedding& query, const Bitset& universe, size_t need) {
  std::vector<Ranked> out;
  // A zero need returns at once, without touching the vector index or the database.
  if (need == 0) return out;
  auto vi = index.vectors.find(embedder);
  if (vi != index.vectors.end()) {
    auto cands = vi->second.Nearest(query, universe, need * kRescoreFactor + kRescoreExtra);
    auto exact = Rescore(db, index, embedder, query, cands);
    if (!exact) return exact;
    out = std::move(*exact);
    // Over-fetched candidates are cut back to `need` only after exact re-scoring, so the best
    // exact ones survive.
    if (out.size() > need) out.resize(need);
  }
  // Fill-up walks the universe in id order, skipping documents that have vectors for this
  // embedder, and appends the rest with score 0 until `need` is reached. With no vector index for
  // the embedder, `with` is null and every allowed document qualifies.
  if (out.size() < need) {
    const Bitset* with = vi != index.vectors.end() ? &vi->second.with_vectors() : nullptr;
    universe.ForEach([&](size_t id) {
      if (with && with->Test(id)) return true;
      out.push_back({static_cast<uint32_t>(id), 0.0, true});
      return out.size() < need;
    });
  }
  return out;
}

// Meilisearch's merge of keyword and semantic results, each score weighted
// by its side's share; a tie goes to the semantic hit.
std::vector<Ranked> MergeHybrid(const std::vector<Ranked>& keyword, const std::vector<Ranked>& semantic, double ratio) {
  std::vector<Ranked> out;
  std::unordered_set<uint32_t> seen;
  size_t i = 0, j = 0;
  // Weights of the two sides: ratio 0.8 gives keyword scores a weight of 0.2 and semantic scores
  // 0.8; ratio 0.5 weighs both equally.
  const double kw = 1.0 - ratio, sw = ratio;
  // Two-pointer merge taking the head with the higher weighted score. Example at ratio 0.5:
  // keyword head 0.9 gives 0.45, semantic head 0.6 gives 0.3, so the keyword hit goes first. Once
  // one side is exhausted, the other is drained.
  while (i < keyword.size() || j < semantic.size()) {
    bool take_semantic;
    if (i >= keyword.size()) {
      take_semantic = true;
    } else if (j >= semantic.size()) {
      take_semantic = false;
    } else {
      double ks = keyword[i].score * kw, ss = semantic[j].score * sw;
      take_semantic = std::abs(ss - ks) <= std::numeric_limits<double>::epsilon() || ss > ks;
    }
    const Ranked& r = take_semantic ? semantic[j++] : keyword[i++];
    // A document on both sides keeps only its first, higher-placed occurrence, so the result can
    // be shorter than the two inputs together.
    if (seen.insert(r.docid).second) out.push_back(r);
  }
  return out;
}

// Keyword results alone suffice when there are at least `need` of them and every weighted score
// reaches 0.45. At ratio 0.5 a score of 0.9 passes (0.45) but 0.8 fails (0.4); at ratio 1.0 every
// weight is 0, so any non-empty list fails.
bool GoodEnough(const std::vector<Ranked>& keyword, size_t need, double ratio) {
  if (keyword.size() < need) return false;
  for (const auto& r : keyword) {
    if (r.score * (1.0 - ratio) < 0.45) return false;
  }
  return true;
}

}  // namespace

// Parses the body, resolves the index and embedder, computes the filtered universe, then runs the
// keyword side and, when needed, the semantic side. It then merges, cuts the page and writes the
// hits followed by the response metadata.
ApiResult<std::string> Engine::Search(const std::string& index_uid, const jsonobj::Value& body) const {
  const auto t0 = std::chrono::steady_clock::now();
  auto req = ParseSearchRequest(body);
  if (!req) return Reject(req.error());
  // The shared lock is held until return, covering every use of the `index` reference below.
  std::shared_lock<std::shared_mutex> lock(state_mu_);
  auto found = FindIndex(index_uid);
  if (!found) return Reject(ApiError::IndexNotFound(index_uid));
  const IndexState& index = *found;

  const EmbedderSettings* embedder = nullptr;
  if (req->hybrid) {
    auto it = index.settings.embedders.find(req->embedder);
    if (it == index.settings.embedders.end()) {
      return Reject(ApiError::Invalid("invalid_search_embedder",
                                      fmt::format("Cannot find embedder with name `{}`.", req->embedder)));
    }
    embedder = &it->second;
    if (req->vector && req->vector->size() != static_cast<size_t>(embedder->dimensions)) {
      return Reject(ApiError::Invalid("invalid_vector_dimensions",
                                      fmt::format("Invalid vector dimensions: expected: `{}`, found: `{}`.",
                                                  embedder->dimensions, req->vector->size())));
    }
    // Without a vector, a non-empty q with a positive ratio is refused, since embedders here
    // accept only user-provided vectors. An empty q or ratio 0 passes and the search stays
    // keyword-only.
    if (!req->vector && !req->q.empty() && req->semantic_ratio > 0) {
      return Reject(ApiError::Invalid(
          "vector_embedding_error",
          fmt::format("Error while generating embeddings: user error: attempt to embed the following text in a "
                      "configuration where embeddings must be user provided:\n  - `{}`",
                      req->q)));
    }
  }

  // The documents passing the filter; both the placeholder listing and the semantic side draw from
  // this set.
  auto universe = index.Filtered(req->filter);
  if (!universe) return Reject(universe.error());
  auto reader = store_->Read();
  if (!reader) return Reject(ApiError::Internal(reader.error().message()));
  Db& db = reader->db();

  // Hits needed to reach the end of the page, capped at 1000. With offset 990 and limit 20, need
  // is 1000 and the page holds at most 10 hits.
  const size_t need = std::min(req->offset + req->limit, kMaxTotalHits);
  // KeywordSearch receives the universe only when a filter was given; otherwise it gets nullptr.
  const bool filtered = req->filter.has_value();
  const ParsedQuery query = ReadQuery(req->q, index.vocab);

  // Keyword side. Negative terms narrow it only: Meilisearch's semantic
  // side does not read the query text.
  std::vector<Ranked> keyword;
  size_t total = 0;
  // Placeholder search: no positive terms, so allowed documents are listed in id order with score
  // 1.0. `total` counts every listed document, not just the first `need`.
  if (query.terms.empty()) {
    // Placeholder search, without the documents holding a negative term.
    std::optional<Bitset> narrowed;
    if (!query.excluded.empty()) {
      // Copied so the removal of excluded documents leaves `universe` intact for the semantic
      // side.
      narrowed = *universe;
      auto removed = RemoveExcluded(db, index, query, *narrowed);
      if (!removed) return Reject(removed.error());
    }
    const Bitset& listed = narrowed ? *narrowed : *universe;
    total = listed.Count();
    listed.ForEach([&](size_t id) {
      keyword.push_back({static_cast<uint32_t>(id), 1.0, false});
      return keyword.size() < need;
    });
  } else {
    auto kr = KeywordSearch(db, index, query, req->matching_strategy, filtered ? &*universe : nullptr, need);
    if (!kr) return Reject(kr.error());
    total = kr->total;
    for (const auto& h : kr->hits) keyword.push_back({h.docid, h.score, false});
  }

  // Semantic side and the merge.
  std::vector<Ranked> ranked;
  std::optional<size_t> semantic_hits;
  if (req->hybrid) {
    // semanticHitCount is reported for every hybrid request, as 0 when the keyword results are
    // used alone.
    semantic_hits = 0;
    if (!req->vector || GoodEnough(keyword, need, req->semantic_ratio)) {
      ranked = std::move(keyword);
    } else {
      auto semantic = VectorSearch(db, index, req->embedder, *req->vector, *universe, need);
      if (!semantic) return Reject(semantic.error());
      ranked = MergeHybrid(keyword, *semantic, req->semantic_ratio);
      // After a merge, the estimated total becomes the whole filtered universe, since fill-up can
      // reach any allowed document.
      total = universe->Count();
    }
  } else {
    ranked = std::move(keyword);
  }

  // The page.
  std::vector<Ranked> page;
  // The page starts at `offset`, stops at the end of the ranked list or at `need`, and holds at
  // most `limit` hits; an offset past the list gives an empty page.
  for (size_t i = req->offset; i < ranked.size() && i < need && page.size() < req->limit; ++i) {
    page.push_back(ranked[i]);
    if (ranked[i].semantic && semantic_hits) ++*semantic_hits;
  }

  // `layout` keeps a pointer to this matcher, so the matcher must stay alive until the last
  // AppendHit call.
  Matcher matcher(query.terms);
  HitLayout layout;
  layout.fields = req->attributes_to_retrieve;
  layout.vectors = req->retrieve_vectors;
  // Formatting is switched on when any attribute is named for highlighting or cropping.
  layout.format = !req->attributes_to_highlight.empty() || !req->attributes_to_crop.empty();
  layout.highlight = req->attributes_to_highlight;
  layout.crop = req->attributes_to_crop;
  layout.crop_lengths = req->crop_lengths;
  layout.crop_length = req->crop_length;
  layout.pre = req->highlight_pre;
  layout.post = req->highlight_post;
  layout.marker = req->crop_marker;
  layout.matcher = &matcher;

  std::string out = "{\"hits\":[";
  for (size_t i = 0; i < page.size(); ++i) {
    if (i) out += ',';
    std::optional<double> score;
    // The score is written only when showRankingScore is true.
    if (req->show_ranking_score) score = page[i].score;
    auto r = AppendHit(db, index, page[i].docid, layout, score, out);
    if (!r) return Reject(r.error());
  }
  out += "],";
  jsonobj::Writer w;
  w.Key("query").String(req->q);
  // Measured from entry, so the time includes request parsing and hit writing.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  w.Key("processingTimeMs").Int(ms);
  w.Key("limit").Uint(req->limit);
  w.Key("offset").Uint(req->offset);
  w.Key("estimatedTotalHits").Uint(total);
  if (semantic_hits) w.Key("semanticHitCount").Uint(*semantic_hits);
  out += w.str();
  out += '}';
  return out;
}

}  // namespace nuvra::searchd
