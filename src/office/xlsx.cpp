#include "office/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/context.h"
#include "jsutil/number.h"
#include "jsutil/text.h"
#include "office/text_util.h"
#include "office/xls.h"
#include "office/xml_record.h"
#include "office/xml_tokenizer.h"
#include "office/zip_archive.h"

namespace nuvra::office {
namespace {

constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Work allowed for filling merged ranges, in positions looked at; real
// sheets need a few per merged cell, a crafted one could ask for billions.
constexpr uint64_t kMaxMergeWork = uint64_t{1} << 26;

bool IsBuiltinDateFormat(int64_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A strictly decimal integer (optional sign, digits), or nullopt.
std::optional<int64_t> StrictInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  return ParseDecimalInt64(text);
}

std::optional<double> ParseNumber(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string_view Attr(const XMLToken& tok, std::string_view local, bool* found = nullptr) {
  std::string_view value;
  bool any = false;
  for (const auto& a : tok.attrs) {
    if (a.name.local == local && !IsNamespaceDeclaration(a)) {
      value = a.value;
      any = true;
    }
  }
  if (found) *found = any;
  return value;
}

// Slash-separated path cleaning: "." and empty segments go, ".." removes
// the segment before it (and stays at the front of a relative path).
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

struct SheetEntry {
  std::string name, state, rid;
};

struct SharedString {
  std::string_view text;  // in the book's texts
  bool rich = false;
};

std::unexpected<Error> TooManyCells() {
  return Fail(fmt::format("Workbook has more than {} cells", kMaxXlsxCells));
}

std::unexpected<Error> TooMuchText() {
  return Fail(fmt::format("Workbook text is larger than {} MiB", kMaxXlsxTextBytes >> 20));
}

// What one read of a workbook has taken: its stored texts, shared by every
// cell that shows them, and the cell elements read so far.
struct BookStore {
  TextArena texts;
  uint64_t cells = 0;

  Result<std::string_view> Keep(std::string_view text) {
    if (text.size() > kMaxXlsxTextBytes - texts.bytes()) return TooMuchText();
    return texts.Keep(text);
  }
};

Result<std::vector<SharedString>> ReadSharedStrings(ZipArchive& zip, BookStore& store, const base::Context* ctx) {
  std::vector<SharedString> table;
  uint32_t until_check = 0;
  auto xml = zip.Read("xl/sharedStrings.xml");
  if (!xml) return table;
  XMLTokenizer t(*xml);
  XMLToken tok;
  bool in_item = false, collecting = false;
  int phonetic = 0;
  std::string text;
  bool rich = false;
  for (;;) {
    auto next = t.Next(tok);
    if (!next || !*next) break;
    if (tok.kind == XMLTokenKind::kStartElement) {
      if (++until_check == 4096) {
        until_check = 0;
        if (ctx && ctx->Done()) return Fail(ctx->Err());
      }
      const std::string_view l = tok.name.local;
      if (l == "si") {
        text.clear();
        rich = false;
        in_item = true;
      } else if (l == "rPh") {
        ++phonetic;
      } else if (l == "r" && in_item) {
        rich = true;
      } else if (l == "t") {
        collecting = in_item && phonetic == 0;
      }
    } else if (tok.kind == XMLTokenKind::kEndElement) {
      const std::string_view l = tok.name.local;
      if (l == "si") {
        if (table.size() >= kMaxXlsxCells) return TooManyCells();
        auto kept = store.Keep(text);
        if (!kept) return Fail(kept.error());
        table.push_back({*kept, rich});
        text.clear();
        rich = false;
        in_item = false;
      } else if (l == "rPh") {
        --phonetic;
      } else if (l == "t") {
        collecting = false;
      }
    } else if (tok.kind == XMLTokenKind::kCharData && collecting) {
      // An item longer than the whole budget could never be kept.
      if (tok.text.size() > kMaxXlsxTextBytes - text.size()) return TooMuchText();
      text += tok.text;
    }
  }
  return table;
}

// Which cell styles (cellXfs indexes) format dates; empty when the styles
// part is missing or does not decode.
std::vector<bool> ReadDateStyles(ZipArchive& zip) {
  auto xml = zip.Read("xl/styles.xml");
  if (!xml) return {};
  XMLTokenizer t(*xml);
  XMLToken tok;
  std::unordered_map<int64_t, std::string> codes;
  std::vector<int64_t> xf_ids;
  std::string parent;  // the root's child we are in
  for (;;) {
    auto next = t.Next(tok);
    if (!next) return {};
    if (!*next) break;
    if (tok.kind != XMLTokenKind::kStartElement) continue;
    if (t.depth() == 2) parent = std::string(tok.name.local);
    if (t.depth() != 3) continue;
    if (parent == "numFmts" && tok.name.local == "numFmt") {
      const auto id = StrictInt(TrimUnicodeSpace(Attr(tok, "numFmtId")));
      const std::string_view raw = TrimUnicodeSpace(Attr(tok, "numFmtId"));
      if (!raw.empty() && !id) return {};
      codes[id.value_or(0)] = std::string(Attr(tok, "formatCode"));
    } else if (parent == "cellXfs" && tok.name.local == "xf") {
      const std::string_view raw = TrimUnicodeSpace(Attr(tok, "numFmtId"));
      const auto id = StrictInt(raw);
      if (!raw.empty() && !id) return {};
      xf_ids.push_back(id.value_or(0));
    }
  }
  std::vector<bool> dates;
  dates.reserve(xf_ids.size());
  for (const int64_t id : xf_ids) {
    auto code = codes.find(id);
    dates.push_back(code != codes.end() ? IsDateFormatString(code->second) : IsBuiltinDateFormat(id));
  }
  return dates;
}

// Relationship id to part name; what decodes before a malformed spot stays.
std::unordered_map<std::string, std::string> ReadWorkbookRels(ZipArchive& zip) {
  std::unordered_map<std::string, std::string> out;
  auto xml = zip.Read("xl/_rels/workbook.xml.rels");
  if (!xml) return out;
  XMLTokenizer t(*xml);
  XMLToken tok;
  for (;;) {
    auto next = t.Next(tok);
    if (!next || !*next) break;
    if (tok.kind != XMLTokenKind::kStartElement || t.depth() != 2 || tok.name.local != "Relationship") continue;
    const std::string_view target = Attr(tok, "Target");
    std::string part = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : CleanPath("xl/" + std::string(target));
    out[std::string(Attr(tok, "Id"))] = std::move(part);
  }
  return out;
}

struct RawCell {
  std::string r, t, s, f, v;
  bool has_f = false, has_v = false, has_is = false;
  std::string is_text;
};

// Decodes the c element whose start tag came last, through its end tag.
Status ReadRawCell(XMLTokenizer& t, const XMLToken& start, RawCell& cell) {
  cell.r = Attr(start, "r");
  cell.t = Attr(start, "t");
  cell.s = Attr(start, "s");
  const size_t base = t.depth();
  std::string_view names[4];  // element names at depths base+1 .. base+3
  std::string is_own, is_runs;
  XMLToken tok;
  for (;;) {
    auto next = t.Next(tok);
    if (!next) return Fail(next.error());
    if (!*next) return Fail("XML syntax error: unexpected end of cell");
    const size_t depth = t.depth();
    if (tok.kind == XMLTokenKind::kEndElement) {
      if (depth < base) {
        cell.is_text = is_own + is_runs;
        return {};
      }
      continue;
    }
    if (tok.kind == XMLTokenKind::kStartElement) {
      const size_t rel = depth - base;
      // Token names are views valid until the next token: keep the few
      // that matter as literals.
      if (rel == 1) {
        if (tok.name.local == "f") cell.has_f = true, cell.f.clear(), names[1] = "f";
        else if (tok.name.local == "v") cell.has_v = true, cell.v.clear(), names[1] = "v";
        else if (tok.name.local == "is") cell.has_is = true, names[1] = "is";
        else names[1] = "";
      } else if (rel == 2) {
        names[2] = tok.name.local == "t" ? "t" : tok.name.local == "r" ? "r" : "";
      } else if (rel == 3) {
        names[3] = tok.name.local == "t" ? "t" : "";
      }
      continue;
    }
    if (tok.kind != XMLTokenKind::kCharData) continue;
    const size_t rel = depth - base;
    if (rel == 1 && names[1] == "f") cell.f += tok.text;
    else if (rel == 1 && names[1] == "v") cell.v += tok.text;
    else if (rel == 2 && names[1] == "is" && names[2] == "t") is_own += tok.text;
    else if (rel == 3 && names[1] == "is" && names[2] == "r" && names[3] == "t") is_runs += tok.text;
  }
}

// A cell's value before its own text is stored: `own` is a text of the raw
// cell that Keep stores when the cell is kept.
struct Decided {
  CellValue value;
  std::string_view own;
  bool has_own = false;
};

// The cell's value, nullopt when the cell holds none.
std::optional<Decided> Decide(const RawCell& raw, const std::vector<SharedString>& strings,
                              const std::vector<bool>& date_styles) {
  Decided d;
  CellValue& value = d.value;
  if (raw.t == "b") {
    value.kind = CellKind::kBool;
    value.num = raw.v == "1" ? 1 : 0;
  } else if (raw.t == "e") {
    value.kind = CellKind::kError;
    d.own = raw.v;
    d.has_own = true;
  } else if (raw.t == "s") {
    const auto index = StrictInt(TrimUnicodeSpace(raw.v));
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= strings.size()) return std::nullopt;
    const SharedString& s = strings[*index];
    value.kind = s.rich ? CellKind::kRichText : CellKind::kString;
    value.str = s.text;
  } else if (raw.t == "str") {
    value.kind = CellKind::kString;
    d.own = raw.v;
    d.has_own = true;
  } else if (raw.t == "inlineStr") {
    if (!raw.has_is) return std::nullopt;
    value.kind = CellKind::kString;
    d.own = raw.is_text;
    d.has_own = true;
  } else if (raw.has_v) {
    const auto number = ParseNumber(TrimUnicodeSpace(raw.v));
    if (!number) return std::nullopt;
    const int64_t style = ParseDecimalInt64(raw.s);
    const bool date = style >= 0 && static_cast<uint64_t>(style) < date_styles.size() && date_styles[style];
    value.kind = date ? CellKind::kDate : CellKind::kNumber;
    value.num = *number;
  } else if (!raw.has_f) {
    return std::nullopt;
  }
  if (raw.has_f) {
    // The cached value stays inline; without a v child there is none.
    if (raw.has_v) {
      value.result_kind = value.kind;
    } else {
      value = CellValue{};
      value.result_kind = CellKind::kFormula;
      d.has_own = false;
    }
    value.kind = CellKind::kFormula;
  }
  return d;
}

// Stores the cell's own text; fails only when it would pass the budget.
Status KeepText(Decided& d, BookStore& store) {
  if (!d.has_own) return {};
  auto kept = store.Keep(d.own);
  if (!kept) return Fail(kept.error());
  d.value.str = *kept;
  return {};
}

struct Range {
  int64_t r1, c1, r2, c2;
};

const XlsxCell* FirstOfColumn(const std::vector<XlsxCell>& cells, int64_t col) {
  for (const auto& cell : cells) {
    if (cell.col == col) return &cell;
  }
  return nullptr;
}

struct Position {
  int64_t row, col;
  bool operator<(const Position& o) const { return row != o.row ? row < o.row : col < o.col; }
  bool operator==(const Position& o) const = default;
};

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNoUnits = std::numeric_limits<uint64_t>::max();

// What one read of a worksheet keeps: the cells inside a window of rows and
// columns (the preview's), or the rows whose lines give the caller's text
// (a text with a limit). Everything else is read for the row and column
// counts only.
struct SheetPolicy {
  int64_t max_row = kNoLimit;
  int64_t max_col = kNoLimit;
  uint64_t text_units = kNoUnits;  // UTF-16 code units of lines wanted
  bool date1904 = false;           // for the lines' texts
  const base::Context* ctx = nullptr;

