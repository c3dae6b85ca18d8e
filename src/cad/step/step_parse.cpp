/*
 * Turns the clear-text bytes into a StepFile of entities by id. ParseStep checks the header tag,
 * finds each DATA section and hands every "#n = ..." statement to Instance, which reads ids,
 * keywords and nested values through one Lexer cursor over the whole buffer. Value and List
 * recurse with a depth count, and any malformed input throws Failed. ParseStep catches Failed for
 * each instance and resumes behind the next ";", so one bad statement costs only itself.
 */
#include "cad/step/step_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "jsutil/text.h"

namespace nuvra::cad::step {

namespace {

// A keyword continues over letters, digits, '_' and '!', but Value starts one only on a letter,
// '_' or '!', so a leading digit reads as a number instead.
bool IsKeywordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '!';
}

// ASCII-only upper-casing, so the result does not depend on the locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Callers test for a negative result rather than checking the character first.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}


// A failed read: the instance (or section list) being read is dropped.
struct Failed {};

class Lexer {
 public:
  explicit Lexer(std::string_view d) : d_(d) {}

  bool AtEnd() const { return pos_ >= d_.size(); }
  // Peek does no bounds check; every caller tests AtEnd first.
  char Peek() const { return d_[pos_]; }
  size_t Pos() const { return pos_; }
  void SetPos(size_t p) { pos_ = p; }
  void Advance() { ++pos_; }

  void SkipSpace() {
    while (pos_ < d_.size()) {
      char c = d_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '*') {
        size_t end = d_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? d_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  // Returns an empty string when the cursor is not on a keyword character; Instance treats an
  // empty part name as a failure.
  std::string Keyword() {
    size_t start = pos_;
    while (pos_ < d_.size() && IsKeywordChar(d_[pos_])) ++pos_;
    std::string k(d_.substr(start, pos_ - start));
    for (char& c : k) c = Upper(c);
    return k;
  }

  // Moves behind the next ";"; false when there is none.
  bool SkipStatement() {
    size_t semi = d_.find(';', pos_);
    if (semi == std::string_view::npos) {
      pos_ = d_.size();
      return false;
    }
    pos_ = semi + 1;
    return true;
  }

  size_t Find(std::string_view what) const { return d_.find(what, pos_); }

  // Decimal digits as an id; fails on none or on overflow.
  int64_t Id() {
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < d_.size() && d_[pos_] >= '0' && d_[pos_] <= '9') {
      int digit = d_[pos_] - '0';
      // Checks before multiplying, so a 20-digit id fails instead of wrapping past INT64_MAX.
      if (v > (INT64_MAX - digit) / 10) throw Failed{};
      v = v * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) throw Failed{};
    return v;
  }

  // Chooses the kind from the first character. A name followed by "(" is a typed value such as
  // LENGTH_MEASURE(25.4); a bare name is stored as an enum.
  StepValue Value(int depth) {
    SkipSpace();
    if (AtEnd()) throw Failed{};
    char c = Peek();
    StepValue v;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '!') {
      v.text = Keyword();
      SkipSpace();
      if (!AtEnd() && Peek() == '(') {
        v.kind = StepValue::Kind::kTyped;
        v.list = List(depth + 1);
      } else {
        v.kind = StepValue::Kind::kEnum;
      }
      return v;
    }
    switch (c) {
      case '\'': {
        ++pos_;
        std::string raw;
        for (;;) {
          size_t q = d_.find('\'', pos_);
          if (q == std::string_view::npos) {
            pos_ = d_.size();
            throw Failed{};
          }
          raw.append(d_.substr(pos_, q - pos_));
          pos_ = q + 1;
          // A doubled quote is a literal quote, so 'it''s' collects "it's" before escapes are
          // decoded.
          if (pos_ < d_.size() && d_[pos_] == '\'') {
            raw += '\'';
            ++pos_;
            continue;
          }
          break;
        }
        v.kind = StepValue::Kind::kText;
        v.text = DecodeStepString(raw);
        return v;
      }
      // Double-quoted text is kept raw and undecoded; an unclosed one runs to the end without
      // failing.
      case '"': {
        ++pos_;
        size_t q = d_.find('"', pos_);
        size_t end = q == std::string_view::npos ? d_.size() : q;
        v.kind = StepValue::Kind::kText;
        v.text = std::string(d_.substr(pos_, end - pos_));
        pos_ = q == std::string_view::npos ? d_.size() : q + 1;
        return v;
      }
      case '#':
        ++pos_;
        v.kind = StepValue::Kind::kRef;
        v.ref = Id();
        return v;
      // "$" (unset) and "*" (derived) both leave the default kNull value.
      case '$':
      case '*':
        ++pos_;
        return v;
      case '(':
        v.kind = StepValue::Kind::kList;
        v.list = List(depth + 1);
        return v;
      // ".T." becomes the enum "T", upper-cased; an unclosed one runs to the end.
      case '.': {
        ++pos_;
        size_t q = d_.find('.', pos_);
        size_t end = q == std::string_view::npos ? d_.size() : q;
        v.kind = StepValue::Kind::kEnum;
        v.text = std::string(d_.substr(pos_, end - pos_));
        for (char& ch : v.text) ch = Upper(ch);
        pos_ = q == std::string_view::npos ? d_.size() : q + 1;
        return v;
      }
      default:
        break;
    }
    // Collects any run of digits, signs, dots and exponent letters; ParseNumber turns a malformed
    // run such as "1.2.3" into 0.
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      size_t start = pos_;
      while (pos_ < d_.size()) {
        char ch = d_[pos_];
        if ((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-') {
          ++pos_;
        } else {
          break;
        }
      }
      v.kind = StepValue::Kind::kNumber;
      v.number = ParseNumber(d_.substr(start, pos_ - start));
      return v;
    }
    throw Failed{};
  }

