#include "cad/iges/iges_parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace nuvra::cad::iges {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Columns a..b (from 1) of a line, cut to what the line has.
std::string_view Cols(std::string_view line, size_t a, size_t b) {
  if (line.size() < a) return {};
  return line.substr(a - 1, std::min(b, line.size()) - (a - 1));
}

bool ParseInt(std::string_view s, int64_t& out) {
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int64_t Field(std::string_view s) {
  int64_t v = 0;
  return ParseInt(s, v) ? v : 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the token read so far, blanks trimmed, is a decimal count (that of
// a Hollerith string when an "H" follows). Kept up as characters arrive, so
// that a long token is never scanned again for each "H" in it.
class CountToken {
 public:
  void Reset() {
    state_ = kBlank;
    n_ = 0;
  }
  void Other() { state_ = kOther; }
  void Add(char c) {
    if (IsBlank(c)) {
      if (state_ == kDigits) state_ = kDigitsBlank;
      return;
    }
    if (c < '0' || c > '9' || state_ == kDigitsBlank || state_ == kOther) {
      state_ = kOther;
      return;
    }
    int d = c - '0';
    if (state_ == kBlank) n_ = 0;
    if (n_ > (std::numeric_limits<int64_t>::max() - d) / 10) {
      state_ = kOther;  // no count this long fits
      return;
    }
    n_ = n_ * 10 + d;
    state_ = kDigits;
  }
  // The count, or -1 when the token is not one.
  int64_t Value() const { return state_ == kDigits || state_ == kDigitsBlank ? n_ : -1; }

 private:
  enum State { kBlank, kDigits, kDigitsBlank, kOther };
  State state_ = kBlank;
  int64_t n_ = 0;
};

// Follows a parameter list line by line to its record delimiter, as the
// tokeniser reads it, so that an entry reads its own lines and no more,
// whatever line count its directory entry claims. A Hollerith count longer
// than `limit` (all the stored text) can never be met and is no count.
class RecordScan {
 public:
  RecordScan(char pdelim, char rdelim, size_t limit) : pdelim_(pdelim), rdelim_(rdelim), limit_(limit) {}

  // Whether the list ends in this line.
  bool Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (skip_ > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, s.size() - i));
        skip_ -= k;
        i += k - 1;
        continue;
      }
      char c = s[i];
      if (rdelim_ != 0 && c == rdelim_) return true;
      if (c == pdelim_) {
        count_.Reset();
        continue;
      }
      if (c == 'H') {
        int64_t n = count_.Value();
        if (n >= 0 && static_cast<uint64_t>(n) <= limit_) {
          skip_ = static_cast<uint64_t>(n);
          count_.Other();
          continue;
        }
      }
      count_.Add(c);
    }
    return false;
  }

 private:
  char pdelim_, rdelim_;
  uint64_t limit_;
  uint64_t skip_ = 0;
  CountToken count_;
};

}  // namespace

double IgesEntity::F(size_t k) const {
  if (k >= params.size()) return 0;
  std::string s(TrimBlanks(params[k]));
  if (s.empty()) return 0;
  for (char& c : s) {
    if (c == 'D') c = 'E';
    if (c == 'd') c = 'e';
  }
  // strtod reads overflow as an infinity, as wanted; the whole token must be
  // a number.
  const char* b = s.c_str();
  char* end = nullptr;
  double v = std::strtod(b, &end);
  if (end == b || *end != '\0') return 0;
  return v;
}