  bool windowed() const { return max_row != kNoLimit || max_col != kNoLimit; }
  bool text_limited() const { return text_units != kNoUnits; }
};

std::optional<Error> Ended(const base::Context* ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  return std::nullopt;
}

}  // namespace

int64_t RowIndex(std::string_view ref) {
  const size_t digit = ref.find_first_of("0123456789");
  if (digit == std::string_view::npos) return 0;
  return ParseDecimalInt64(ref.substr(digit));
}

int64_t ColumnIndex(std::string_view ref) {
  int64_t n = 0;
  for (const char ch : ref) {
    if (ch < 'A' || ch > 'Z') break;
    n = n * 26 + (ch - 'A' + 1);
    if (n > kMaxXlsxColumn) return kMaxXlsxColumn + 1;
  }
  return n;
}

std::optional<jsutil::Time> ExcelSerialToTime(bool date1904, double serial) {
  double v = serial;
  if (date1904) v += 1462;
  v -= 25569;
  v *= 24;
  v *= 3600;
  v *= 1000;
  const double ms = std::round(v);
  // The script language's dates reach 8.64e15 ms either side of 1970.
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return std::nullopt;
  return jsutil::Time(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

namespace {

// TextForExtraction without copying a cell's own text: a view of the book's
// texts for strings, of `scratch` for what is made here.
std::string_view ExtractionText(const CellValue& value, bool date1904, std::string& scratch) {
  CellKind kind = value.kind;
  if (kind == CellKind::kFormula) {
    if (value.result_kind == CellKind::kFormula) return {};
    if (value.result_kind == CellKind::kError) return "[object Object]";
    kind = value.result_kind;
  }
  switch (kind) {
    case CellKind::kString:
    case CellKind::kRichText:
      return value.str;
    case CellKind::kNumber:
      return scratch = jsutil::NumberString(value.num);
    case CellKind::kBool:
      return value.num == 1 ? "true" : "false";
    case CellKind::kDate: {
      auto t = ExcelSerialToTime(date1904, value.num);
      return t ? (scratch = jsutil::ISO(*t)) : std::string_view();
    }
    case CellKind::kError:
    case CellKind::kFormula:
      return {};
  }
  return {};
}

// One row's line: a slot per column from 1 to the last cell's, joined by
// tabs, the last cell of a column filling its slot, trimmed. Fails when the
// line would pass `room` bytes.
Status BuildLine(const std::vector<XlsxCell>& cells, bool date1904, size_t room, std::string& line,
                 std::string& scratch) {
  // Only a line that starts or ends in a byte that may belong to white
  // space (ASCII space and controls, or any byte of a non-ASCII character)
  // needs trimming.
  auto may_be_space = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x09 && b <= 0x0D) || b == ' ' || b >= 0x80;
  };
  line.clear();
  int64_t tabs = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size() && cells[i + 1].col == cells[i].col) continue;
    const std::string_view text = ExtractionText(cells[i].value, date1904, scratch);
    const auto gap = static_cast<size_t>(cells[i].col - 1 - tabs);
    // Shared texts cost nothing in the model but their full length here,
    // once per cell that names them.
    if (line.size() + gap + text.size() > room) return TooMuchText();
    line.append(gap, '\t');
    tabs = cells[i].col - 1;
    line += text;
  }
  if (!line.empty() && (may_be_space(line.front()) || may_be_space(line.back()))) line = jsutil::TrimJS(line);
  return {};
}