  // At "(": the elements up to the matching ")".
  StepList List(int depth) {
    // Value passes depth + 1 and statement parameters start at 1, so no more than kMaxStepNesting
    // list levels are ever entered.
    if (depth > kMaxStepNesting) throw Failed{};
    ++pos_;
    StepList out;
    for (;;) {
      SkipSpace();
      if (AtEnd()) throw Failed{};
      if (Peek() == ')') {
        ++pos_;
        return out;
      }
      out.push_back(Value(depth));
      SkipSpace();
      // The comma is optional, so "(1 2)" also reads as two values.
      if (!AtEnd() && Peek() == ',') ++pos_;
    }
  }

 private:
  static double ParseNumber(std::string_view s) {
    // from_chars takes no leading "+".
    std::string_view body = s;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    // Strips only one "+": "++1" gives 0, as do trailing characters and infinite or NaN results.
    if (body.empty() || body[0] == '+') return 0;
    double out = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
    if (ec != std::errc{} || ptr != body.data() + body.size() || !std::isfinite(out)) return 0;
    return out;
  }

  std::string_view d_;
  size_t pos_ = 0;
};

// One "#n = ..." statement, the cursor at "#".
StepEntity Instance(Lexer& lx) {
  StepEntity e;
  lx.Advance();
  e.id = lx.Id();
  lx.SkipSpace();
  if (lx.AtEnd() || lx.Peek() != '=') throw Failed{};
  lx.Advance();
  lx.SkipSpace();
  if (!lx.AtEnd() && lx.Peek() == '(') {
    lx.Advance();
    for (;;) {
      lx.SkipSpace();
      if (lx.AtEnd()) throw Failed{};
      if (lx.Peek() == ')') {
        lx.Advance();
        break;
      }
      std::string name = lx.Keyword();
      if (name.empty()) throw Failed{};
      StepValue v = lx.Value(0);
      if (v.IsList()) {
        e.parts[name] = std::move(v.list);
      } else {
        e.parts[name] = std::nullopt;
      }
    }
  } else {
    e.type = lx.Keyword();
    lx.SkipSpace();
    // A simple instance with no "(" keeps params empty, which readers see as having no parameters.
    if (!lx.AtEnd() && lx.Peek() == '(') e.params = lx.List(1);
  }
  lx.SkipSpace();
  // The closing ";" is consumed when present but is not required.
  if (!lx.AtEnd() && lx.Peek() == ';') lx.Advance();
  return e;
}

}  // namespace

