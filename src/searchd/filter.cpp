#include "searchd/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "jsutil/text.h"
#include "searchd/text.h"

namespace nuvra::searchd {

namespace {

constexpr int kMaxDepth = 200;

constexpr std::string_view kOperations =
    "Was expecting an operation `=`, `!=`, `>=`, `>`, `<=`, `<`, `IN`, `NOT IN`, `TO`, `EXISTS`, `NOT EXISTS`, "
    "`IS NULL`, `IS NOT NULL`, `IS EMPTY`, `IS NOT EMPTY`, `CONTAINS`, `NOT CONTAINS`, `STARTS WITH`, "
    "`NOT STARTS WITH`, `_geoRadius`, or `_geoBoundingBox`";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A character that may appear in a bare word: letters and digits of any
// script, "_", "-" and ".".
bool IsValueByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '.';
}

bool IsSyntaxByte(char c) {
  return IsSpace(c) || c == '(' || c == ')' || c == '=' || c == '<' || c == '>' || c == '!';
}

bool IsKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"AND",   "OR",       "IN",     "NOT",  "TO",
                                                "EXISTS", "IS",      "NULL",   "EMPTY", "CONTAINS",
                                                "STARTS", "WITH",    "_geoRadius", "_geoBoundingBox"};
  for (auto k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// Rust's escape_debug for the characters a filter is likely to hold.
std::string EscapeDebug(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}


// Backslash escapes of a value: \\ \" \' \n \r \t \b \f \0 \uXXXX \u{X..}.
bool UnescapeValue(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case '0': out.push_back('\0'); break;
      case 'u': {
        size_t start = i + 1;
        uint32_t cp = 0;
        size_t digits = 0;
        bool braced = start < in.size() && in[start] == '{';
        size_t j = braced ? start + 1 : start;
        while (j < in.size() && std::isxdigit(static_cast<unsigned char>(in[j])) && digits < (braced ? 6 : 4)) {
          char h = in[j];
          cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          ++digits;
          ++j;
        }
        if (digits == 0 || (!braced && digits != 4)) return false;
        if (braced) {
          if (j >= in.size() || in[j] != '}') return false;
          ++j;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        jsutil::AppendUTF8(out, cp);
        i = j - 1;
        break;
      }
      default: return false;
    }
  }
  return true;
}