// Rows as they are read. Rows nearly always come in ascending order: they
// are then found by the last one or a search, and indexed by number only
// once one comes out of order.
class RowCollector {
 public:
  struct Row {
    int64_t number;
    int64_t max_col = 0;    // greatest column of any cell element
    bool valued = false;    // holds a value cell, kept or not
    bool dirty = false;     // cells came since `units` was counted
    uint64_t units = 0;     // what its line adds to the text, in UTF-16 code units
    std::vector<XlsxCell> cells;  // the kept value cells
  };

  Row& At(int64_t number) {
    if (last_ < rows_.size() && rows_[last_].number == number) return rows_[last_];
    if (ascending_) {
      if (rows_.empty() || number > rows_.back().number) {
        Append(number);
        return rows_[last_];
      }
      auto it = std::lower_bound(rows_.begin(), rows_.end(), number,
                                 [](const Row& r, int64_t n) { return r.number < n; });
      if (it != rows_.end() && it->number == number) {
        last_ = static_cast<size_t>(it - rows_.begin());
        return *it;
      }
      ascending_ = false;
      Reindex();
    }
    auto [it, inserted] = index_.try_emplace(number, rows_.size());
    if (inserted) Append(number);
    last_ = it->second;
    return rows_[last_];
  }

  Row* Find(int64_t number) {
    if (ascending_) {
      auto it = std::lower_bound(rows_.begin(), rows_.end(), number,
                                 [](const Row& r, int64_t n) { return r.number < n; });
      return it != rows_.end() && it->number == number ? &*it : nullptr;
    }
    auto it = index_.find(number);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }

