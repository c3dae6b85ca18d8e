#include "office/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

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

Result<std::vector<SharedString>> ReadSharedStrings(ZipArchive& zip, BookStore& store) {
  std::vector<SharedString> table;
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

// The cell's value, nullopt when the cell holds none; fails only when its
// text would pass the book's budget.
Result<std::optional<CellValue>> ValueOf(const RawCell& raw, const std::vector<SharedString>& strings,
                                         const std::vector<bool>& date_styles, BookStore& store) {
  const std::optional<CellValue> none;
  CellValue value;
  const int64_t style = ParseDecimalInt64(raw.s);
  if (raw.t == "b") {
    value.kind = CellKind::kBool;
    value.num = raw.v == "1" ? 1 : 0;
  } else if (raw.t == "e") {
    value.kind = CellKind::kError;
    auto kept = store.Keep(raw.v);
    if (!kept) return Fail(kept.error());
    value.err = *kept;
  } else if (raw.t == "s") {
    const auto index = StrictInt(TrimUnicodeSpace(raw.v));
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= strings.size()) return none;
    const SharedString& s = strings[*index];
    value.kind = s.rich ? CellKind::kRichText : CellKind::kString;
    value.str = s.text;
  } else if (raw.t == "str") {
    value.kind = CellKind::kString;
    auto kept = store.Keep(raw.v);
    if (!kept) return Fail(kept.error());
    value.str = *kept;
  } else if (raw.t == "inlineStr") {
    if (!raw.has_is) return none;
    value.kind = CellKind::kString;
    auto kept = store.Keep(raw.is_text);
    if (!kept) return Fail(kept.error());
    value.str = *kept;
  } else if (raw.has_v) {
    const auto number = ParseNumber(TrimUnicodeSpace(raw.v));
    if (!number) return none;
    const bool date = style >= 0 && static_cast<uint64_t>(style) < date_styles.size() && date_styles[style];
    value.kind = date ? CellKind::kDate : CellKind::kNumber;
    value.num = *number;
  } else if (!raw.has_f) {
    return none;
  }
  if (raw.has_f) {
    CellValue formula;
    formula.kind = CellKind::kFormula;
    if (raw.has_v) formula.result = std::make_shared<const CellValue>(std::move(value));
    return std::optional<CellValue>(std::move(formula));
  }
  return std::optional<CellValue>(std::move(value));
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

// Rows as they are read: cells go to the row of the previous cell in the
// common case, found by number otherwise.
class RowCollector {
 public:
  struct Row {
    int64_t number;
    std::vector<XlsxCell> cells;
    int64_t max_col = 0;  // greatest column of any cell element
  };

  Row& At(int64_t number) {
    if (last_ < rows_.size() && rows_[last_].number == number) return rows_[last_];
    auto [it, inserted] = index_.try_emplace(number, rows_.size());
    if (inserted) {
      // Rows of one sheet are usually alike: room for as many cells as the
      // previous row saves regrowing every row's list.
      const size_t hint = rows_.empty() ? 0 : rows_.back().cells.size();
      rows_.push_back({number, {}, 0});
      rows_.back().cells.reserve(hint);
    }
    last_ = it->second;
    return rows_[last_];
  }
  Row* Find(int64_t number) {
    auto it = index_.find(number);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  std::vector<Row>& rows() { return rows_; }

 private:
  std::vector<Row> rows_;
  std::unordered_map<int64_t, size_t> index_;
  size_t last_ = 0;
};

Result<XlsxSheet> ParseWorksheet(std::string_view xml, const std::vector<SharedString>& strings,
                                 const std::vector<bool>& date_styles, BookStore& store) {
  XlsxSheet sheet;
  RowCollector rows;
  // The cell elements that gave no value: the positions a merged range may
  // fill. One that gave a value has its cell in its row's list already.
  std::vector<Position> present;
  std::vector<Range> merges;
  XMLTokenizer t(xml);
  XMLToken tok;
  int64_t r = 0, c = 0;
  RawCell raw;
  for (;;) {
    auto next = t.Next(tok);
    if (!next || !*next) break;
    if (tok.kind != XMLTokenKind::kStartElement) continue;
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
      if (++store.cells > kMaxXlsxCells) return TooManyCells();
      RowCollector::Row& state = rows.At(row);
      sheet.row_count = std::max(sheet.row_count, row);
      state.max_col = std::max(state.max_col, c);
      auto value = ValueOf(raw, strings, date_styles, store);
      if (!value) return Fail(value.error());
      if (*value) {
        state.cells.push_back({c, std::move(**value)});
      } else {
        present.push_back({row, c});
      }
    } else if (l == "row") {
      bool has_r = false;
      const std::string_view attr = Attr(tok, "r", &has_r);
      r = r + 1;
      if (has_r) r = ParseDecimalInt64(attr);
      sheet.row_count = std::max(sheet.row_count, r);
      c = 0;
    } else if (l == "mergeCell") {
      for (const auto& a : tok.attrs) {
        if (a.name.local != "ref") continue;
        const size_t colon = a.value.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view from = a.value.substr(0, colon), to = a.value.substr(colon + 1);
        // A range costs less than a cell; counting it as one bounds the list.
        if (++store.cells > kMaxXlsxCells) return TooManyCells();
        merges.push_back({RowIndex(from), ColumnIndex(from), RowIndex(to), ColumnIndex(to)});
      }
    }
  }

  if (!merges.empty()) {
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
  }
  uint64_t work = 0;
  for (const Range& m : merges) {
    if (work > kMaxMergeWork) break;
    RowCollector::Row* top = rows.Find(m.r1);
    if (!top) continue;
    const XlsxCell* origin = FirstOfColumn(top->cells, m.c1);
    if (!origin) continue;
    const CellValue value = origin->value;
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
      // Each position takes at most one copy (the check below finds it
      // afterwards), and a copy shares the value's texts.
      RowCollector::Row* row = rows.Find(p->row);
      work += row->cells.size();
      if (!FirstOfColumn(row->cells, p->col)) row->cells.push_back({p->col, value});
    }
  }

  for (auto& state : rows.rows()) {
    if (state.cells.empty()) continue;
    auto by_column = [](const XlsxCell& a, const XlsxCell& b) { return a.col < b.col; };
    // Rows are nearly always written in column order; a stable sort would
    // still take a buffer for every row.
    if (!std::is_sorted(state.cells.begin(), state.cells.end(), by_column)) {
      std::stable_sort(state.cells.begin(), state.cells.end(), by_column);
    }
    sheet.col_count = std::max({sheet.col_count, state.max_col, state.cells.back().col});
    sheet.rows.emplace_hint(sheet.rows.end(), state.number, std::move(state.cells));
  }
  return sheet;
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
  // A formula's cached value is never a formula itself: this loops at most
  // twice.
  const CellValue* v = &value;
  for (;;) {
    switch (v->kind) {
      case CellKind::kString:
      case CellKind::kRichText:
        return v->str;
      case CellKind::kNumber:
        return scratch = jsutil::NumberString(v->num);
      case CellKind::kBool:
        return v->num == 1 ? "true" : "false";
      case CellKind::kDate: {
        auto t = ExcelSerialToTime(date1904, v->num);
        return t ? (scratch = jsutil::ISO(*t)) : std::string_view();
      }
      case CellKind::kError:
        return {};
      case CellKind::kFormula:
        if (!v->result) return {};
        if (v->result->kind == CellKind::kError) return "[object Object]";
        v = v->result.get();
        continue;
    }
    return {};
  }
}

}  // namespace

