#include "extract/code_symbols.h"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "extract/text_view.h"

namespace nuvra::extract {
namespace {

// Where a pattern's matches can be, so the expression runs only there; the
// matches found are the same as a scan of the whole text.
enum class Shortcut {
  kNone,
  // A match starts with one of leading_words: `\b(?:word|...)...`.
  kLeadingWords,
  // A match holds none of ; { } but its last character, a `{` that follows
  // `)`, blanks and an optional `const`: the C-like function definition.
  kBodyBrace,
};

struct SymbolPattern {
  bool functions;  // true: the first group is a function name; false: a type name
  std::shared_ptr<const RE2> re;
  Shortcut shortcut = Shortcut::kNone;
  std::vector<std::string> leading_words;
};

using SymbolTable = std::unordered_map<std::string, std::vector<SymbolPattern>>;

std::string FunctionForm(std::string_view keyword) {
  return std::string(R"(\b)") + std::string(keyword) + R"(\s+([A-Za-z_]\w*)\s*\()";
}

std::string TypeForm(std::initializer_list<std::string_view> keywords) {
  std::string alt;
  for (auto k : keywords) {
    if (!alt.empty()) alt += '|';
    alt += k;
  }
  return R"(\b(?:)" + alt + R"()\s+([A-Za-z_]\w*))";
}

SymbolPattern Fn(const std::string& pattern) {
  return {true, std::make_shared<const RE2>(pattern), Shortcut::kNone, {}};
}
SymbolPattern Ty(const std::string& pattern) {
  return {false, std::make_shared<const RE2>(pattern), Shortcut::kNone, {}};
}

// Patterns made by FunctionForm and TypeForm start with their keywords.
SymbolPattern FnWord(std::string_view keyword) {
  SymbolPattern p = Fn(FunctionForm(keyword));
  p.shortcut = Shortcut::kLeadingWords;
  p.leading_words = {std::string(keyword)};
  return p;
}
SymbolPattern TyWords(std::initializer_list<std::string_view> keywords) {
  SymbolPattern p = Ty(TypeForm(keywords));
  p.shortcut = Shortcut::kLeadingWords;
  p.leading_words.assign(keywords.begin(), keywords.end());
  return p;
}

SymbolTable BuildTable() {
  const SymbolPattern shared_types = TyWords({"class", "interface", "struct", "enum", "trait", "protocol", "object"});
  SymbolPattern c_like_function =
      Fn(R"(\b[A-Za-z_]\w*(?:<[\w\s,<>]*>)?[\s*&]+([A-Za-z_]\w*)\s*\([^;{}]*\)\s*(?:const\s*)?\{)");
  c_like_function.shortcut = Shortcut::kBodyBrace;

  SymbolTable t;
  auto add = [&t](std::initializer_list<std::string_view> exts, std::vector<SymbolPattern> list) {
    for (auto e : exts) t.emplace(std::string(e), list);
  };
  add({".py"}, {FnWord("def"), TyWords({"class"})});
  add({".rb"}, {Fn(R"(\bdef\s+([\w.?!=]+))"), TyWords({"class", "module"})});
  add({".js", ".jsx", ".ts", ".tsx", ".dart"}, {FnWord("function"), shared_types});
  add({".php"}, {FnWord("function"), TyWords({"class", "interface", "trait"})});
  add({".go"}, {Fn(R"(\bfunc\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*)\s*\()"),
                Ty(R"(\btype\s+([A-Za-z_]\w*)\s+(?:struct|interface)\b)")});
  add({".rs"}, {FnWord("fn"), TyWords({"struct", "enum", "trait", "impl"})});
  add({".swift"}, {FnWord("func"), TyWords({"class", "struct", "enum", "protocol"})});
  add({".kt"}, {FnWord("fun"), TyWords({"class", "interface", "object"})});
  add({".scala"}, {FnWord("def"), TyWords({"class", "object", "trait"})});
  add({".c", ".h"}, {c_like_function, TyWords({"struct", "enum", "union"})});
  add({".cpp", ".cc", ".hpp", ".java", ".cs"}, {c_like_function, shared_types});
  add({".r"}, {Fn(R"(\b([A-Za-z_.][\w.]*)\s*(?:<-|=)\s*function\s*\()")});
  add({".m"}, {Fn(R"((?m)^\s*function\s+(?:[\w,[\]\s]+=\s*)?([A-Za-z_]\w*)\s*\()")});
  add({".sh"}, {Fn(R"((?m)^\s*(?:function\s+)?([A-Za-z_]\w*)\s*\(\)\s*\{)")});
  add({".sql"}, {Ty(R"((?i)\bCREATE\s+(?:OR\s+REPLACE\s+)?(?:FUNCTION|PROCEDURE|VIEW|TABLE)\s+([A-Za-z_][\w.]*))")});
  add({".pl"}, {Fn(R"(\bsub\s+([A-Za-z_]\w*))")});
  add({".lua"}, {Fn(R"(\bfunction\s+([A-Za-z_][\w.:]*)\s*\()")});
  return t;
}

const SymbolTable& Table() {
  static const SymbolTable table = BuildTable();
  return table;
}

// Adds names to one list in order of first appearance, up to kMaxSymbols.
class NameList {
 public:
  explicit NameList(std::vector<std::string>& out) : out_(out) {}
  void Add(std::string_view name) {
    if (out_.size() >= kMaxSymbols) return;
    auto [it, inserted] = seen_.emplace(name);
    if (inserted) out_.emplace_back(name);
  }
  bool Full() const { return out_.size() >= kMaxSymbols; }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

// The first occurrence of word (not empty) in text at or after from, or
// npos. With SSE2, sixteen places are tested at once on the word's first and
// last bytes before the bytes between are compared; glibc's memmem is
// several times slower on source text, where the first letters abound.
size_t FindWord(std::string_view text, size_t from, std::string_view word) {
  const size_t n = word.size();
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  const size_t last_start = text.size() - n;
  size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i last = _mm_set1_epi8(word.back());
  for (; i <= last_start && last_start - i >= 15; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + n - 1));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      if (text.compare(at, n, word) == 0) return at;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (text.compare(i, n, word) == 0) return i;
  }
  return std::string_view::npos;
}

void AddName(const re2::StringPiece& group, NameList& names) {
  if (group.data() != nullptr && !group.empty()) names.Add(std::string_view(group.data(), group.size()));
}

// Every non-overlapping match of re in text, left to right.
void CollectMatches(const RE2& re, std::string_view text, NameList& names) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && !names.Full() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    AddName(groups[1], names);
    if (end > pos || !groups[0].empty()) {
      pos = end;
    } else {
      // An empty match: step over one character.
      size_t len = 1;
      if (pos < text.size()) DecodeCharAt(text, pos, len);
      pos += len;
    }
  }
}