  // Drops the rows numbered above `cutoff`.
  void KeepUpTo(int64_t cutoff) {
    std::erase_if(rows_, [cutoff](const Row& r) { return r.number > cutoff; });
    last_ = 0;
    if (!ascending_) Reindex();
  }

  bool ascending() const { return ascending_; }
  std::vector<Row>& rows() { return rows_; }

 private:
  void Append(int64_t number) {
    // Rows of one sheet are usually alike: room for as many cells as the
    // previous row saves regrowing every row's list.
    const size_t hint = rows_.empty() ? 0 : rows_.back().cells.size();
    rows_.push_back(Row{number, 0, false, false, 0, {}});
    rows_.back().cells.reserve(hint);
    last_ = rows_.size() - 1;
  }
  void Reindex() {
    index_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].number, i);
  }

  std::vector<Row> rows_;
  std::unordered_map<int64_t, size_t> index_;
  bool ascending_ = true;
  size_t last_ = 0;
};

// Walks a worksheet's cell, row and mergeCell elements in order. on_cell
// gets each cell element inside A..XFD with its row and column; an error
// from it or from on_merge ends the walk with that error, as does an ended
// context. Tokenizer errors end the walk quietly: what came before stands.
template <class OnRow, class OnCell, class OnMerge>
Status WalkSheet(std::string_view xml, const base::Context* ctx, OnRow on_row, OnCell on_cell, OnMerge on_merge) {
  XMLTokenizer t(xml);
  XMLToken tok;
  int64_t r = 0, c = 0;
  RawCell raw;
  uint32_t until_check = 0;
  for (;;) {
    auto next = t.Next(tok);
    if (!next || !*next) break;
    if (tok.kind != XMLTokenKind::kStartElement) continue;
    if (++until_check == 4096) {
      until_check = 0;
      if (auto err = Ended(ctx)) return Fail(*err);
    }
    const std::string_view l = tok.name.local;
    if (l == "c") {
      raw.r.clear();
      raw.t.clear();
      raw.s.clear();
      raw.f.clear();
      raw.v.clear();
      raw.is_text.clear();
      raw.has_f = raw.has_v = raw.has_is = false;
      if (!ReadRawCell(t, tok, raw)) break;
      int64_t row;
      if (!raw.r.empty()) {
        c = ColumnIndex(raw.r);
        row = RowIndex(raw.r);
        if (row < 1) row = r;
      } else {
        row = r;
        c = c + 1;
      }
      // A column outside A..XFD would make the row's text a list of
      // billions of slots.
      if (c < 1 || c > kMaxXlsxColumn) continue;
      if (auto st = on_cell(row, c, raw); !st) return st;
    } else if (l == "row") {
      bool has_r = false;
      const std::string_view attr = Attr(tok, "r", &has_r);
      r = r + 1;
      if (has_r) r = ParseDecimalInt64(attr);
      on_row(r);
      c = 0;
    } else if (l == "mergeCell") {
      for (const auto& a : tok.attrs) {
        if (a.name.local != "ref") continue;
        const size_t colon = a.value.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view from = a.value.substr(0, colon), to = a.value.substr(colon + 1);
        if (auto st = on_merge(Range{RowIndex(from), ColumnIndex(from), RowIndex(to), ColumnIndex(to)}); !st) {
          return st;
        }
      }
    }
  }
  return {};
}

