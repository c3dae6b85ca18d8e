#include "core/indexing/passages.h"

#include "jsutil/text.h"

namespace nuvra::core {

namespace {

constexpr size_t kPreferCutAfter = 400;  // a sentence end or blank must lie past this byte

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// Runs of tab, line feed, form feed, carriage return and blank become one
// blank; white space at both ends goes.
std::string Collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  size_t b = 0, e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// Where the next passage ends in rest (longer than one passage).
size_t CutPoint(std::string_view rest) {
  std::string_view head = rest.substr(0, kPassageBytes);
  size_t cut = kPassageBytes;
  size_t sentence = head.find_last_of(".!?");
  size_t blank = head.find_last_of(' ');
  if (sentence != std::string_view::npos && sentence > kPreferCutAfter) {
    cut = sentence + 1;
  } else if (blank != std::string_view::npos && blank > kPreferCutAfter) {
    cut = blank;
  }
  // Never split a UTF-8 character: move past its continuation bytes.
  while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

}  // namespace

std::vector<std::string> SplitPassages(std::string_view text) {
  std::vector<std::string> passages;
  const std::string collapsed = Collapse(text);
  std::string_view rest = collapsed;
  while (!rest.empty() && passages.size() < kMaxPassages) {
    if (rest.size() <= kPassageBytes) {
      passages.emplace_back(rest);
      break;
    }
    size_t cut = CutPoint(rest);
    std::string_view piece = jsutil::TrimASCIISpace(rest.substr(0, cut));
    if (!piece.empty()) passages.emplace_back(piece);
    rest = jsutil::TrimASCIISpace(rest.substr(cut));
  }
  return passages;
}

}  // namespace nuvra::core