using ParseResult = std::expected<FilterNode, std::string>;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<std::optional<FilterNode>, std::string> Run() {
    size_t i = 0;
    SkipSpace(i);
    if (i >= s_.size()) return std::optional<FilterNode>{};
    auto node = ParseOr(i, 0);
    if (!node) return std::unexpected(node.error());
    SkipSpace(i);
    if (i < s_.size()) {
      return std::unexpected(Err(i, s_.size(),
                                 fmt::format("Found unexpected characters at the end of the filter: `{}`. You "
                                             "probably forgot an `OR` or an `AND` rule.",
                                             EscapeDebug(s_.substr(i)))));
    }
    return std::optional<FilterNode>(std::move(*node));
  }

 private:
  std::string Err(size_t b, size_t e, std::string_view message) const { return FilterErrorAt(s_, b, e, message); }

  void SkipSpace(size_t& i) const {
    while (i < s_.size() && IsSpace(s_[i])) ++i;
  }

  std::string_view WordAt(size_t i) const {
    size_t j = i;
    while (j < s_.size() && IsValueByte(static_cast<unsigned char>(s_[j]))) ++j;
    return s_.substr(i, j - i);
  }

  // A keyword at i followed by white space, "(" or the end. Moves i past it.
  bool TakeKeyword(size_t& i, std::string_view kw) const {
    if (WordAt(i) != kw) return false;
    size_t j = i + kw.size();
    if (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '(' && s_[j] != '[') return false;
    i = j;
    return true;
  }

  ParseResult Combine(FilterNode::Kind kind, std::vector<FilterNode> parts) const {
    if (parts.size() == 1) return std::move(parts[0]);
    FilterNode n;
    n.kind = kind;
    n.children = std::move(parts);
    n.source = std::string(s_);
    return n;
  }

  ParseResult ParseOr(size_t& i, int depth) {
    std::vector<FilterNode> parts;
    for (;;) {
      auto n = ParseAnd(i, depth);
      if (!n) return n;
      parts.push_back(std::move(*n));
      size_t j = i;
      SkipSpace(j);
      if (!TakeKeyword(j, "OR")) break;
      i = j;
    }
    return Combine(FilterNode::Kind::kOr, std::move(parts));
  }

  ParseResult ParseAnd(size_t& i, int depth) {
    std::vector<FilterNode> parts;
    for (;;) {
      auto n = ParseNot(i, depth);
      if (!n) return n;
      parts.push_back(std::move(*n));
      size_t j = i;
      SkipSpace(j);
      if (!TakeKeyword(j, "AND")) break;
      i = j;
    }
    return Combine(FilterNode::Kind::kAnd, std::move(parts));
  }

  ParseResult ParseNot(size_t& i, int depth) {
    if (depth > kMaxDepth) {
      return std::unexpected(Err(i, s_.size(),
                                 "The filter exceeded the maximum depth limit. Try rewriting the filter so that it "
                                 "contains fewer nested conditions."));
    }
    SkipSpace(i);
    size_t j = i;
    if (TakeKeyword(j, "NOT")) {
      i = j;
      auto inner = ParseNot(i, depth + 1);
      if (!inner) return inner;
      FilterNode n;
      n.kind = FilterNode::Kind::kNot;
      n.children.push_back(std::move(*inner));
      n.source = std::string(s_);
      return n;
    }
    return ParsePrimary(i, depth);
  }

  // A value at i (after white space). On failure the message is given and
  // the result is empty; `fatal` tells a malformed value from a missing one.
  std::optional<FilterToken> ParseValue(size_t& i, std::string& error, bool& fatal) {
    SkipSpace(i);
    fatal = false;
    if (i < s_.size() && (s_[i] == '"' || s_[i] == '\'')) {
      const char q = s_[i];
      size_t j = i + 1;
      bool escaped_quote = false;
      while (j < s_.size() && s_[j] != q) {
        if (s_[j] == '\\') {
          if (j + 1 >= s_.size()) break;
          if (s_[j + 1] == q) escaped_quote = true;
          j += 2;
          continue;
        }
        ++j;
      }
      if (j >= s_.size()) {
        fatal = true;
        error = Err(i, s_.size(),
                    fmt::format("Expression `{}` is missing the following closing delimiter: `{}`.",
                                EscapeDebug(s_.substr(i)), q));
        return std::nullopt;
      }
      std::string raw(s_.substr(i + 1, j - i - 1));
      if (escaped_quote) {
        std::string from = {'\\', q};
        std::string r;
        for (size_t k = 0; k < raw.size();) {
          if (raw.compare(k, 2, from) == 0) {
            r.push_back(q);
            k += 2;
          } else {
            r.push_back(raw[k++]);
          }
        }
        raw = std::move(r);
      }
      FilterToken t;
      t.begin = i + 1;
      t.end = j;
      if (!UnescapeValue(raw, t.text)) {
        fatal = true;
        error = Err(i + 1, j, fmt::format("Malformed value: `{}`.", EscapeDebug(s_.substr(i + 1, j - i - 1))));
        return std::nullopt;
      }
      i = j + 1;
      return t;
    }
    std::string_view w = WordAt(i);
    if (w.empty() || IsKeyword(w)) {
      size_t j = i;
      while (j < s_.size() && !IsSyntaxByte(s_[j])) ++j;
      std::string_view got = s_.substr(i, j - i);
      if (got.empty() || std::all_of(got.begin(), got.end(), IsSpace)) {
        error = Err(i, j, "Was expecting a value but instead got nothing.");
      } else if (IsKeyword(w)) {
        error = Err(i, j,
                    fmt::format("Was expecting a value but instead got `{}`, which is a reserved keyword. To use "
                                "`{}` as a field name or a value, surround it by quotes.",
                                EscapeDebug(got), EscapeDebug(got)));
      } else {
        error = Err(i, j, fmt::format("Was expecting a value but instead got `{}`.", EscapeDebug(got)));
      }
      return std::nullopt;
    }
    FilterToken t;
    t.begin = i;
    t.end = i + w.size();
    if (!UnescapeValue(w, t.text)) {
      fatal = true;
      error = Err(t.begin, t.end, fmt::format("Malformed value: `{}`.", EscapeDebug(w)));
      return std::nullopt;
    }
    i += w.size();
    return t;
  }

  std::string InvalidPrimary(size_t start) const {
    std::string_view rest = s_.substr(start);
    std::string tail = rest.empty() ? std::string("but instead got nothing.")
                                    : fmt::format("at `{}`.", EscapeDebug(rest));
    return Err(start, s_.size(), fmt::format("{} {}", kOperations, tail));
  }

  ParseResult ParseParenthesised(size_t& i, int depth) {
    size_t open = i;
    ++i;
    auto inner = ParseOr(i, depth + 1);
    if (!inner) return inner;
    SkipSpace(i);
    if (i >= s_.size() || s_[i] != ')') {
      return std::unexpected(Err(open, s_.size(),
                                 fmt::format("Expression `{}` is missing the following closing delimiter: `)`.",
                                             EscapeDebug(s_.substr(open)))));
    }
    ++i;
    return inner;
  }

  ParseResult ParsePrimary(size_t& i, int depth) {
    SkipSpace(i);
    if (i < s_.size() && s_[i] == '(') return ParseParenthesised(i, depth);
    const size_t start = i;
    std::string error;
    bool fatal = false;
    size_t j = i;
    auto attr = ParseValue(j, error, fatal);
    if (!attr) return std::unexpected(fatal ? error : InvalidPrimary(start));
    if (attr->text.starts_with("_geo")) {
      return std::unexpected(Err(attr->begin, attr->end,
                                 fmt::format("`{}` filters are not supported by this server.", attr->text)));
    }
    FilterNode n;
    n.kind = FilterNode::Kind::kCondition;
    n.attribute = std::move(*attr);
    n.source = std::string(s_);
    SkipSpace(j);
    auto take_op = [&](std::string_view op) {
      if (s_.substr(j, op.size()) == op) {
        j += op.size();
        return true;
      }
      return false;
    };
    std::optional<FilterOp> op;
    if (take_op("!=")) op = FilterOp::kNe;
    else if (take_op(">=")) op = FilterOp::kGe;
    else if (take_op("<=")) op = FilterOp::kLe;
    else if (take_op("=")) op = FilterOp::kEq;
    else if (take_op(">")) op = FilterOp::kGt;
    else if (take_op("<")) op = FilterOp::kLt;
    if (op) {
      auto v = ParseValue(j, error, fatal);
      if (!v) return std::unexpected(error);
      n.op = *op;
      n.values.push_back(std::move(*v));
      i = j;
      return n;
    }
    size_t k = j;
    if (TakeKeyword(k, "IN")) return ParseInList(n, FilterOp::kIn, k, i);
    if (TakeKeyword(k, "EXISTS")) return Finish(n, FilterOp::kExists, k, i);
    if (TakeKeyword(k, "NOT")) {
      SkipSpace(k);
      if (TakeKeyword(k, "IN")) return ParseInList(n, FilterOp::kNotIn, k, i);
      if (TakeKeyword(k, "EXISTS")) return Finish(n, FilterOp::kNotExists, k, i);
      if (WordAt(k) == "CONTAINS" || WordAt(k) == "STARTS") return Unsupported(k);
      return std::unexpected(InvalidPrimary(start));
    }
    if (TakeKeyword(k, "IS")) {
      SkipSpace(k);
      bool negated = TakeKeyword(k, "NOT");
      SkipSpace(k);
      if (TakeKeyword(k, "NULL")) return Finish(n, negated ? FilterOp::kIsNotNull : FilterOp::kIsNull, k, i);
      if (TakeKeyword(k, "EMPTY")) return Finish(n, negated ? FilterOp::kIsNotEmpty : FilterOp::kIsEmpty, k, i);
      return std::unexpected(InvalidPrimary(start));
    }
    if (WordAt(k) == "CONTAINS" || WordAt(k) == "STARTS") return Unsupported(k);
    // attribute from TO to
    size_t t = j;
    std::string ignored;
    bool ignored_fatal = false;
    auto from = ParseValue(t, ignored, ignored_fatal);
    if (from) {
      SkipSpace(t);
      if (TakeKeyword(t, "TO")) {
        auto to = ParseValue(t, error, fatal);
        if (!to) return std::unexpected(error);
        n.op = FilterOp::kTo;
        n.values.push_back(std::move(*from));
        n.values.push_back(std::move(*to));
        i = t;
        return n;
      }
    }
    return std::unexpected(InvalidPrimary(start));
  }

  ParseResult Unsupported(size_t k) const {
    std::string_view w = WordAt(k);
    return std::unexpected(Err(k, k + w.size(),
                               fmt::format("The `{}` operator is not supported by this server.",
                                           w == "STARTS" ? "STARTS WITH" : "CONTAINS")));
  }

  ParseResult Finish(FilterNode& n, FilterOp op, size_t k, size_t& i) const {
    n.op = op;
    i = k;
    return std::move(n);
  }

  ParseResult ParseInList(FilterNode& n, FilterOp op, size_t k, size_t& i) {
    SkipSpace(k);
    if (k >= s_.size() || s_[k] != '[') {
      return std::unexpected(Err(k, s_.size(), "Expected `[` after `IN` keyword."));
    }
    ++k;
    n.op = op;
    for (;;) {
      SkipSpace(k);
      if (k < s_.size() && s_[k] == ']') {
        ++k;
        break;
      }
      std::string error;
      bool fatal = false;
      size_t before = k;
      auto v = ParseValue(k, error, fatal);
      if (!v) {
        if (fatal) return std::unexpected(error);
        size_t e = before;
        while (e < s_.size() && !IsSyntaxByte(s_[e]) && s_[e] != ',' && s_[e] != ']') ++e;
        if (e == before) {
          return std::unexpected(
              Err(before, s_.size(), "Expected matching `]` after the list of field names given to `IN[`"));
        }
        return std::unexpected(Err(before, e,
                                   fmt::format("Expected only comma-separated field names inside `IN[..]` but "
                                               "instead found `{}`.",
                                               EscapeDebug(s_.substr(before, e - before)))));
      }
      n.values.push_back(std::move(*v));
      SkipSpace(k);
      if (k < s_.size() && s_[k] == ',') {
        ++k;
        continue;
      }
      if (k < s_.size() && s_[k] == ']') {
        ++k;
        break;
      }
      return std::unexpected(
          Err(k, s_.size(), "Expected matching `]` after the list of field names given to `IN[`"));
    }
    i = k;
    return std::move(n);
  }

  std::string_view s_;
};

}  // namespace

std::string FilterErrorAt(std::string_view text, size_t begin, size_t end, std::string_view message) {
  begin = std::min(begin, text.size());
  end = std::min(std::max(end, begin), text.size());
  size_t from = CodepointCount(text.substr(0, begin)) + 1;
  size_t to = from + CodepointCount(text.substr(begin, end - begin));
  return fmt::format("{}\n{}:{} {}", message, from, to, text);
}

std::expected<std::optional<FilterNode>, std::string> ParseFilter(std::string_view text) {
  return Parser(text).Run();
}

}  // namespace nuvra::searchd