Result<XlsxSheet> ParseWorksheet(std::string_view xml, const std::vector<SharedString>& strings,
                                 const std::vector<bool>& date_styles, BookStore& store, const SheetPolicy& policy) {
  XlsxSheet sheet;
  RowCollector rows;
  // The cell elements that gave no value: the positions a merged range may
  // fill. One that gave a value has its cell in its row's list already.
  std::vector<Position> present;
  std::vector<Range> merges;

  // A limited text keeps the rows up to `cutoff`, whose lines give what is
  // wanted; later rows are passed over as they come.
  int64_t cutoff = kNoLimit;
  uint64_t covered = 0;          // units of the kept rows' lines, as last counted
  int64_t open_row = 0;          // the row the last kept cell went to
  bool any_open = false;
  size_t finished_since = 0, kept_at_check = 0;
  std::string line, scratch;
  // A cell written again for a column of a kept row may shorten its line,
  // so rows counted as enough may not be: such a sheet is read again whole.
  bool shrinkable = false;
  const uint64_t cells_before = store.cells;
  auto count = [&](RowCollector::Row& row) -> Status {
    if (!row.dirty) return {};
    row.dirty = false;
    // The line is made of cells in column order. Sorting them here, stably,
    // keeps each column's cells in document order, as the sort at the end
    // would.
    auto by_column = [](const XlsxCell& a, const XlsxCell& b) { return a.col < b.col; };
    if (!std::is_sorted(row.cells.begin(), row.cells.end(), by_column)) {
      std::stable_sort(row.cells.begin(), row.cells.end(), by_column);
    }
    if (auto st = BuildLine(row.cells, policy.date1904, kMaxXlsxTextBytes, line, scratch); !st) return st;
    const uint64_t units = line.empty() ? 0 : UnitsAtLeast(line) + 1;
    covered = covered - row.units + units;
    row.units = units;
    return {};
  };
  // Finds the fewest rows, in row order, whose lines give what is wanted,
  // and drops the rest.
  auto settle = [&]() {
    std::vector<std::pair<int64_t, uint64_t>> order;
    order.reserve(rows.rows().size());
    for (const auto& row : rows.rows()) order.emplace_back(row.number, row.units);
    if (!rows.ascending()) std::sort(order.begin(), order.end());
    uint64_t sum = 0;
    for (const auto& [number, units] : order) {
      sum += units;
      if (sum >= policy.text_units) {
        cutoff = number;
        break;
      }
    }
    if (cutoff != kNoLimit) {
      rows.KeepUpTo(cutoff);
      covered = sum;
    }
    kept_at_check = rows.rows().size();
    finished_since = 0;
  };

  auto on_row = [&](int64_t r) { sheet.row_count = std::max(sheet.row_count, r); };
  auto on_cell = [&](int64_t row, int64_t c, const RawCell& raw) -> Status {
    if (++store.cells > kMaxXlsxCells) return TooManyCells();
    sheet.row_count = std::max(sheet.row_count, row);
    if (row > cutoff) return {};
    if (policy.text_limited() && any_open && row != open_row) {
      // A row is counted when the cells move on from it.
      if (RowCollector::Row* done = rows.Find(open_row)) {
        if (auto st = count(*done); !st) return st;
      }
      any_open = false;
      if (covered >= policy.text_units && (cutoff == kNoLimit || ++finished_since >= kept_at_check)) {
        settle();
        if (row > cutoff) return {};
      }
    }
    RowCollector::Row& state = rows.At(row);
    state.max_col = std::max(state.max_col, c);
    auto decided = Decide(raw, strings, date_styles);
    if (!decided) {
      present.push_back({row, c});
      return {};
    }
    state.valued = true;
    if (row > policy.max_row || c > policy.max_col) return {};
    if (auto st = KeepText(*decided, store); !st) return st;
    if (policy.text_limited() && !state.cells.empty() && c <= state.cells.back().col && !shrinkable) {
      shrinkable = FirstOfColumn(state.cells, c) != nullptr;
    }
    state.cells.push_back({c, decided->value});
    if (policy.text_limited()) {
      state.dirty = true;
      open_row = row;
      any_open = true;
    }
    return {};
  };
  auto on_merge = [&](const Range& m) -> Status {
    // A range costs less than a cell; counting it as one bounds the list.
    if (++store.cells > kMaxXlsxCells) return TooManyCells();
    merges.push_back(m);
    return {};
  };
  if (auto st = WalkSheet(xml, policy.ctx, on_row, on_cell, on_merge); !st) return Fail(st.error());
  if (shrinkable && cutoff != kNoLimit) {
    store.cells = cells_before;
    SheetPolicy whole = policy;
    whole.text_units = kNoUnits;
    return ParseWorksheet(xml, strings, date_styles, store, whole);
  }

  if (!merges.empty()) {
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
  }
  auto in_window = [&](int64_t row, int64_t col) { return row <= policy.max_row && col <= policy.max_col; };
  // The greatest column of the rows holding values, before merged ranges
  // fill any: a range whose origin lies outside the window only matters
  // when it fills a row wider than that.
  int64_t valued_width = 0;
  if (policy.windowed()) {
    for (const auto& row : rows.rows()) {
      if (row.valued) valued_width = std::max(valued_width, row.max_col);
    }
  }
  std::vector<const Range*> unknown;  // ranges whose origin was not kept
  uint64_t work = 0;
  // Fills the present positions of a range with its origin's value; outside
  // the window a filled row only comes to hold a value.
  auto fill = [&](const Range& m, const CellValue* value) {
    for (auto p = std::lower_bound(present.begin(), present.end(), Position{m.r1, m.c1});
         p != present.end() && p->row <= m.r2 && work <= kMaxMergeWork; ++p) {
      ++work;
      if (p->col < m.c1) {
        p = std::lower_bound(p, present.end(), Position{p->row, m.c1}) - 1;
        continue;
      }
      if (p->col > m.c2) {
        p = std::lower_bound(p, present.end(), Position{p->row + 1, std::numeric_limits<int64_t>::min()}) - 1;
        continue;
      }
      if (p->row == m.r1 && p->col == m.c1) continue;
      RowCollector::Row* row = rows.Find(p->row);
      if (!row) continue;  // past what a limited text keeps
      if (!value) {
        // Whether the unknown origin matters at all.
        if (!row->valued && row->max_col > valued_width) return true;
        continue;
      }
      row->valued = true;
      if (!in_window(p->row, p->col)) continue;
      // Each position takes at most one copy (the check below finds it
      // afterwards), and a copy shares the value's texts.
      work += row->cells.size();
      if (!FirstOfColumn(row->cells, p->col)) row->cells.push_back({p->col, *value});
    }
    return false;
  };
  for (const Range& m : merges) {
    if (work > kMaxMergeWork) break;
    if (!in_window(m.r1, m.c1)) {
      if (fill(m, nullptr)) unknown.push_back(&m);
      continue;
    }
    RowCollector::Row* top = rows.Find(m.r1);
    if (!top) continue;
    const XlsxCell* origin = FirstOfColumn(top->cells, m.c1);
    if (!origin) continue;
    const CellValue value = origin->value;
    fill(m, &value);
  }
  if (!unknown.empty()) {
    // Rare: whether those origins hold values takes a second walk.
    std::vector<Position> wanted;
    for (const Range* m : unknown) wanted.push_back({m->r1, m->c1});
    std::sort(wanted.begin(), wanted.end());
    std::vector<bool> valued(wanted.size(), false);
    auto none = [](int64_t) {};
    auto probe = [&](int64_t row, int64_t c, const RawCell& raw) -> Status {
      auto it = std::lower_bound(wanted.begin(), wanted.end(), Position{row, c});
      if (it != wanted.end() && *it == Position{row, c} && Decide(raw, strings, date_styles)) {
        valued[static_cast<size_t>(it - wanted.begin())] = true;
      }
      return {};
    };
    auto skip = [](const Range&) -> Status { return {}; };
    if (auto st = WalkSheet(xml, policy.ctx, none, probe, skip); !st) return Fail(st.error());
    const CellValue placeholder;
    for (const Range* m : unknown) {
      const size_t at = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), Position{m->r1, m->c1}) -
                                            wanted.begin());
      if (valued[at]) fill(*m, &placeholder);
    }
  }

  for (auto& state : rows.rows()) {
    if (!state.valued) continue;
    sheet.has_values = true;
    sheet.col_count = std::max(sheet.col_count, state.max_col);
    if (state.cells.empty()) continue;
    auto by_column = [](const XlsxCell& a, const XlsxCell& b) { return a.col < b.col; };
    // Rows are nearly always written in column order; a stable sort would
    // still take a buffer for every row.
    if (!std::is_sorted(state.cells.begin(), state.cells.end(), by_column)) {
      std::stable_sort(state.cells.begin(), state.cells.end(), by_column);
    }
    sheet.rows.emplace_hint(sheet.rows.end(), state.number, std::move(state.cells));
  }
  return sheet;
}