std::string DecodeStepString(std::string_view s) {
  // Text with no backslash is returned unchanged, without scanning.
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 4) == "\\X2\\") {
      size_t end = s.find("\\X0\\", i + 4);
      if (end == std::string_view::npos) break;
      std::string_view hex = s.substr(i + 4, end - (i + 4));
      for (size_t g = 0; g + 4 <= hex.size(); g += 4) {
        uint32_t cp = 0;
        bool ok = true;
        for (size_t k = 0; k < 4; ++k) {
          int h = HexDigit(hex[g + k]);
          if (h < 0) ok = false;
          cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        // A group containing a non-hex digit is skipped, and lone surrogates become U+FFFD.
        if (!ok) continue;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        jsutil::AppendUTF8(out, cp);
      }
      i = end + 4;
      continue;
    }
    // \X\E9 appends U+00E9, taking the byte as a Latin-1 code point.
    if (s.substr(i, 3) == "\\X\\" && i + 5 <= s.size() && HexDigit(s[i + 3]) >= 0 && HexDigit(s[i + 4]) >= 0) {
      jsutil::AppendUTF8(out, static_cast<uint32_t>(HexDigit(s[i + 3]) * 16 + HexDigit(s[i + 4])));
      i += 5;
      continue;
    }
    if (s.substr(i, 2) == "\\\\") {
      out += '\\';
      i += 2;
      continue;
    }
    // Any other backslash sequence is copied unchanged.
    out += s[i];
    ++i;
  }
  return out;
}

double Num(const StepValue& v) {
  const StepValue* cur = &v;
  // Typed values nest at most kMaxStepNesting deep, so this ends.
  while (cur->kind == StepValue::Kind::kTyped) {
    if (cur->list.empty()) return 0;
    cur = &cur->list.front();
  }
  return cur->kind == StepValue::Kind::kNumber ? cur->number : 0;
}

Result<StepFile> ParseStep(std::span<const uint8_t> data) {
  static const Error kUnreadable("not a readable STEP file");
  std::string_view d(reinterpret_cast<const char*>(data.data()), data.size());
  std::string head(d.substr(0, 64));
  for (char& c : head) c = Upper(c);
  // The tag is matched case-insensitively within the first 64 bytes only.
  if (head.find("ISO-10303-21") == std::string::npos) return Fail(kUnreadable);

  StepFile file;
  Lexer lx(d);
  for (;;) {
    // Searches for the text "DATA" from the cursor, so each pass picks up the next data section.
    size_t at = lx.Find("DATA");
    if (at == std::string_view::npos) break;
    lx.SetPos(at + 4);
    lx.SkipSpace();
    // A section's parameter list is read and discarded; failing to read it rejects the whole file.
    if (!lx.AtEnd() && lx.Peek() == '(') {
      try {
        lx.List(1);
      } catch (const Failed&) {
        return Fail(kUnreadable);
      }
    }
    lx.SkipSpace();
    if (!lx.AtEnd() && lx.Peek() == ';') lx.Advance();
    bool more = true;
    for (;;) {
      lx.SkipSpace();
      if (lx.AtEnd()) {
        more = false;
        break;
      }
      if (lx.Peek() == '#') {
        try {
          StepEntity e = Instance(lx);
          int64_t id = e.id;
          // A repeated id replaces the earlier entity, but order lists the id each time.
          file.entities[id] = std::move(e);
          file.order.push_back(id);
        } catch (const Failed&) {
          if (!lx.SkipStatement()) {
            more = false;
            break;
          }
        }
        continue;
      }
      // A statement that is not an instance is skipped, unless it is ENDSEC, which ends the
      // section.
      if (lx.Keyword() == "ENDSEC") break;
      if (!lx.SkipStatement()) {
        more = false;
        break;
      }
    }
    if (!more) break;
  }
  // A file with no readable instance is rejected, even when its header tag matched.
  if (file.order.empty()) return Fail(kUnreadable);
  return file;
}

}  // namespace nuvra::cad::step
