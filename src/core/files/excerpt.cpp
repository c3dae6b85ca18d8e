#include "core/files/excerpt.h"

#include <vector>

#include "jsutil/text.h"
#include "jsutil/utf8.h"

namespace nuvra::core {
namespace {

// One decoded character and where its bytes lie; an invalid byte is one
// character of its own that is not white space.
struct Char {
  char32_t c;
  size_t begin;
  size_t end;
};

std::vector<Char> Decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const jsutil::CodePoint cp = jsutil::DecodeAt(text, i);
    out.push_back({cp.value, i, i + cp.length});
    i += cp.length;
  }
  return out;
}

std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string CollapseBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\t') {
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string ReplaceJSWhitespaceRuns(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  const std::vector<Char> chars = Decode(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < chars.size()) {
    if (chars[i].c != '\n') {
      out.append(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
      ++i;
      continue;
    }
    size_t newlines = 0;
    size_t last_newline = i;
    for (size_t j = i; j < chars.size() && jsutil::IsJSSpace(chars[j].c); ++j) {
      if (chars[j].c == '\n') {
        ++newlines;
        last_newline = j;
      }
    }
    if (newlines >= 3) {
      out += "\n\n";
      i = last_newline + 1;
    } else {
      out += '\n';
      ++i;
    }
  }
  return out;
}

std::string ExcerptOf(std::string_view text) {
  std::string s = jsutil::Truncate(text, kExcerptInputUnits);
  s = NormaliseLineEnds(s);
  s = CollapseBlanks(s);
  s = ReplaceJSWhitespaceRuns(s);
  s = jsutil::TrimJS(s);
  if (jsutil::Len(s) <= kExcerptUnits) return s;
  std::string cut = jsutil::Slice(s, 0, static_cast<int64_t>(kExcerptUnits));
  const size_t blank = cut.rfind(' ');
  if (blank != std::string::npos && jsutil::Len(std::string_view(cut).substr(0, blank)) > kExcerptMinWordCut) {
    cut.resize(blank);
  }
  return cut + "…";
}

}  // namespace nuvra::core