// The parts of a package that every sheet is read with.
struct Package {
  ZipArchive zip;
  std::vector<SheetEntry> entries;
  std::unordered_map<std::string, std::string> rels;
  std::vector<SharedString> strings;
  std::vector<bool> date_styles;
  bool date1904 = false;
  std::shared_ptr<BookStore> store = std::make_shared<BookStore>();

  // The part of the k-th sheet entry (0-based).
  std::string PartOf(size_t k) const {
    auto rel = rels.find(entries[k].rid);
    return rel != rels.end() ? rel->second : "xl/worksheets/sheet" + std::to_string(k + 1) + ".xml";
  }
  bool Hidden(size_t k) const { return !entries[k].state.empty() && entries[k].state != "visible"; }
};

Result<Package> OpenPackage(std::string_view data, const base::Context* ctx = nullptr) {
  auto zip = OpenZip(data);
  if (!zip) return Fail(zip.error());
  auto workbook = zip->Read("xl/workbook.xml");
  if (!workbook) return Fail("Corrupted zip or bug: expected xl/workbook.xml");
  Package pkg{std::move(*zip), {}, {}, {}, {}, false};
  {
    XMLTokenizer t(*workbook);
    XMLToken tok;
    bool in_sheets = false;
    for (;;) {
      auto next = t.Next(tok);
      if (!next) return Fail(next.error());
      if (!*next) break;
      if (tok.kind == XMLTokenKind::kEndElement && t.depth() == 1) in_sheets = false;
      if (tok.kind != XMLTokenKind::kStartElement) continue;
      if (t.depth() == 2) {
        in_sheets = tok.name.local == "sheets";
        if (tok.name.local == "workbookPr") {
          const std::string_view v = Attr(tok, "date1904");
          pkg.date1904 = v == "1" || v == "true";
        }
      } else if (t.depth() == 3 && in_sheets && tok.name.local == "sheet") {
        SheetEntry e{std::string(Attr(tok, "name")), std::string(Attr(tok, "state")), {}};
        for (const auto& a : tok.attrs) {
          if (a.name.local == "id" && a.name.space == kRelationshipsNamespace) e.rid = a.value;
        }
        pkg.entries.push_back(std::move(e));
      }
    }
  }
  pkg.rels = ReadWorkbookRels(pkg.zip);
  auto strings = ReadSharedStrings(pkg.zip, *pkg.store, ctx);
  if (!strings) return Fail(strings.error());
  pkg.strings = std::move(*strings);
  pkg.date_styles = ReadDateStyles(pkg.zip);
  return pkg;
}