int64_t IgesEntity::I(size_t k) const {
  double v = std::round(F(k));
  if (std::isnan(v)) return 0;
  // Saturate: a count beyond any list is capped by its caller anyway.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::vector<std::string> TokenizeIges(std::string_view text, char pdelim, char rdelim) {
  std::vector<std::string> out;
  std::string cur;
  CountToken count;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == pdelim || (rdelim != 0 && c == rdelim)) {
      out.push_back(std::move(cur));
      cur.clear();
      count.Reset();
      if (c == rdelim && rdelim != 0) return out;
      continue;
    }
    if (c == 'H') {
      int64_t n = count.Value();
      if (n >= 0 && static_cast<uint64_t>(n) <= text.size() - i - 1) {
        cur.assign(1, '\'');
        cur.append(text.substr(i + 1, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
        count.Other();
        continue;
      }
    }
    cur.push_back(c);
    count.Add(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

double IgesUnit(int64_t flag, std::string_view name) {
  switch (flag) {
    case 1: return 25.4;
    case 2: return 1;
    case 3: {
      std::string up(name);
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (up == "M") return 1000;
      if (up == "CM") return 10;
      if (up == "FT") return 304.8;
      if (up == "IN" || up == "INCH") return 25.4;
      return 1;
    }
    case 4: return 304.8;
    case 5: return 1609344;
    case 6: return 1000;
    case 7: return 1000000;
    case 8: return 0.0254;
    case 9: return 0.001;
    case 10: return 10;
    case 11: return 0.0000254;
    default: return 1;
  }
}

void IgesFile::ReadGlobal(std::string_view text) {
  pdelim = (text.size() > 2 && text.starts_with("1H")) ? text[2] : ',';
  auto tokens = TokenizeIges(text, pdelim, 0);
  rdelim = (tokens.size() > 1 && tokens[1].size() == 2 && tokens[1][0] == '\'') ? tokens[1][1] : ';';
  if (tokens.size() < 14) return;
  int64_t flag = Field(tokens[13]);
  std::string_view name = tokens.size() > 14 ? TrimBlanks(tokens[14]) : std::string_view{};
  if (!name.empty() && name.front() == '\'') name.remove_prefix(1);
  unit = IgesUnit(flag, name);
}

IgesEntity* IgesFile::Get(int64_t de) {
  auto it = entities.find(de);
  if (it == entities.end()) return nullptr;
  IgesEntity& e = it->second;
  if (e.parsed) return &e;
  e.parsed = true;
  std::string text;
  const uint64_t n = static_cast<uint64_t>(std::clamp<int64_t>(e.pcount, 1, kMaxParamLines));
  // Walk only the lines that exist, up to the one that ends the list: a
  // huge count over a sparse map ends at the last stored line, and one
  // over a sound file at the entry's own record delimiter.
  const size_t budget = 2 * p_stored + (64 << 10);
  RecordScan scan(pdelim, rdelim, p_stored);
  for (auto line = p_lines.lower_bound(e.pptr); line != p_lines.end(); ++line) {
    // The map is ordered from pptr on, so the unsigned difference is exact.
    if (static_cast<uint64_t>(line->first) - static_cast<uint64_t>(e.pptr) >= n) break;
    if (p_read + line->second.size() > budget) {
      overread = true;
      break;
    }
    p_read += line->second.size();
    text.append(line->second);
    if (scan.Feed(line->second)) break;
  }
  auto tokens = TokenizeIges(text, pdelim, rdelim);
  if (!tokens.empty()) tokens.erase(tokens.begin());
  e.params = std::move(tokens);
  return &e;
}

Result<IgesFile> ParseIges(std::span<const uint8_t> data) {
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  IgesFile f;
  std::vector<std::string_view> dlines;
  std::string global;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 72) continue;
    switch (line[72]) {
      case 'D': dlines.push_back(line); break;
      case 'G': global.append(line.substr(0, 72)); break;
      case 'P': {
        int64_t seq = 0;
        if (ParseInt(Cols(line, 74, 80), seq)) {
          std::string& text = f.p_lines[seq];
          f.p_stored -= text.size();
          text = std::string(line.substr(0, 64));
          f.p_stored += text.size();
        }
        break;
      }
      default: break;
    }
  }
  if (dlines.size() < 2) return std::unexpected(Error("not a readable IGES file"));
  f.ReadGlobal(global);
  for (size_t k = 0; k + 1 < dlines.size(); k += 2) {
    std::string_view a = dlines[k], b = dlines[k + 1];
    IgesEntity e;
    e.de = Field(Cols(a, 74, 80));
    e.typ = Field(Cols(a, 1, 8));
    e.pptr = Field(Cols(a, 9, 16));
    e.matrix = Field(Cols(a, 49, 56));
    std::string status(TrimBlanks(Cols(a, 65, 72)));
    if (status.size() < 8) status.insert(0, 8 - status.size(), '0');
    e.blank = Field(std::string_view(status).substr(0, 2));
    e.subord = Field(std::string_view(status).substr(2, 2));
    e.use = Field(std::string_view(status).substr(4, 2));
    if (b.size() >= 32) e.pcount = Field(Cols(b, 25, 32));
    if (b.size() >= 40) e.form = Field(Cols(b, 33, 40));
    f.order.push_back(e.de);
    f.entities[e.de] = std::move(e);
  }
  return f;
}

}  // namespace nuvra::cad::iges
