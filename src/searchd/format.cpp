#include "searchd/format.h"

#include <algorithm>
#include <bit>

#include "searchd/text.h"
#include "searchd/vocabulary.h"

namespace nuvra::searchd {

Matcher::Matcher(const std::vector<QueryWord>& words) {
  for (const auto& w : words) {
    if (!w.is_phrase()) {
      words_.push_back({w.norm, Codepoints(w.norm), w.prefix, w.allowed});
      continue;
    }
    // The words of a phrase match exactly, each a query word of its own so
    // that cropping sees them in order.
    phrases_.push_back({w.phrase, static_cast<int>(words_.size())});
    for (const auto& p : w.phrase) words_.push_back({p, Codepoints(p), false, 0, true});
  }
}

std::optional<Matcher::Match> Matcher::MatchWord(std::string_view norm) const {
  std::optional<Match> best;
  int best_cost = 99;
  std::u32string cps;
  for (size_t i = 0; i < words_.size(); ++i) {
    const Word& w = words_[i];
    if (norm == w.norm) return Match{static_cast<int>(i), 0};
    if (cps.empty()) cps = Codepoints(norm);
    int cost = TypoCost(w.cps, cps, w.allowed);
    if (cost >= 0 && cost < best_cost) {
      best = Match{static_cast<int>(i), 0};
      best_cost = cost;
    }
    if (w.prefix && cps.size() > w.cps.size()) {
      int pc = std::u32string_view(cps).starts_with(w.cps) ? 0 : PrefixTypoCost(w.cps, cps, w.allowed);
      if (pc >= 0 && pc < best_cost) {
        best = Match{static_cast<int>(i), w.cps.size()};
        best_cost = pc;
      }
    }
  }
  return best;
}

namespace {

struct Word {
  uint32_t begin, end;  // source bytes
  int match = -1;       // query word
  uint32_t hl_end = 0;  // end of the highlighted part
};

// The source bytes of the first `chars` normalised characters of a word.
uint32_t PrefixEnd(std::string_view text, uint32_t begin, uint32_t end, size_t chars) {
  size_t done = 0;
  uint32_t i = begin;
  while (i < end && done < chars) {
    uint32_t j = i + 1;
    while (j < end && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    done += CodepointCount(NormalizeWords(text.substr(i, j - i)));
    i = j;
  }
  return i;
}

// Keeps the matches of phrase words only where the whole phrase stands in a
// row (norms: the normalised text words, one per entry of words).
void KeepWholePhrases(const Matcher& m, const std::vector<std::string>& norms, std::vector<Word>& words) {
  std::vector<char> whole(words.size(), 0);
  for (const auto& p : m.phrases()) {
    const size_t len = p.words.size();
    for (size_t i = 0; i + len <= norms.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < len && all; ++k) all = norms[i + k] == p.words[k];
      if (!all) continue;
      for (size_t k = 0; k < len; ++k) {
        words[i + k].match = p.first + static_cast<int>(k);
        words[i + k].hl_end = words[i + k].end;
        whole[i + k] = 1;
      }
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (!whole[i] && m.InPhrase(words[i].match)) words[i].match = -1;
  }
}

std::vector<Word> ReadWords(std::string_view text, const Matcher& m) {
  std::vector<Word> words;
  const bool phrases = !m.phrases().empty();
  std::vector<std::string> norms;  // only when the query holds a phrase
  ForEachWord(text, [&](std::string_view norm, uint32_t b, uint32_t e) {
    if (!words.empty() && words.back().begin == b) {
      // A source word that normalises to several pieces: one word.
      if (words.back().match < 0) {
        if (auto mm = m.MatchWord(norm)) {
          words.back().match = mm->word;
          words.back().hl_end = e;
        }
      }
      return true;
    }
    Word w{b, e, -1, e};
    if (!m.empty()) {
      if (auto mm = m.MatchWord(norm)) {
        w.match = mm->word;
        w.hl_end = mm->chars ? PrefixEnd(text, b, e, mm->chars) : e;
      }
    }
    words.push_back(w);
    if (phrases) norms.emplace_back(norm);
    return true;
  });
  if (phrases) KeepWholePhrases(m, norms, words);
  return words;
}

// The window [start, start + len) of words with the best matches: the most
// distinct query words, then the most in query order, then the tightest.
size_t BestWindow(const std::vector<Word>& words, size_t len) {
  const size_t n = words.size();
  if (n <= len) return 0;
  std::vector<size_t> m;  // positions of matching words
  for (size_t i = 0; i < n; ++i) {
    if (words[i].match >= 0) m.push_back(i);
  }
  if (m.empty()) return 0;
  long best_key[3] = {-1, -1, 0};
  size_t best_a = 0, best_b = 0;
  size_t a = 0, b = 0;
  for (size_t s = 0; s + len <= n; ++s) {
    while (a < m.size() && m[a] < s) ++a;
    while (b < m.size() && m[b] < s + len) ++b;
    if (a >= b) continue;
    uint32_t seen = 0;
    long ordered = 0;
    for (size_t k = a; k < b; ++k) {
      int w = words[m[k]].match;
      if (w < 32) seen |= 1u << w;
      if (k > a && w == words[m[k - 1]].match + 1) ++ordered;
    }
    long key[3] = {static_cast<long>(std::popcount(seen)), ordered, -static_cast<long>(m[b - 1] - m[a])};
    if (std::lexicographical_compare(best_key, best_key + 3, key, key + 3)) {
      std::copy(key, key + 3, best_key);
      best_a = a;
      best_b = b;
    }
  }
  // Centre the window on its matches.
  size_t first = m[best_a], last = m[best_b - 1];
  // Words are added on both sides in turn, the side before first.
  size_t extra = len - (last - first + 1);
  size_t before = (extra + 1) / 2;
  size_t start = first >= before ? first - before : 0;
  if (start + len > n) start = n - len;
  return start;
}

void AppendHighlighted(std::string& out, std::string_view text, size_t from, size_t to, const std::vector<Word>& words,
                       size_t w_from, size_t w_to, const FormatOptions& o) {
  size_t pos = from;
  for (size_t i = w_from; i < w_to; ++i) {
    const Word& w = words[i];
    if (!o.highlight || w.match < 0) continue;
    out.append(text.substr(pos, w.begin - pos));
    out.append(o.pre);
    out.append(text.substr(w.begin, w.hl_end - w.begin));
    out.append(o.post);
    pos = w.hl_end;
  }
  if (to > pos) out.append(text.substr(pos, to - pos));
}

}  // namespace

std::string FormatText(std::string_view text, const Matcher& matcher, const FormatOptions& o) {
  if (!o.highlight && !o.crop) return std::string(text);
  std::vector<Word> words = ReadWords(text, matcher);
  std::string out;
  if (!o.crop || words.size() <= *o.crop) {
    AppendHighlighted(out, text, 0, text.size(), words, 0, words.size(), o);
    return out;
  }
  const size_t len = *o.crop;
  if (len == 0) return std::string(o.marker);
  size_t start = BestWindow(words, len);
  size_t end = start + len;
  size_t from = start == 0 ? 0 : words[start].begin;
  size_t to = end >= words.size() ? text.size() : words[end - 1].end;
  if (start > 0) out.append(o.marker);
  AppendHighlighted(out, text, from, to, words, start, end, o);
  if (end < words.size()) out.append(o.marker);
  return out;
}

}  // namespace nuvra::searchd