// A part already read, for the further sheet entries that name it.
struct ReadPart {
  XlsxSheet sheet;  // its rows, row_count, col_count and has_values
  uint64_t cells;   // what it counted against the budget
  bool parsed;
};

// Counts a repeated part's cells against the budget again: each entry's
// sheet is a sheet of its own.
Status CountAgain(const ReadPart& part, BookStore& store) {
  if (part.cells > kMaxXlsxCells - std::min(store.cells, kMaxXlsxCells)) return TooManyCells();
  store.cells += part.cells;
  return {};
}

void CopyCells(const XlsxSheet& from, XlsxSheet& to) {
  to.rows = from.rows;
  to.row_count = from.row_count;
  to.col_count = from.col_count;
  to.has_values = from.has_values;
}

// Appends a sheet's block to `out` (after an empty line when out holds
// text): its name and its non-empty lines; nothing without lines.
Status AppendSheetText(const XlsxSheet& sheet, bool date1904, std::string& out) {
  const size_t sheet_start = out.size();
  bool any = false;
  std::string line, scratch;
  for (const auto& [row, cells] : sheet.rows) {
    if (auto st = BuildLine(cells, date1904, kMaxXlsxTextBytes - out.size(), line, scratch); !st) return st;
    if (line.empty()) continue;
    if (!any) {
      if (sheet_start > 0) out += "\n\n";
      out += sheet.name;
      any = true;
    }
    out += '\n';
    out += line;
    if (out.size() > kMaxXlsxTextBytes) return TooMuchText();
  }
  return {};
}

}  // namespace

std::string TextForExtraction(const CellValue& value, bool date1904) {
  std::string scratch;
  return std::string(ExtractionText(value, date1904, scratch));
}

Result<XlsxBook> ReadXLSX(std::string_view data) {
  auto pkg = OpenPackage(data);
  if (!pkg) return Fail(pkg.error());
  XlsxBook book;
  book.date1904 = pkg->date1904;
  BookStore& store = *pkg->store;
  // Several sheet entries may name one part: it is read once, and each
  // further entry takes a copy of its cells (whose texts are shared).
  std::unordered_map<std::string, std::pair<size_t, uint64_t>> read;  // part: first sheet, cells counted
  const SheetPolicy all;
  for (size_t k = 0; k < pkg->entries.size(); ++k) {
    const std::string part = pkg->PartOf(k);
    if (part.find("chartsheets/") != std::string::npos) continue;
    XlsxSheet sheet;
    if (auto seen = read.find(part); seen != read.end()) {
      if (auto st = CountAgain(ReadPart{{}, seen->second.second, true}, store); !st) return Fail(st.error());
      CopyCells(book.sheets[seen->second.first], sheet);
    } else {
      auto xml = pkg->zip.Read(part);
      if (!xml) continue;
      const uint64_t before = store.cells;
      auto parsed = ParseWorksheet(*xml, pkg->strings, pkg->date_styles, store, all);
      if (!parsed) return Fail(parsed.error());
      sheet = std::move(*parsed);
      read.emplace(part, std::pair{book.sheets.size(), store.cells - before});
    }
    sheet.name = pkg->entries[k].name;
    sheet.hidden = pkg->Hidden(k);
    book.sheets.push_back(std::move(sheet));
  }
  // The cells keep views of the texts: the book owns them from here on.
  book.texts = std::shared_ptr<const TextArena>(pkg->store, &pkg->store->texts);
  return book;
}