std::string TextForExtraction(const CellValue& value, bool date1904) {
  std::string scratch;
  return std::string(ExtractionText(value, date1904, scratch));
}

Result<XlsxBook> ReadXLSX(std::string_view data) {
  auto zip = OpenZip(data);
  if (!zip) return Fail(zip.error());
  auto workbook = zip->Read("xl/workbook.xml");
  if (!workbook) return Fail("Corrupted zip or bug: expected xl/workbook.xml");

  XlsxBook book;
  std::vector<SheetEntry> entries;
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
          book.date1904 = v == "1" || v == "true";
        }
      } else if (t.depth() == 3 && in_sheets && tok.name.local == "sheet") {
        SheetEntry e{std::string(Attr(tok, "name")), std::string(Attr(tok, "state")), {}};
        for (const auto& a : tok.attrs) {
          if (a.name.local == "id" && a.name.space == kRelationshipsNamespace) e.rid = a.value;
        }
        entries.push_back(std::move(e));
      }
    }
  }

  auto store = std::make_shared<BookStore>();
  const auto rels = ReadWorkbookRels(*zip);
  auto strings = ReadSharedStrings(*zip, *store);
  if (!strings) return Fail(strings.error());
  const std::vector<bool> date_styles = ReadDateStyles(*zip);
  // Several sheet entries may name one part: it is read once, and each
  // further entry takes a copy of its cells (whose texts are shared).
  struct ReadPart {
    size_t sheet;    // its first sheet in book.sheets
    uint64_t cells;  // what it counted against the budget
  };
  std::unordered_map<std::string, ReadPart> read;
  for (size_t k = 0; k < entries.size(); ++k) {
    auto rel = rels.find(entries[k].rid);
    const std::string part =
        rel != rels.end() ? rel->second : "xl/worksheets/sheet" + std::to_string(k + 1) + ".xml";
    if (part.find("chartsheets/") != std::string::npos) continue;
    XlsxSheet sheet;
    if (auto seen = read.find(part); seen != read.end()) {
      if (seen->second.cells > kMaxXlsxCells - std::min(store->cells, kMaxXlsxCells)) return TooManyCells();
      store->cells += seen->second.cells;
      const XlsxSheet& first = book.sheets[seen->second.sheet];
      sheet.rows = first.rows;
      sheet.row_count = first.row_count;
      sheet.col_count = first.col_count;
    } else {
      auto xml = zip->Read(part);
      if (!xml) continue;
      const uint64_t before = store->cells;
      auto parsed = ParseWorksheet(*xml, *strings, date_styles, *store);
      if (!parsed) return Fail(parsed.error());
      sheet = std::move(*parsed);
      read.emplace(part, ReadPart{book.sheets.size(), store->cells - before});
    }
    sheet.name = entries[k].name;
    sheet.hidden = !entries[k].state.empty() && entries[k].state != "visible";
    book.sheets.push_back(std::move(sheet));
  }
  // The cells keep views of the texts: the book owns them from here on.
  book.texts = std::shared_ptr<const TextArena>(store, &store->texts);
  return book;
}

