#include "office/doc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>
#include <vector>

#include "jsutil/text.h"
#include "office/codepage.h"
#include "office/little_endian.h"
#include "office/ole.h"

namespace nuvra::office {
namespace {

constexpr uint16_t kSprmCFRMarkDel = 0x0800;
constexpr uint16_t kSprmPFTtp = 0x2417;
constexpr uint16_t kSprmPChgTabs = 0xC615;
constexpr uint16_t kSprmTDefTable = 0xD608;
constexpr uint16_t kSprmTDefTable10 = 0xD606;
// Paragraph properties too large for an FKP page live in the Data stream;
// the page's PAPX then holds only this sprm with their offset. Word 97 and
// later writers use either number.
constexpr uint16_t kSprmPHugePapx = 0x6646;
constexpr uint16_t kSprmPHugePapx97 = 0x6645;

// Field nesting deeper than this is kept as written: real documents nest a
// handful of fields, and the bound keeps reduction linear in the text.
constexpr size_t kMaxFieldDepth = 64;
// Piece visits of all deletion and row-end edits together; real documents
// need a few per run, a crafted piece table could ask for billions.
constexpr uint64_t kMaxPieceVisits = uint64_t{1} << 26;

const char* const kOffsetError = "The value of \"offset\" is out of range.";

std::unexpected<Error> OffsetError() { return std::unexpected(Error(kOffsetError)); }

// The 8-bit piece characters that are not their own code point.
constexpr std::array<char16_t, 256> MakeCompressedCharMap() {
  std::array<char16_t, 256> m{};
  for (int i = 0; i < 256; ++i) m[i] = static_cast<char16_t>(i);
  m[0x82] = 0x201A; m[0x83] = 0x0192; m[0x84] = 0x201E; m[0x85] = 0x2026; m[0x86] = 0x2020;
  m[0x87] = 0x2021; m[0x88] = 0x02C6; m[0x89] = 0x2030; m[0x8A] = 0x0160; m[0x8B] = 0x2039;
  m[0x8C] = 0x0152; m[0x8E] = 0x017D; m[0x91] = 0x2018; m[0x92] = 0x2019; m[0x93] = 0x201C;
  m[0x94] = 0x201D; m[0x95] = 0x2022; m[0x96] = 0x2013; m[0x97] = 0x2014; m[0x98] = 0x02DC;
  m[0x99] = 0x2122; m[0x9A] = 0x0161; m[0x9B] = 0x203A; m[0x9C] = 0x0153; m[0x9E] = 0x017E;
  m[0x9F] = 0x0178;
  return m;
}
constexpr std::array<char16_t, 256> kCompressedCharMap = MakeCompressedCharMap();

// Bounds-checked little-endian reads: a value outside its buffer fails the
// extraction.
Result<uint32_t> Read32(std::string_view d, uint64_t off) {
  if (off + 4 > d.size()) return OffsetError();
  return U32(d, off);
}
Result<uint16_t> Read16(std::string_view d, uint64_t off) {
  if (off + 2 > d.size()) return OffsetError();
  return U16(d, off);
}
Result<uint8_t> Read8(std::string_view d, uint64_t off) {
  if (off >= d.size()) return OffsetError();
  return static_cast<uint8_t>(d[off]);
}

#define DOC_TRY(var, expr)             \
  auto var##_r = (expr);               \
  if (!var##_r) return Fail(var##_r.error()); \
  const auto var = *var##_r

std::string_view Clamp(std::string_view d, uint64_t from, uint64_t to) {
  from = std::min<uint64_t>(from, d.size());
  to = std::min<uint64_t>(to, d.size());
  if (to < from) to = from;
  return d.substr(from, to - from);
}

struct DocPiece {
  int64_t start_cp = 0, end_cp = 0;
  int64_t start_file_pos = 0, end_file_pos = 0;
  int64_t size = 0;
  int64_t bpc = 2;
  std::u16string text;
};

using SprmAction = std::function<Status(std::string_view grpprl, uint64_t operand, uint16_t sprm)>;

// Operand length of a sprm at pos (its two bytes included in nothing): by
// the sprm's spra, with the two variable forms whose first byte is not
// their length.
Result<uint64_t> OperandSize(std::string_view grpprl, uint64_t operand, uint16_t sprm) {
  switch (sprm >> 13) {
    case 0: case 1: return 1;
    case 2: case 4: case 5: return 2;
    case 3: return 4;
    case 7: return 3;
    default: break;
  }
  if (sprm == kSprmTDefTable || sprm == kSprmTDefTable10) {
    // A two-byte count of the rest of the operand plus one.
    DOC_TRY(cb, Read16(grpprl, operand));
    return uint64_t{2} + (cb == 0 ? 0 : cb - 1);
  }
  DOC_TRY(cb, Read8(grpprl, operand));
  if (sprm == kSprmPChgTabs && cb == 255) {
    // Too long for its count byte: deleted tabs (with close widths) and
    // added tabs (with descriptors) say how long it is.
    DOC_TRY(deleted, Read8(grpprl, operand + 1));
    const uint64_t add_at = operand + 2 + 4 * uint64_t{deleted};
    DOC_TRY(added, Read8(grpprl, add_at));
    return 1 + (1 + 4 * uint64_t{deleted}) + (1 + 3 * uint64_t{added});
  }
  return 1 + uint64_t{cb};
}

Status ProcessSprms(std::string_view grpprl, uint64_t start, const SprmAction& action) {
  for (uint64_t pos = start; pos + 1 < grpprl.size();) {
    DOC_TRY(sprm, Read16(grpprl, pos));
    if (auto s = action(grpprl, pos + 2, sprm); !s) return s;
    DOC_TRY(size, OperandSize(grpprl, pos + 2, sprm));
    pos += 2 + size;
  }
  return {};
}

class DocReader {
 public:
  DocReader(std::string_view doc, std::string_view table, std::string_view data, const base::Context* ctx,
            DocTextWork* work)
      : doc_(doc), table_(table), data_(data), ctx_(ctx), work_(work) {}

  Status WritePieces();
  Status WriteCharacterProperties();
  Status WriteParagraphProperties();
  Status NormalizeHeaders();
  std::u16string TextRangeByCP(int64_t s, int64_t e) const;

 private:
  // Calls visit(page, rgfc start, rgfc end, run index, crun) for each run of
  // every FKP page that the bin table at (fc, lcb) names. A page listed
  // again is not read again: its runs would set the same characters to the
  // same value.
  using RunVisit = std::function<Status(std::string_view page, uint32_t from, uint32_t to, uint32_t j, uint32_t crun)>;
  Status ForEachRun(uint64_t fc_offset, uint64_t lcb_offset, const RunVisit& visit);
  // Sets the characters at file positions [s, e) to v. Within one pass
  // every edit writes the same value, so a character written once is not
  // written again: a pass rewrites each character at most once, however
  // many runs cover it.
  Status ReplaceRangeByFilePos(int64_t s, int64_t e, char16_t v);
  // Writes v over the text positions [from, to) (counted over all pieces)
  // that this pass has not written yet.
  void WriteOnce(DocPiece& piece, int64_t from, int64_t to, char16_t v);
  size_t FirstPieceEndingAtOrAfter(int64_t pos) const;
  Status CheckContext() const;

  std::string_view doc_, table_, data_;
  const base::Context* ctx_;
  DocTextWork* work_;
  std::vector<DocPiece> pieces_;
  std::vector<int64_t> end_prefix_max_;  // running maximum of the pieces' endFilePos
  uint64_t visits_ = 0;
  // Text positions written by this pass: start to end, disjoint, not touching.
  std::map<int64_t, int64_t> written_;
};

Status DocReader::CheckContext() const {
  if (ctx_ != nullptr && ctx_->Done()) return Fail(ctx_->Err());
  return {};
}

Status DocReader::WritePieces() {
  if (doc_.size() < 422) return OffsetError();
  uint64_t pos = U32(doc_, 418);  // fcClx
  for (;;) {
    DOC_TRY(kind, Read8(table_, pos));
    if (kind == 1) {
      DOC_TRY(cb, Read16(table_, pos + 1));
      pos += 3 + uint64_t{cb};
      continue;
    }
    if (kind != 2) return Fail("Internal error: ccorrupted Word file");
    DOC_TRY(lcb, Read32(table_, pos + 1));
    const int64_t n = (static_cast<int64_t>(lcb) - 4) / 12;
    const uint64_t p = pos + 5;
    uint64_t taken = 0;
    int64_t cp = 0;
    for (int64_t i = 0; i < n; ++i) {
      DOC_TRY(cp0, Read32(table_, p + 4 * i));
      DOC_TRY(cp1, Read32(table_, p + 4 * (i + 1)));
      DOC_TRY(fc, Read32(table_, p + 4 * (n + 1) + 8 * i + 2));
      DocPiece piece;
      int64_t file_pos;
      if (fc & 0x40000000u) {
        file_pos = (fc & ~0x40000000u) >> 1;
        piece.bpc = 1;
      } else {
        file_pos = fc;
        piece.bpc = 2;
      }
      piece.size = (static_cast<int64_t>(cp1) - static_cast<int64_t>(cp0)) * piece.bpc;
      if (file_pos + piece.size < 0) return Fail("Internal error: ccorrupted Word file");
      const int64_t len = static_cast<int64_t>(doc_.size());
      const int64_t end = std::min(file_pos + piece.size, len);
      const int64_t from = std::min(file_pos, end);
      const std::string_view bytes = doc_.substr(from, end - from);
      // Pieces of a real document never overlap, so together they hold at
      // most the whole stream; more would let a small table multiply it.
      taken += bytes.size();
      if (taken > doc_.size()) return Fail("Internal error: ccorrupted Word file");
      if (piece.bpc == 1) {
        piece.text.reserve(bytes.size());
        for (const char ch : bytes) piece.text.push_back(kCompressedCharMap[static_cast<uint8_t>(ch)]);
      } else {
        piece.text.reserve(bytes.size() / 2);
        for (size_t k = 0; k + 1 < bytes.size(); k += 2) piece.text.push_back(static_cast<char16_t>(U16(bytes, k)));
      }
      piece.start_cp = cp;
      piece.end_cp = cp + static_cast<int64_t>(piece.text.size());
      cp = piece.end_cp;
      piece.start_file_pos = file_pos;
      piece.end_file_pos = file_pos + piece.size;
      end_prefix_max_.push_back(end_prefix_max_.empty() ? piece.end_file_pos
                                                        : std::max(end_prefix_max_.back(), piece.end_file_pos));
      pieces_.push_back(std::move(piece));
    }
    return {};
  }
}

size_t DocReader::FirstPieceEndingAtOrAfter(int64_t pos) const {
  // The first piece whose endFilePos reaches pos is the first whose running
  // maximum does; the last piece when none does.
  auto it = std::lower_bound(end_prefix_max_.begin(), end_prefix_max_.end(), pos);
  if (it == end_prefix_max_.end()) return pieces_.size() - 1;
  return static_cast<size_t>(it - end_prefix_max_.begin());
}

Status DocReader::ReplaceRangeByFilePos(int64_t s, int64_t e, char16_t v) {
  if (pieces_.empty()) return {};
  const size_t first = FirstPieceEndingAtOrAfter(s);
  const size_t last = FirstPieceEndingAtOrAfter(e);
  if (last < first) return {};
  visits_ += last - first + 1;
  if (visits_ > kMaxPieceVisits) return Fail("Internal error: ccorrupted Word file");
  for (size_t k = first; k <= last; ++k) {
    DocPiece& piece = pieces_[k];
    const int64_t f0 = piece.start_file_pos;
    const int64_t lo = std::max<int64_t>((std::max(s, f0) - f0) / piece.bpc, 0);
    const int64_t hi = std::min((std::min(f0 + piece.size, e) - f0) / piece.bpc, static_cast<int64_t>(piece.text.size()));
    if (lo < hi) WriteOnce(piece, piece.start_cp + lo, piece.start_cp + hi, v);
  }
  return {};
}

void DocReader::WriteOnce(DocPiece& piece, int64_t from, int64_t to, char16_t v) {
  // The first written range that ends at or after `from`, and the start of
  // the merged range.
  auto it = written_.upper_bound(from);
  if (it != written_.begin() && std::prev(it)->second >= from) --it;
  int64_t merged_from = from, merged_to = to;
  int64_t at = from;
  while (it != written_.end() && it->first <= to) {
    for (int64_t i = at; i < it->first; ++i) piece.text[i - piece.start_cp] = v;
    if (work_ != nullptr) work_->units_rewritten += static_cast<uint64_t>(std::max<int64_t>(it->first - at, 0));
    at = std::max(at, it->second);
    merged_from = std::min(merged_from, it->first);
    merged_to = std::max(merged_to, it->second);
    it = written_.erase(it);
  }
  for (int64_t i = at; i < to; ++i) piece.text[i - piece.start_cp] = v;
  if (work_ != nullptr && at < to) work_->units_rewritten += static_cast<uint64_t>(to - at);
  written_.emplace(merged_from, merged_to);
}

Status DocReader::ForEachRun(uint64_t fc_offset, uint64_t lcb_offset, const RunVisit& visit) {
  const uint64_t fc = U32(doc_, fc_offset);
  const uint64_t lcb = U32(doc_, lcb_offset);
  const int64_t n = (static_cast<int64_t>(lcb) - 4) / 8;
  if (n <= 0) return {};
  const std::string_view plc = Clamp(table_, fc, fc + lcb);
  written_.clear();
  std::unordered_set<uint32_t> read;
  for (int64_t i = 0; i < n; ++i) {
    DOC_TRY(pn, Read32(plc, 4 * (static_cast<uint64_t>(n) + 1 + i)));
    const std::string_view page = Clamp(doc_, 512 * uint64_t{pn}, 512 * (uint64_t{pn} + 1));
    if (page.size() < 512) continue;
    if (!read.insert(pn).second) continue;
    if (auto s = CheckContext(); !s) return s;
    if (work_ != nullptr) ++work_->pages_read;
    const uint32_t crun = static_cast<uint8_t>(page[511]);
    for (uint32_t j = 0; j < crun; ++j) {
      DOC_TRY(from, Read32(page, 4 * j));
      DOC_TRY(to, Read32(page, 4 * j + 4));
      if (auto s = visit(page, from, to, j, crun); !s) return s;
    }
  }
  return {};
}

Status DocReader::WriteCharacterProperties() {
  return ForEachRun(250, 254, [&](std::string_view page, uint32_t from, uint32_t to, uint32_t j, uint32_t crun) -> Status {
    DOC_TRY(b, Read8(page, 4 * crun + 4 + j));
    if (b == 0) return {};
    const uint64_t at = 2 * uint64_t{b};
    DOC_TRY(cb, Read8(page, at));
    const std::string_view grpprl = Clamp(page, at + 1, at + 1 + cb);
    bool deleted = false;
    auto s = ProcessSprms(grpprl, 0, [&](std::string_view g, uint64_t operand, uint16_t sprm) -> Status {
      if (sprm == kSprmCFRMarkDel && operand < g.size() && (static_cast<uint8_t>(g[operand]) & 1)) deleted = true;
      return {};
    });
    if (!s) return s;
    if (deleted) return ReplaceRangeByFilePos(from, to, 0);
    return {};
  });
}

Status DocReader::WriteParagraphProperties() {
  return ForEachRun(258, 262, [&](std::string_view page, uint32_t from, uint32_t to, uint32_t j, uint32_t crun) -> Status {
    DOC_TRY(offset, Read8(page, 4 * crun + 4 + 13 * uint64_t{j}));
    if (offset == 0) return {};
    const uint64_t at = 2 * uint64_t{offset};
    DOC_TRY(cb, Read8(page, at));
    std::string_view papx;
    if (cb != 0) {
      papx = Clamp(page, at + 1, at + 1 + 2 * uint64_t{cb} - 1);
    } else {
      DOC_TRY(cb2, Read8(page, at + 1));
      papx = Clamp(page, at + 2, at + 2 + 2 * uint64_t{cb2});
    }
    if (papx.size() < 2) return {};
    bool row_end = false;
    const SprmAction find_row_end = [&](std::string_view, uint64_t, uint16_t sprm) -> Status {
      if (sprm == kSprmPFTtp) row_end = true;
      return {};
    };
    auto s = ProcessSprms(papx, 2, [&](std::string_view g, uint64_t operand, uint16_t sprm) -> Status {
      if (sprm == kSprmPFTtp) row_end = true;
      if ((sprm == kSprmPHugePapx || sprm == kSprmPHugePapx97) && operand + 4 <= g.size()) {
        // The paragraph's real properties: a 16-bit size and the sprms.
        const uint64_t fc = U32(g, operand);
        DOC_TRY(size, Read16(data_, fc));
        return ProcessSprms(Clamp(data_, fc + 2, fc + 2 + size), 0, find_row_end);
      }
      return {};
    });
    if (!s) return s;
    if (row_end) return ReplaceRangeByFilePos(from, to, 10);
    return {};
  });
}

Status DocReader::NormalizeHeaders() {
  const uint64_t fc = U32(doc_, 242);
  const uint64_t lcb = U32(doc_, 246);
  if (lcb < 8) return {};
  if (Clamp(table_, fc, fc + lcb).size() < 4 * (lcb / 4)) return OffsetError();
  return {};
}

std::u16string DocReader::TextRangeByCP(int64_t s, int64_t e) const {
  std::u16string out;
  for (const DocPiece& piece : pieces_) {
    const int64_t lo = std::max(s, piece.start_cp), hi = std::min(e, piece.end_cp);
    if (lo < hi) out.append(piece.text, lo - piece.start_cp, hi - lo);
  }
  return out;
}

// Decodes the body, maps Word's control characters, reduces fields to their
// results (innermost first) and drops what remains of marks and anchors.
std::u32string CleanDocText(std::u16string_view units) {
  std::u32string in;
  in.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    switch (c) {
      case 0x02: case 0x05: case 0x08: c = 0; break;
      case 0x07: c = 0x09; break;
      case 0x0A: case 0x0B: case 0x0C: case 0x0D: c = 0x0A; break;
      case 0x1F: continue;
      default: break;
    }
    in.push_back(c);
  }

  // A field (begin 0x13, instruction, optional separator 0x14, result, end
  // 0x15) becomes its result once every field inside it has; a field whose
  // span holds a second separator, or a mark that did not resolve, stays as
  // written, and so do the fields around it.
  struct Open {
    size_t at;        // index of the begin mark in out
    size_t sep = 0;   // index of the separator, when seps == 1
    int seps = 0;
    bool stuck = false;
  };
  std::u32string out;
  out.reserve(in.size());
  std::vector<Open> open;
  for (const char32_t c : in) {
    if (c == 0x13) {
      open.push_back({out.size()});
      if (open.size() > kMaxFieldDepth) open.back().stuck = true;
      out.push_back(c);
    } else if (c == 0x14) {
      if (!open.empty() && ++open.back().seps == 1) open.back().sep = out.size();
      if (!open.empty() && open.back().seps > 1) open.back().stuck = true;
      out.push_back(c);
    } else if (c == 0x15) {
      if (!open.empty() && !open.back().stuck) {
        const Open f = open.back();
        open.pop_back();
        if (f.seps == 1) out.erase(f.at, f.sep + 1 - f.at);
        else out.resize(f.at);
      } else {
        if (!open.empty()) open.back().stuck = true;
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
  }
  std::erase_if(out, [](char32_t c) { return c <= 0x07; });
  return out;
}

std::string FilterUnicode(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    switch (c) {
      case 0x2002: case 0x2003: c = 0x20; break;
      case 0x2012: case 0x2013: case 0x2014: c = 0x2D; break;
      case 0x2018: case 0x2019: c = 0x27; break;
      case 0x201C: case 0x201D: c = 0x22; break;
      default: break;
    }
    jsutil::AppendUTF8(out, c);
  }
  return out;
}

Result<std::string> BodyText(std::string_view data, const base::Context* ctx, DocTextWork* work) {
  auto streams = ReadOLEStreams(data, {"WordDocument", "1Table", "0Table", "Data"});
  if (!streams) return Fail(streams.error());
  auto word = streams->find("WordDocument");
  if (word == streams->end()) return Fail("Unable to find stream WordDocument");
  const std::string_view doc = word->second;
  DOC_TRY(magic, Read16(doc, 0));
  if (magic != 0xA5EC) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", magic);
    return Fail(std::string("This does not seem to be a Word document: Invalid magic number: ") + hex);
  }
  DOC_TRY(flags, Read16(doc, 10));
  // An encrypted or obfuscated body reads as noise: say so instead.
  if (flags & 0x0100) return Fail("Document is encrypted");
  const std::string table_name = (flags & 0x0200) ? "1Table" : "0Table";
  auto table = streams->find(table_name);
  if (table == streams->end()) return Fail("Unable to find stream " + table_name);
  auto data_stream = streams->find("Data");
  DOC_TRY(ccp_text, Read32(doc, 76));
  DOC_TRY(ccp_ftn, Read32(doc, 80));
  DOC_TRY(ccp_hdd, Read32(doc, 84));
  (void)ccp_ftn;
  (void)ccp_hdd;

  DocReader reader(doc, table->second, data_stream == streams->end() ? std::string_view() : data_stream->second, ctx,
                   work);
  if (auto s = reader.WritePieces(); !s) return Fail(s.error());
  if (auto s = reader.WriteCharacterProperties(); !s) return Fail(s.error());
  if (auto s = reader.WriteParagraphProperties(); !s) return Fail(s.error());
  if (auto s = reader.NormalizeHeaders(); !s) return Fail(s.error());
  if (ctx != nullptr && ctx->Done()) return Fail(ctx->Err());
  return FilterUnicode(CleanDocText(reader.TextRangeByCP(0, ccp_text)));
}

}  // namespace

Result<std::string> DocBodyText(std::string_view data) { return BodyText(data, nullptr, nullptr); }

Result<std::string> DocBodyText(std::string_view data, const base::Context& ctx, DocTextWork* work) {
  return BodyText(data, &ctx, work);
}

}  // namespace nuvra::office