Result<XlsxBook> ReadXLSXWindow(std::string_view data, const XlsxWindow& window) {
  auto pkg = OpenPackage(data);
  if (!pkg) return Fail(pkg.error());
  XlsxBook book;
  book.date1904 = pkg->date1904;
  BookStore& store = *pkg->store;
  SheetPolicy policy;
  policy.max_row = std::max<int64_t>(window.rows, 0);
  policy.max_col = std::max<int64_t>(window.cols, 0);
  std::unordered_map<std::string, ReadPart> read;
  for (size_t k = 0; k < pkg->entries.size() && book.sheets.size() <= window.sheets; ++k) {
    const std::string part = pkg->PartOf(k);
    if (part.find("chartsheets/") != std::string::npos) continue;
    // Only visible sheets at the shown positions are shown; the others are
    // read to see that they are readable.
    const bool shown = book.sheets.size() < window.sheets && !pkg->Hidden(k);
    auto seen = read.find(part);
    if (seen == read.end() || (shown && !seen->second.parsed)) {
      auto xml = pkg->zip.Read(part);
      if (!xml) continue;
      ReadPart now{{}, 0, false};
      if (shown) {
        const uint64_t before = store.cells;
        auto parsed = ParseWorksheet(*xml, pkg->strings, pkg->date_styles, store, policy);
        if (!parsed) return Fail(parsed.error());
        now = ReadPart{std::move(*parsed), store.cells - before, true};
      }
      seen = read.insert_or_assign(part, std::move(now)).first;
    } else if (auto st = CountAgain(seen->second, store); !st) {
      return Fail(st.error());
    }
    XlsxSheet sheet;
    if (shown) CopyCells(seen->second.sheet, sheet);
    sheet.name = pkg->entries[k].name;
    sheet.hidden = pkg->Hidden(k);
    book.sheets.push_back(std::move(sheet));
  }
  book.texts = std::shared_ptr<const TextArena>(pkg->store, &pkg->store->texts);
  return book;
}

Result<std::string> XlsxText(std::string_view data) { return XlsxText(data, ExcelTextLimits{}); }

Result<std::string> XlsxText(std::string_view data, const ExcelTextLimits& limits) {
  if (auto err = Ended(limits.ctx)) return Fail(*err);
  auto pkg = OpenPackage(data, limits.ctx);
  if (!pkg) return Fail(pkg.error());
  BookStore& store = *pkg->store;
  const bool limited = limits.max_units != std::numeric_limits<size_t>::max();
  // How many entries name each part: a part named again keeps its rows
  // until its last entry has written them.
  std::unordered_map<std::string, size_t> uses;
  for (size_t k = 0; k < pkg->entries.size(); ++k) ++uses[pkg->PartOf(k)];
  std::unordered_map<std::string, ReadPart> read;
  std::string out;
  // The units of out so far, counted as it grows (out[0, counted) is in units).
  uint64_t units = 0;
  size_t counted = 0;
  for (size_t k = 0; k < pkg->entries.size(); ++k) {
    if (limited) {
      units += UnitsAtLeast(std::string_view(out).substr(counted));
      counted = out.size();
    }
    // The text kept so far covers what the caller keeps: later sheets
    // cannot change it.
    if (limited && units >= limits.max_units) break;
    if (auto err = Ended(limits.ctx)) return Fail(*err);
    const std::string part = pkg->PartOf(k);
    if (part.find("chartsheets/") != std::string::npos) continue;
    XlsxSheet sheet;
    auto seen = read.find(part);
    if (seen != read.end()) {
      if (auto st = CountAgain(seen->second, store); !st) return Fail(st.error());
      CopyCells(seen->second.sheet, sheet);
    } else {
      auto xml = pkg->zip.Read(part);
      if (!xml) continue;
      SheetPolicy policy;
      policy.date1904 = pkg->date1904;
      policy.ctx = limits.ctx;
      if (limited) policy.text_units = limits.max_units - units;
      const uint64_t before = store.cells;
      auto parsed = ParseWorksheet(*xml, pkg->strings, pkg->date_styles, store, policy);
      if (!parsed) return Fail(parsed.error());
      sheet = std::move(*parsed);
      if (uses[part] > 1) {
        // Its rows cover what this sheet wanted, which is at least what a
        // later entry of it wants.
        ReadPart kept{{}, store.cells - before, true};
        CopyCells(sheet, kept.sheet);
        seen = read.emplace(part, std::move(kept)).first;
      }
    }
    sheet.name = pkg->entries[k].name;
    if (auto st = AppendSheetText(sheet, pkg->date1904, out); !st) return Fail(st.error());
    if (seen != read.end() && --uses[part] == 0) seen->second.sheet.rows.clear();
  }
  return out;
}

}  // namespace nuvra::office