Result<std::string> XlsxText(std::string_view data) {
  auto book = ReadXLSX(data);
  if (!book) return Fail(book.error());
  std::string out, line, scratch;
  // Only a line that starts or ends in a byte that may belong to white
  // space (ASCII space and controls, or any byte of a non-ASCII character)
  // needs trimming.
  auto may_be_space = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x09 && b <= 0x0D) || b == ' ' || b >= 0x80;
  };
  for (XlsxSheet& sheet : book->sheets) {
    const size_t sheet_start = out.size();
    bool any = false;
    for (const auto& [row, cells] : sheet.rows) {
      // One slot per column from 1 to the last cell's, joined by tabs; the
      // last cell of a column fills its slot.
      line.clear();
      int64_t tabs = 0;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i + 1].col == cells[i].col) continue;
        const std::string_view text = ExtractionText(cells[i].value, book->date1904, scratch);
        const auto gap = static_cast<size_t>(cells[i].col - 1 - tabs);
        // Shared texts cost nothing in the model but their full length
        // here, once per cell that names them.
        if (line.size() + gap + text.size() > kMaxXlsxTextBytes - out.size()) return TooMuchText();
        line.append(gap, '\t');
        tabs = cells[i].col - 1;
        line += text;
      }
      if (line.empty()) continue;
      if (may_be_space(line.front()) || may_be_space(line.back())) {
        line = jsutil::TrimJS(line);
        if (line.empty()) continue;
      }
      if (!any) {
        if (sheet_start > 0) out += "\n\n";
        out += sheet.name;
        any = true;
      }
      out += '\n';
      out += line;
      if (out.size() > kMaxXlsxTextBytes) return TooMuchText();
    }
    // The sheet's text is written: its cells are no longer needed.
    sheet.rows.clear();
  }
  return out;
}

}  // namespace nuvra::office
