#include "searchd/query.h"

#include <functional>
#include <map>

#include "jsutil/utf8.h"
#include "searchd/text.h"

namespace nuvra::searchd {

namespace {

bool IsBlank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tokens read at most, as Meilisearch (a run of blanks is one token).
constexpr size_t kMaxQueryTokens = 1000;

// Reads the query token by token the way Meilisearch's query parser does:
// separators are looked at one character at a time (a quote opens or closes
// a phrase; a "-" right after a blank, or at the start, makes the next word
// or phrase negative), words go to the open phrase, the negative list or the
// terms.
class Reader {
 public:
  explicit Reader(std::string_view q) : q_(q) {}

  ParsedQuery Read() {
    uint32_t prev_end = 0;
    ForEachWord(q_, [&](std::string_view norm, uint32_t begin, uint32_t end) {
      if (begin > prev_end && !Separators(q_.substr(prev_end, begin - prev_end))) return false;
      prev_end = end;
      if (!Next(true)) return false;
      Word(norm, end == q_.size());
      return true;
    });
    if (state_ == State::kReading && prev_end < q_.size()) Separators(q_.substr(prev_end));
    // A quote never closed makes a phrase of the rest of the query (not when
    // the tenth term ended the reading: Meilisearch stops right there).
    if (state_ != State::kFull && in_phrase_) ClosePhrase();
    return std::move(out_);
  }

 private:
  enum class State { kReading, kFull, kTooLong };

  // Whether one more token may be read (counts: it is a new token, not the
  // rest of a run of blanks); records why not.
  bool Next(bool counts) {
    if (out_.terms.size() >= kMaxQueryWords) {
      state_ = State::kFull;
      return false;
    }
    if (tokens_ >= kMaxQueryTokens) {
      state_ = State::kTooLong;
      return false;
    }
    if (counts) ++tokens_;
    return true;
  }

  // The separator characters between two words (or after the last).
  bool Separators(std::string_view text) {
    bool blank_run = false;
    size_t i = 0;
    while (i < text.size()) {
      const jsutil::CodePoint cp = jsutil::DecodeAt(text, i);
      const char32_t c = cp.value;
      i += cp.length;
      const bool blank = IsBlank(c);
      if (!Next(!(blank && blank_run))) return false;
      blank_run = blank;
      Separator(c);
    }
    return true;
  }

  void Separator(char32_t c) {
    if (c == '"') {
      if (in_phrase_) {
        ClosePhrase();
      } else {
        in_phrase_ = true;
        negative_phrase_ = negative_next_;
      }
    }
    negative_next_ = !in_phrase_ && c == '-' && after_blank_;
    after_blank_ = IsBlank(c);
  }

  void Word(std::string_view norm, bool ends_query) {
    if (in_phrase_) {
      phrase_.emplace_back(norm);
    } else if (negative_next_) {
      QueryWord w;
      w.norm = std::string(norm);
      out_.excluded.push_back(std::move(w));
      negative_next_ = false;
    } else {
      // Only the very last word of the query is a prefix (a word whose
      // normal form splits in pieces gives several terms at the end).
      if (!out_.terms.empty()) out_.terms.back().prefix = false;
      QueryWord w;
      w.norm = std::string(norm);
      w.prefix = ends_query;
      out_.terms.push_back(std::move(w));
    }
    after_blank_ = false;
  }

  void ClosePhrase() {
    in_phrase_ = false;
    if (phrase_.empty()) return;
    QueryWord w;
    for (const auto& p : phrase_) w.norm += (w.norm.empty() ? "" : " ") + p;
    w.phrase = std::move(phrase_);
    phrase_.clear();
    (negative_phrase_ ? out_.excluded : out_.terms).push_back(std::move(w));
    negative_phrase_ = false;
  }

  std::string_view q_;
  ParsedQuery out_;
  bool in_phrase_ = false;
  bool negative_phrase_ = false;
  bool negative_next_ = false;
  bool after_blank_ = true;  // the start of the query counts as a blank
  std::vector<std::string> phrase_;
  State state_ = State::kReading;
  size_t tokens_ = 0;
};

// An exact term (a phrase, or a negative word) matches only when each of its
// words is in the index; its one derivation is the text FTS5 reads as a
// phrase.
void DeriveExact(QueryWord& w, const Vocabulary& vocab) {
  const std::vector<std::string> single{w.norm};
  const auto& words = w.is_phrase() ? w.phrase : single;
  for (const auto& word : words) {
    if (!vocab.Contains(word)) return;
  }
  w.derivations.push_back(Derivation{w.norm, false, 0});
}

}  // namespace

ParsedQuery ReadQuery(std::string_view q, const Vocabulary& vocab) {
  ParsedQuery out = Reader(q).Read();
  for (auto& w : out.terms) {
    if (w.is_phrase()) {
      DeriveExact(w, vocab);
    } else {
      w.allowed = AllowedTypos(CodepointCount(w.norm));
      w.derivations = vocab.Derive(w.norm, w.prefix);
    }
  }
  for (auto& w : out.excluded) DeriveExact(w, vocab);
  return out;
}

std::vector<QueryWord> ReadQueryWords(std::string_view q, const Vocabulary& vocab) {
  return ReadQuery(q, vocab).terms;
}

std::vector<std::vector<size_t>> RemovalOrder(const std::vector<QueryWord>& terms, MatchingStrategy strategy,
                                              const std::vector<uint64_t>& documents) {
  if (strategy == MatchingStrategy::kAll || terms.size() < 2) return {};
  // Groups keyed so that the first key is dropped first.
  std::map<uint64_t, std::vector<size_t>, std::greater<>> groups;
  bool mandatory = false;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].is_phrase()) {
      mandatory = true;
      continue;
    }
    uint64_t key = 0;
    if (strategy == MatchingStrategy::kLast) {
      key = i;  // later terms first
    } else {
      // The most frequent first; a term matching nothing goes before all.
      key = i < documents.size() && documents[i] > 0 ? documents[i] : UINT64_MAX;
    }
    groups[key].push_back(i);
  }
  std::vector<std::vector<size_t>> out;
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  // Without a phrase, the last group stays: something must be searched for.
  if (!mandatory && !out.empty()) out.pop_back();
  return out;
}

}  // namespace nuvra::searchd
