// Formatting of hit attributes into `_formatted`: highlighting the words
// that matched the query (between the pre and post tags) and cropping a
// long text to the window of words that holds the best matches, with the
// crop marker where text was cut, as Meilisearch does.
//
// A Matcher is built once per search and is read-only afterwards, so it may
// be shared by the threads formatting hits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "searchd/keyword.h"

namespace nuvra::searchd {

class Matcher {
 public:
  explicit Matcher(const std::vector<QueryWord>& words);

  struct Match {
    int word = -1;            // index of the query word
    size_t chars = 0;         // normalised characters matched (prefix matches), 0 for the whole word
  };
  // The query word a normalised document word matches, if any. The words of
  // a phrase match here one by one; see phrases().
  std::optional<Match> MatchWord(std::string_view norm) const;
  bool empty() const { return words_.empty(); }

  // The query's phrases: their words, and the query word index of the first
  // one (the others follow it). A phrase's words count as matches only where
  // the whole phrase stands in a row.
  struct Phrase {
    std::vector<std::string> words;
    int first = 0;
  };
  const std::vector<Phrase>& phrases() const { return phrases_; }
  bool InPhrase(int word) const {
    return word >= 0 && static_cast<size_t>(word) < words_.size() && words_[static_cast<size_t>(word)].in_phrase;
  }

 private:
  struct Word {
    std::string norm;
    std::u32string cps;
    bool prefix;
    int allowed;
    bool in_phrase = false;
  };
  std::vector<Word> words_;
  std::vector<Phrase> phrases_;
};

struct FormatOptions {
  bool highlight = false;
  std::optional<size_t> crop;  // words to keep
  std::string_view pre, post, marker;
};

// The formatted form of one text value.
std::string FormatText(std::string_view text, const Matcher& matcher, const FormatOptions& options);

}  // namespace nuvra::searchd