// The same matches for a pattern whose matches start with one of words:
// the expression is tried, anchored, only where a word occurs (RE2 sees the
// text before the start, so `\b` is judged as in a full scan).
void CollectAtWords(const RE2& re, const std::vector<std::string>& words, std::string_view text, NameList& names) {
  constexpr size_t kNone = std::string_view::npos;
  auto find = [&](const std::string& word, size_t from) { return FindWord(text, from, word); };
  std::vector<size_t> next(words.size());
  for (size_t i = 0; i < words.size(); ++i) next[i] = find(words[i], 0);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  while (!names.Full()) {
    const size_t at = *std::min_element(next.begin(), next.end());
    if (at == kNone) break;
    size_t pos = at + 1;
    if (re.Match(input, at, text.size(), RE2::ANCHOR_START, groups, 2)) {
      AddName(groups[1], names);
      pos = std::max(pos, at + groups[0].size());
    }
    for (size_t i = 0; i < words.size(); ++i) {
      if (next[i] != kNone && next[i] < pos) next[i] = find(words[i], pos);
    }
  }
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the brace at text[brace] follows `)`, blanks, and an optional
// `const` with blanks, all at or after lo.
bool FollowsParameterList(std::string_view text, size_t lo, size_t brace) {
  size_t i = brace;
  while (i > lo && IsBlank(text[i - 1])) --i;
  if (i >= lo + 5 && text.substr(i - 5, 5) == "const") {
    i -= 5;
    while (i > lo && IsBlank(text[i - 1])) --i;
  }
  return i > lo && text[i - 1] == ')';
}

// The same matches for the C-like function pattern. A match ends at the
// first `{` after its start and holds no ; { } before it, so each `{` that
// follows a parameter list is tried with the text since the last ; { or }
// before it; every other stretch of text cannot hold a match.
void CollectBeforeBraces(const RE2& re, std::string_view text, NameList& names) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() && !names.Full()) {
    const void* hit = std::memchr(text.data() + pos, '{', text.size() - pos);
    if (hit == nullptr) break;
    const size_t brace = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (FollowsParameterList(text, pos, brace)) {
      size_t from = brace;
      while (from > pos && text[from - 1] != ';' && text[from - 1] != '{' && text[from - 1] != '}') --from;
      if (re.Match(input, from, brace + 1, RE2::UNANCHORED, groups, 2)) AddName(groups[1], names);
    }
    pos = brace + 1;
  }
}

void Collect(const SymbolPattern& p, std::string_view text, SymbolScan scan, NameList& names) {
  if (scan == SymbolScan::kWholeText) return CollectMatches(*p.re, text, names);
  switch (p.shortcut) {
    case Shortcut::kLeadingWords:
      return CollectAtWords(*p.re, p.leading_words, text, names);
    case Shortcut::kBodyBrace:
      return CollectBeforeBraces(*p.re, text, names);
    case Shortcut::kNone:
      return CollectMatches(*p.re, text, names);
  }
}

}  // namespace

void WarmCodeSymbolPatterns() { (void)Table(); }

std::optional<CodeSymbols> ExtractCodeSymbols(std::string_view text, std::string_view ext, SymbolScan scan) {
  const auto& table = Table();
  auto it = table.find(LowerUnicode(ext));
  if (it == table.end()) return std::nullopt;
  CodeSymbols symbols;
  NameList functions(symbols.functions);
  NameList types(symbols.types);
  for (const auto& p : it->second) Collect(p, text, scan, p.functions ? functions : types);
  return symbols;
}

std::vector<std::string> SummarizeCodeSymbols(const CodeSymbols& symbols) {
  auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  };
  std::vector<std::string> lines;
  if (!symbols.types.empty()) lines.push_back("Types: " + join(symbols.types));
  if (!symbols.functions.empty()) lines.push_back("Functions: " + join(symbols.functions));
  return lines;
}

}  // namespace nuvra::extract
