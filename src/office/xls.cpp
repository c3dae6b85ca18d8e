#include "office/xls.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "jsutil/date.h"
#include "jsutil/number.h"
#include "jsutil/utf8.h"
#include "office/codepage.h"
#include "office/little_endian.h"
#include "office/ole.h"
#include "office/text_util.h"

namespace nuvra::office {
namespace {

constexpr uint16_t kEOF = 0x000A;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kMulRK = 0x00BD;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kXF = 0x00E0;
constexpr uint16_t kSST = 0x00FC;
constexpr uint16_t kLabelSST = 0x00FD;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kArray = 0x0221;
constexpr uint16_t kTable = 0x0236;
constexpr uint16_t kRK = 0x027E;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kShrFmla = 0x04BC;
constexpr uint16_t kBOF = 0x0809;

// Excel's last date, 9999-12-31; larger date-formatted serials print as
// numbers.
constexpr double kMaxSerial = 2958465;

struct XlsRecord {
  uint16_t typ;
  std::string_view data;  // a slice of the stream
};

struct SheetRef {
  uint64_t pos;
  std::string name;
  uint8_t kind;
};

struct XlsBook {
  bool biff8 = false;
  bool date1904 = false;
  TextArena sst_texts;
  std::vector<std::string_view> sst;  // views of sst_texts
  std::map<uint16_t, std::string> formats;
  std::vector<uint16_t> xf_formats;
  std::vector<bool> xf_is_date;  // filled from the two above once the globals are read
};

std::unexpected<Error> Malformed(std::string_view what) {
  return std::unexpected(Error(std::string("Malformed Excel workbook: ") + std::string(what)));
}

std::unexpected<Error> TooManyCells() { return Fail(fmt::format("Workbook has more than {} cells", kMaxXlsCells)); }

std::unexpected<Error> TooMuchText() {
  return Fail(fmt::format("Workbook text is larger than {} MiB", kMaxXlsTextBytes >> 20));
}

// What one workbook's read has taken so far, against the bounds.
struct Budget {
  uint64_t records = 0;
  uint64_t cells = 0;
  const base::Context* ctx = nullptr;  // polled every few thousand records
  uint32_t until_check = 0;
  uint64_t headers = 0;  // record headers read, looking ahead included
};

// The records from a position through the first EOF record, read one at a
// time (a stream may hold millions); a length that runs past the stream is
// cut. Each record read counts against the budget, when there is one.
class RecordReader {
 public:
  RecordReader(std::string_view stream, uint64_t pos, Budget* budget)
      : stream_(stream), pos_(pos), budget_(budget), headers_(budget ? &budget->headers : nullptr) {}
  RecordReader(std::string_view stream, uint64_t pos, uint64_t* headers)
      : stream_(stream), pos_(pos), budget_(nullptr), headers_(headers) {}

  // The next record into r; false at the end.
  Result<bool> Next(XlsRecord& r) {
    if (done_ || pos_ + 4 > stream_.size()) return false;
    if (headers_) ++*headers_;
    if (budget_) {
      if (++budget_->records > kMaxXlsRecords) {
        return Fail(fmt::format("Workbook has more than {} records", kMaxXlsRecords));
      }
      if (++budget_->until_check == 4096) {
        budget_->until_check = 0;
        if (budget_->ctx && budget_->ctx->Done()) return Fail(budget_->ctx->Err());
      }
    }
    r.typ = U16(stream_, pos_);
    const uint64_t len = std::min<uint64_t>(U16(stream_, pos_ + 2), stream_.size() - pos_ - 4);
    r.data = stream_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    done_ = r.typ == kEOF;
    return true;
  }

  // A reader of what follows, for looking ahead without counting.
  RecordReader Ahead() const {
    RecordReader copy = *this;
    copy.budget_ = nullptr;
    return copy;
  }

 private:
  std::string_view stream_;
  uint64_t pos_;
  Budget* budget_;
  uint64_t* headers_;  // counts every header read
  bool done_ = false;
};

std::string ByteString(std::string_view data, uint64_t pos, int width) {
  if (data.size() < pos + width) return {};
  const uint64_t n = width == 1 ? static_cast<uint8_t>(data[pos]) : U16(data, pos);
  return DecodeCP1252(data.substr(pos + width, n));
}

Result<std::string> UnicodeString(std::string_view data, uint64_t pos, int width) {
  if (data.size() < pos + width + 1) return std::string();
  const uint64_t cch = width == 1 ? static_cast<uint8_t>(data[pos]) : U16(data, pos);
  const uint8_t options = static_cast<uint8_t>(data[pos + width]);
  uint64_t start = pos + width + 1;
  if (options & 0x08) start += 2;  // rich-text run count
  if (options & 0x04) start += 4;  // extension size
  if (start > data.size()) return Malformed("string characters start beyond their record");
  if (options & 0x01) return DecodeUTF16LE(data.substr(start, 2 * cch));
  return DecodeCP1252(data.substr(start, cch));
}

void AppendCP1252Units(std::u16string& out, std::string_view bytes) {
  static const std::u16string kTable = [] {
    std::u16string t(256, u'\0');
    for (int b = 0; b < 256; ++b) {
      const std::string utf8 = DecodeCP1252(std::string(1, static_cast<char>(b)));
      // Every Windows-1252 character lies in the Basic Multilingual Plane.
      t[b] = static_cast<char16_t>(jsutil::DecodeAt(utf8, 0).value);
    }
    return t;
  }();
  for (const char ch : bytes) out.push_back(kTable[static_cast<uint8_t>(ch)]);
}

void AppendUTF16Units(std::u16string& out, std::string_view bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<char16_t>(U16(bytes, i)));
}

// The shared string table from the SST record and its CONTINUE records,
// into the book. A string's characters may run on into the next piece, which
// then starts with an option byte giving their width from there on.
Status ReadSST(const std::vector<std::string_view>& pieces, XlsBook& book) {
  std::vector<std::string_view>& table = book.sst;
  table.clear();
  if (pieces.empty() || pieces[0].size() < 8) return {};
  const uint64_t count = U32(pieces[0], 4);
  size_t pi = 0;
  uint64_t pos = 8;
  std::u16string units;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos >= pieces[pi].size()) {
      if (++pi >= pieces.size()) break;
      pos = 0;
    }
    std::string_view piece = pieces[pi];
    if (piece.size() - pos < 3) break;
    uint64_t remaining = U16(piece, pos);
    const uint8_t options = static_cast<uint8_t>(piece[pos + 2]);
    pos += 3;
    uint64_t runs = 0, ext = 0;
    if (options & 0x08) {
      if (pos + 2 > piece.size()) return Malformed("shared string header runs past its record");
      runs = U16(piece, pos);
      pos += 2;
    }
    if (options & 0x04) {
      if (pos + 4 > piece.size()) return Malformed("shared string header runs past its record");
      ext = U32(piece, pos);
      pos += 4;
    }
    bool wide = options & 0x01;
    units.clear();
    bool pieces_left = true;
    while (remaining > 0) {
      if (pos >= piece.size()) {
        if (pi + 1 >= pieces.size()) {
          pieces_left = false;
          break;
        }
        piece = pieces[++pi];
        if (piece.empty()) return Malformed("empty CONTINUE record inside a shared string");
        wide = piece[0] & 0x01;
        pos = 1;
      }
      const uint64_t width = wide ? 2 : 1;
      const uint64_t take = std::min<uint64_t>((piece.size() - pos) / width, remaining);
      if (take == 0) {  // a lone byte of a 16-bit character: go on in the next piece
        pos = piece.size();
        continue;
      }
      if (wide) AppendUTF16Units(units, piece.substr(pos, 2 * take));
      else AppendCP1252Units(units, piece.substr(pos, take));
      pos += take * width;
      remaining -= take;
    }
    uint64_t skip = 4 * runs + ext;
    while (pieces_left && skip > 0) {
      const uint64_t avail = piece.size() - pos;
      if (skip <= avail) {
        pos += skip;
        break;
      }
      skip -= avail;
      if (pi + 1 >= pieces.size()) {
        pos = piece.size();
        break;
      }
      piece = pieces[++pi];
      pos = 0;
    }
    if (table.size() >= kMaxXlsCells) return TooManyCells();
    const std::string text = UTF16ToUTF8(units);
    if (text.size() > kMaxXlsTextBytes - book.sst_texts.bytes()) return TooMuchText();
    table.push_back(book.sst_texts.Keep(text));
  }
  return {};
}

// The instant of a local date and time (fields may be out of range and are
// normalised). mktime would re-read the zone for every cell; the zone's
// offset at a first guess and at the corrected instant gives the same
// answer outside the hour a clock change skips or repeats.
jsutil::Time LocalToInstant(std::tm tm) {
  const std::time_t wall = timegm(&tm);
  auto offset_at = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
  };
  const std::time_t guess = wall - offset_at(wall);
  return jsutil::Time(std::chrono::seconds(wall - offset_at(guess)));
}

// The local date and time a serial stands for, or nullopt when the serial
// is not a date (negative, the 1900 system's serials 1 to 60, or beyond
// Excel's calendar).
std::optional<jsutil::Time> XlsDate(bool date1904, double serial) {
  if (!(serial >= 0) || serial > kMaxSerial + 1) return std::nullopt;
  double whole = std::floor(serial);
  double seconds = std::round((serial - whole) * 86400);
  if (seconds >= 86400) {
    whole += 1;
    seconds = 0;
  }
  if (!date1904 && whole >= 1 && whole <= 60) return std::nullopt;
  const int days = static_cast<int>(whole);
  const int secs = static_cast<int>(seconds);
  std::tm tm{};
  if (date1904) {
    tm.tm_year = 4;
    tm.tm_mon = 0;
    tm.tm_mday = 1 + days;
  } else {
    tm.tm_year = -1;
    tm.tm_mon = 11;
    tm.tm_mday = 30 + days;
  }
  tm.tm_hour = secs / 3600;
  tm.tm_min = (secs / 60) % 60;
  tm.tm_sec = secs % 60;
  return LocalToInstant(tm);
}

double RKValue(uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  return (rk & 0x01) ? v / 100 : v;
}

double F64(std::string_view d, uint64_t off) { return std::bit_cast<double>(U64(d, off)); }

bool IsBuiltinDateFormat(uint16_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

std::string NumberText(const XlsBook& book, uint16_t xf, double value) {
  if (xf < book.xf_is_date.size() && book.xf_is_date[xf]) {
    if (auto t = XlsDate(book.date1904, value)) return jsutil::ISO(*t);
  }
  return jsutil::NumberString(value);
}

// The string result of a formula: the STRING record behind it, past any
// shared-formula, array and data-table records that Excel writes between
// the two. Looks ahead of the reader without moving it.
std::optional<XlsRecord> FormulaString(const RecordReader& reader) {
  RecordReader ahead = reader.Ahead();
  XlsRecord next;
  while (ahead.Next(next).value_or(false)) {
    if (next.typ == kString) return next;
    if (next.typ != kShrFmla && next.typ != kArray && next.typ != kTable) return std::nullopt;
  }
  return std::nullopt;
}

constexpr uint32_t kOwnText = 0xFFFFFFFF;
// Cells whose buffers a thread keeps between workbooks (a few MB).
constexpr size_t kKeptCells = size_t{1} << 16;
// A walk's own texts are addressed by 32-bit offsets; texts that big can
// only come from cells written again and again.
constexpr uint64_t kMaxWalkTextBytes = uint64_t{4} * kMaxXlsTextBytes;

// One cell record's effect, in record order: the cell's text is the shared
// string it names, or its own text in its walk's texts (empty: the cell is
// removed).
struct Op {
  uint64_t pos;       // the record it came from
  uint32_t key;       // row << 16 | column
  uint32_t shared;    // the shared string it names, or kOwnText
  uint32_t off, len;  // its own text
};

// The records read from one sheet position: through the first EOF, or up to
// a record an earlier walk has read, from where that walk's records (and
// whatever it ran into) continue this one. So no record is read twice.
struct Walk {
  uint64_t first = 0;              // its first record's position
  std::vector<uint32_t> offsets;   // of each record it read, from `first`, ascending
  std::vector<Op> ops;
  std::string texts;
  int64_t into = -1;               // the walk it ran into, or -1
  uint64_t into_pos = 0;           // at that record
  uint64_t cont_records = 0;       // records from there on (that walk's and what it ran into)
  int64_t cutoff = std::numeric_limits<int64_t>::max();  // rows above it were not kept

  bool read_any() const { return !offsets.empty(); }
  uint64_t last() const { return first + offsets.back(); }
};

// Buffers a thread keeps for its next workbook: most workbooks then read
// without growing them again.
struct Scratch {
  std::vector<uint32_t> offsets;
  std::vector<Op> ops;
  std::string texts;
  struct Cell {
    uint32_t key;
    uint32_t len;
    const char* text;
  };
  std::vector<Cell> cells;
};
thread_local Scratch scratch;

void TakeScratch(Walk& w) {
  w.offsets = std::move(scratch.offsets);
  w.ops = std::move(scratch.ops);
  w.texts = std::move(scratch.texts);
  w.offsets.clear();
  w.ops.clear();
  w.texts.clear();
}

// Gives a walk's buffers back (or frees them, when a very large workbook
// grew them).
void Release(Walk& w) {
  w.offsets.clear();
  w.ops.clear();
  w.texts.clear();
  if (w.ops.capacity() <= kKeptCells && w.ops.capacity() >= scratch.ops.capacity()) {
    scratch.offsets = std::move(w.offsets);
    scratch.ops = std::move(w.ops);
    scratch.texts = std::move(w.texts);
  }
  w.offsets = {};
  w.ops = {};
  w.texts = {};
}

// Which stream positions some walk has read a record header at.
class Visited {
 public:
  explicit Visited(uint64_t size) : bits_((size >> 6) + 1, 0) {}
  bool Test(uint64_t pos) const { return (bits_[pos >> 6] >> (pos & 63)) & 1; }
  void Set(uint64_t pos) { bits_[pos >> 6] |= uint64_t{1} << (pos & 63); }
  void Clear(uint64_t pos) { bits_[pos >> 6] &= ~(uint64_t{1} << (pos & 63)); }

 private:
  std::vector<uint64_t> bits_;
};

std::unexpected<Error> TooManyRecords() {
  return Fail(fmt::format("Workbook has more than {} records", kMaxXlsRecords));
}

// The UTF-16 units (at least) that a row's line adds: its non-empty cell
// texts, tab-separated, after a line feed. `row` is the row's ops in record
// order; the last for each cell decides it.
uint64_t RowUnits(const XlsBook& book, const std::string& texts, std::span<const Op> row,
                  std::vector<std::pair<uint32_t, uint32_t>>& order) {
  order.clear();
  for (uint32_t i = 0; i < row.size(); ++i) order.emplace_back(row[i].key, i);
  std::sort(order.begin(), order.end());
  uint64_t units = 0, shown = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
    const Op& op = row[order[i].second];
    const std::string_view text =
        op.shared == kOwnText ? std::string_view(texts).substr(op.off, op.len) : book.sst[op.shared];
    if (text.empty()) continue;
    units += UnitsAtLeast(text);
    ++shown;
  }
  return shown == 0 ? 0 : units + shown;  // a tab between cells, a line feed before the line
}

// Reads the records of a sheet from `pos` into `w` (see Walk): its cells as
// ops, in record order. With `want` units, once the rows read in order give
// that many, later rows are not kept.
Status ReadWalkOnce(const XlsBook& book, std::string_view stream, uint64_t pos, uint64_t want, Visited& visited,
                    std::vector<Walk>& walks, Budget& budget, Walk& w, bool& revisited) {
  w.first = pos;
  // Row tracking of a limited read: rows written in ascending order are
  // counted as each one ends.
  const bool limited = want != std::numeric_limits<uint64_t>::max();
  bool ordered = true;
  int64_t current = -1;
  size_t row_begin = 0;
  uint64_t covered = 0;
  std::vector<std::pair<uint32_t, uint32_t>> order;

  uint64_t q = pos;
  auto add = [&](uint32_t row, uint32_t col, uint32_t shared, std::string_view own) -> Status {
    if (++budget.cells > kMaxXlsCells) return TooManyCells();
    const auto r = static_cast<int64_t>(row);
    if (r > w.cutoff) return {};
    // A record for a row the cutoff counted as written may shorten it.
    if (w.cutoff != std::numeric_limits<int64_t>::max()) revisited = true;
    if (limited && ordered) {
      if (r < current) {
        ordered = false;
      } else if (r > current) {
        if (current >= 0) {
          covered += RowUnits(book, w.texts, std::span<const Op>(w.ops).subspan(row_begin), order);
          if (covered >= want) {
            w.cutoff = current;
            return {};
          }
        }
        current = r;
        row_begin = w.ops.size();
      }
    }
    if (own.size() > kMaxWalkTextBytes - w.texts.size()) return TooMuchText();
    w.ops.push_back({q, (row << 16) | col, shared, static_cast<uint32_t>(w.texts.size()), static_cast<uint32_t>(own.size())});
    w.texts += own;
    return {};
  };
  auto keep = [&](uint32_t row, uint32_t col, std::string_view text) { return add(row, col, kOwnText, text); };
  // A shared string is named, not copied: thousands of cells may name one
  // long string.
  auto share = [&](uint32_t row, uint32_t col, uint32_t index) { return add(row, col, index, {}); };

  bool done = false;
  while (!done && q + 4 <= stream.size()) {
    if (visited.Test(q)) {
      // An earlier walk read this record: its walk goes on from here. The
      // walks looked at count as records read, which bounds the search in a
      // workbook of very many overlapping sheets.
      for (size_t i = walks.size(); i-- > 0;) {
        const Walk& o = walks[i];
        if (++budget.records > kMaxXlsRecords) return TooManyRecords();
        if (!o.read_any() || q < o.first || q > o.last()) continue;
        auto it = std::lower_bound(o.offsets.begin(), o.offsets.end(), static_cast<uint32_t>(q - o.first));
        if (it == o.offsets.end() || *it != q - o.first) continue;
        w.into = static_cast<int64_t>(i);
        w.into_pos = q;
        w.cont_records = static_cast<uint64_t>(o.offsets.end() - it) + o.cont_records;
        break;
      }
      if (w.into >= 0) {
        if (w.cont_records > kMaxXlsRecords - std::min(budget.records, kMaxXlsRecords)) return TooManyRecords();
        budget.records += w.cont_records;
        return {};
      }
      // Not found: read it again.
    }
    if (++budget.records > kMaxXlsRecords) return TooManyRecords();
    ++budget.headers;
    if (++budget.until_check == 4096) {
      budget.until_check = 0;
      if (budget.ctx && budget.ctx->Done()) return Fail(budget.ctx->Err());
    }
    if (q - pos > std::numeric_limits<uint32_t>::max()) return Malformed("sheet records past 4 GiB");
    visited.Set(q);
    w.offsets.push_back(static_cast<uint32_t>(q - pos));
    const uint16_t typ = U16(stream, q);
    const uint64_t len = std::min<uint64_t>(U16(stream, q + 2), stream.size() - q - 4);
    const std::string_view d = stream.substr(q + 4, len);
    const uint64_t next = q + 4 + len;
    done = typ == kEOF;
    if (d.size() >= 6) {
      const uint32_t row = U16(d, 0), col = U16(d, 2);
      const uint16_t xf = U16(d, 4);
      Status st;
      switch (typ) {
        case kFormula: {
          if (d.size() < 14) break;
          if (static_cast<uint8_t>(d[12]) != 0xFF || static_cast<uint8_t>(d[13]) != 0xFF) {
            st = keep(row, col, NumberText(book, xf, F64(d, 6)));
            break;
          }
          const uint8_t kind = static_cast<uint8_t>(d[6]);
          if (kind == 0) {
            const std::optional<XlsRecord> s = FormulaString(RecordReader(stream, next, &budget.headers));
            if (!s) break;
            if (book.biff8) {
              auto text = UnicodeString(s->data, 0, 2);
              if (!text) return Fail(text.error());
              st = keep(row, col, *text);
            } else {
              st = keep(row, col, ByteString(s->data, 0, 2));
            }
          } else if (kind == 1 || kind == 2) {
            st = keep(row, col, std::to_string(static_cast<uint8_t>(d[8])));
          }
          break;
        }
        case kMulRK: {
          const uint32_t last = U16(d, d.size() - 2);
          uint64_t off = 4;
          for (uint32_t c = col; c <= last && off + 6 <= d.size() && st; ++c, off += 6) {
            st = keep(row, c, NumberText(book, U16(d, off), RKValue(U32(d, off + 2))));
          }
          break;
        }
        case kRString:
        case kLabel:
          if (book.biff8) {
            auto text = UnicodeString(d, 6, 2);
            if (!text) return Fail(text.error());
            st = keep(row, col, *text);
          } else {
            st = keep(row, col, ByteString(d, 6, 2));
          }
          break;
        case kLabelSST:
          if (d.size() >= 10) {
            const uint32_t index = U32(d, 6);
            if (index < book.sst.size()) st = share(row, col, index);
          }
          break;
        case kNumber:
          if (d.size() >= 14) st = keep(row, col, NumberText(book, xf, F64(d, 6)));
          break;
        case kBoolErr:
          if (d.size() >= 8) st = keep(row, col, std::to_string(static_cast<uint8_t>(d[6])));
          break;
        case kRK:
          if (d.size() >= 10) st = keep(row, col, NumberText(book, xf, RKValue(U32(d, 6))));
          break;
        default:
          break;
      }
      if (!st) return st;
    }
    q = next;
  }
  return {};
}

// ReadWalkOnce, read again whole in the rare sheet whose records go back to
// rows that the cutoff took as complete.
Status ReadWalk(const XlsBook& book, std::string_view stream, uint64_t pos, uint64_t want, Visited& visited,
                std::vector<Walk>& walks, Budget& budget, Walk& w) {
  bool revisited = false;
  const uint64_t records = budget.records, cells = budget.cells;
  if (auto st = ReadWalkOnce(book, stream, pos, want, visited, walks, budget, w, revisited); !st || !revisited) {
    return st;
  }
  budget.records = records;
  budget.cells = cells;
  for (const uint32_t off : w.offsets) visited.Clear(w.first + off);
  w.offsets.clear();
  w.ops.clear();
  w.texts.clear();
  w.into = -1;
  w.into_pos = w.cont_records = 0;
  w.cutoff = std::numeric_limits<int64_t>::max();
  return ReadWalkOnce(book, stream, pos, std::numeric_limits<uint64_t>::max(), visited, walks, budget, w, revisited);
}

// Appends the rows of the sheet whose walk is walks[index] to out, each as a
// line feed and its cell texts joined by tabs; nothing when it has no cells.
// The walk's own ops come first, then those of the walks it ran into from
// where it ran into them.
Status AppendSheetRows(const XlsBook& book, const std::vector<Walk>& walks, size_t index, Budget& budget,
                       std::string& out) {
  std::vector<Scratch::Cell>& cells = scratch.cells;
  cells.clear();
  const Walk& self = walks[index];
  auto put = [&](const Walk& w, const Op& op) {
    if (static_cast<int64_t>(op.key >> 16) > self.cutoff) return;
    if (op.shared == kOwnText) {
      cells.push_back({op.key, op.len, w.texts.data() + op.off});
    } else {
      const std::string_view s = book.sst[op.shared];
      cells.push_back({op.key, static_cast<uint32_t>(s.size()), s.data()});
    }
  };
  for (const Op& op : self.ops) put(self, op);
  // The walks run into, each from its join position.
  uint64_t from = self.into_pos;
  for (int64_t i = self.into; i >= 0;) {
    const Walk& w = walks[static_cast<size_t>(i)];
    auto it = std::lower_bound(w.ops.begin(), w.ops.end(), from, [](const Op& op, uint64_t p) { return op.pos < p; });
    const auto n = static_cast<uint64_t>(w.ops.end() - it);
    // They count as cells again, as they would if read again.
    if (n > kMaxXlsCells - std::min(budget.cells, kMaxXlsCells)) return TooManyCells();
    budget.cells += n;
    for (; it != w.ops.end(); ++it) put(w, *it);
    from = w.into_pos;
    i = w.into;
  }
  // The last record for a cell decides it.
  std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  auto shown = [&](size_t i) { return cells[i].len > 0 && (i + 1 == cells.size() || cells[i + 1].key != cells[i].key); };
  // What the rows add, each cell with its separator, is known before any
  // is written: shared strings cost their full length once per cell.
  uint64_t size = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (shown(i)) size += 1 + cells[i].len;
  }
  if (size > kMaxXlsTextBytes - std::min<uint64_t>(out.size(), kMaxXlsTextBytes)) return TooMuchText();
  if (out.capacity() < out.size() + size) out.reserve(std::max<size_t>(out.size() + size, 2 * out.capacity()));
  uint32_t current_row = 0;
  bool row_open = false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!shown(i)) continue;
    const uint32_t row = cells[i].key >> 16;
    if (row_open && row == current_row) {
      out += '\t';
    } else {
      out += '\n';
      current_row = row;
      row_open = true;
    }
    out.append(cells[i].text, cells[i].len);
  }
  if (cells.capacity() > kKeptCells) cells = {};
  return {};
}

}  // namespace

bool IsDateFormatString(std::string_view code) {
  std::string kept;
  kept.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '*' || c == '\\' || c == '_') {
      ++i;
    } else if (std::string_view("$-+/(): ").find(c) == std::string_view::npos) {
      kept.push_back(c);
    }
  }
  std::string rest;
  rest.reserve(kept.size());
  size_t i = 0;
  for (;;) {
    const size_t open = kept.find('[', i);
    if (open == std::string::npos) break;
    const size_t close = kept.find(']', open);
    if (close == std::string::npos) break;
    rest.append(kept, i, open - i);
    i = close + 1;
  }
  rest.append(kept, i, std::string::npos);
  int letters = 0, digits = 0;
  for (const char c : rest) {
    switch (c) {
      case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D': case 'h': case 'H': case 's': case 'S':
        ++letters;
        break;
      case '0': case '#': case '?':
        ++digits;
        break;
      default:
        break;
    }
  }
  return letters > digits;
}

Result<std::string> XLSText(std::string_view data) { return XLSText(data, ExcelTextLimits{}); }

Result<std::string> XLSText(std::string_view data, const ExcelTextLimits& limits) {
  if (limits.ctx && limits.ctx->Done()) return Fail(limits.ctx->Err());
  auto streams = ReadOLEStreams(data, {"Workbook", "Book"});
  if (!streams) return Fail(streams.error());
  auto found = streams->find("Workbook");
  if (found == streams->end()) found = streams->find("Book");
  if (found == streams->end()) return Fail("Can't find workbook in OLE2 compound document");
  const std::string_view stream = found->second;

  tzset();  // dates are local: follow the process's zone as it is now
  Budget budget;
  budget.ctx = limits.ctx;
  RecordReader globals(stream, 0, &budget);
  XlsRecord bof;
  auto first = globals.Next(bof);
  if (!first) return Fail(first.error());
  if (!*first || bof.typ != kBOF) return Fail("Expected BOF record");
  XlsBook book;
  if (bof.data.size() >= 2) {
    const uint16_t version = U16(bof.data, 0);
    if (version != 0x0500 && version != 0x0600) {
      return Fail("Unsupported Excel version (only Excel 95 and later are supported)");
    }
    book.biff8 = version == 0x0600;
  }

  std::vector<SheetRef> sheets;
  XlsRecord rec;
  for (;;) {
    auto more = globals.Next(rec);
    if (!more) return Fail(more.error());
    if (!*more) break;
    const std::string_view d = rec.data;
    switch (rec.typ) {
      case kBoundSheet: {
        if (d.size() < 8) break;
        SheetRef ref{U32(d, 0), {}, static_cast<uint8_t>(d[5])};
        if (book.biff8) {
          auto name = UnicodeString(d, 6, 1);
          if (!name) return Fail(name.error());
          ref.name = std::move(*name);
        } else {
          ref.name = ByteString(d, 6, 1);
        }
        sheets.push_back(std::move(ref));
        break;
      }
      case kXF:
        if (d.size() >= 4) book.xf_formats.push_back(U16(d, 2));
        break;
      case kSST: {
        std::vector<std::string_view> pieces{d};
        XlsRecord next;
        for (RecordReader ahead = globals.Ahead(); ahead.Next(next).value_or(false) && next.typ == kContinue;) {
          auto taken = globals.Next(next);  // the CONTINUE is taken up here
          if (!taken) return Fail(taken.error());
          pieces.push_back(next.data);
        }
        if (auto st = ReadSST(pieces, book); !st) return Fail(st.error());
        break;
      }
      case kFormat: {
        if (d.size() < 2) break;
        if (book.biff8) {
          auto code = UnicodeString(d, 2, 2);
          if (!code) return Fail(code.error());
          book.formats[U16(d, 0)] = std::move(*code);
        } else {
          book.formats[U16(d, 0)] = ByteString(d, 2, 1);
        }
        break;
      }
      case kDateMode:
        book.date1904 = d.size() >= 2 && U16(d, 0) == 1;
        break;
      case kFilePass:
        return Fail("Workbook is encrypted");
      default:
        break;
    }
  }

  // Which XFs format dates, decided once per format id.
  std::map<uint16_t, bool> date_by_format;
  book.xf_is_date.reserve(book.xf_formats.size());
  for (const uint16_t id : book.xf_formats) {
    auto [it, inserted] = date_by_format.try_emplace(id, false);
    if (inserted) {
      auto code = book.formats.find(id);
      it->second = code != book.formats.end() ? IsDateFormatString(code->second) : IsBuiltinDateFormat(id);
    }
    book.xf_is_date.push_back(it->second);
  }

  // Each sheet position is read once: further sheet records naming it copy
  // the rows written for the first (where in `out` they stand).
  struct Rows {
    size_t at, size;
  };
  std::unordered_map<uint64_t, Rows> written;
  // Where the sheets after each one start: a walk that none of them can
  // reach is let go once its sheet is written.
  std::vector<uint64_t> later_start(sheets.size() + 1, std::numeric_limits<uint64_t>::max());
  for (size_t i = sheets.size(); i-- > 0;) {
    const bool read = sheets[i].kind == 0 && sheets[i].pos < stream.size();
    later_start[i] = std::min(later_start[i + 1], read ? sheets[i].pos : std::numeric_limits<uint64_t>::max());
  }
  Visited visited(stream.size());
  std::vector<Walk> walks;
  struct ReleaseAll {
    std::vector<Walk>& walks;
    ~ReleaseAll() {
      for (Walk& w : walks) Release(w);
    }
  } release_all{walks};
  std::string out;
  const bool limited = limits.max_units != std::numeric_limits<size_t>::max();
  // The units of out so far, counted as it grows (out[0, counted) is in units).
  uint64_t units = 0;
  size_t counted = 0;
  for (size_t k = 0; k < sheets.size(); ++k) {
    const SheetRef& sheet = sheets[k];
    // The text so far covers what the caller keeps: later sheets cannot
    // change it.
    uint64_t want = std::numeric_limits<uint64_t>::max();
    if (limited) {
      units += UnitsAtLeast(std::string_view(out).substr(counted));
      counted = out.size();
      if (units >= limits.max_units) break;
      want = limits.max_units - units;
    }
    if (sheet.kind != 0 || sheet.pos >= stream.size()) continue;
    const size_t start = out.size();
    auto seen = written.find(sheet.pos);
    if (seen != written.end() && seen->second.size == 0) continue;  // no cells
    if (2 + sheet.name.size() + (seen != written.end() ? seen->second.size : 0) > kMaxXlsTextBytes - out.size()) {
      return TooMuchText();
    }
    if (!out.empty()) out += "\n\n";
    out += sheet.name;
    if (seen != written.end()) {
      // Copied from out into out: room first (growing as appending would),
      // so the source is not moved while it is read.
      const Rows rows = seen->second;
      if (out.capacity() < out.size() + rows.size) out.reserve(std::max(out.size() + rows.size, 2 * out.capacity()));
      out.append(out, rows.at, rows.size);
      continue;
    }
    walks.emplace_back();
    TakeScratch(walks.back());
    if (auto st = ReadWalk(book, stream, sheet.pos, want, visited, walks, budget, walks.back()); !st) {
      return Fail(st.error());
    }
    const size_t at = out.size();
    if (auto st = AppendSheetRows(book, walks, walks.size() - 1, budget, out); !st) return Fail(st.error());
    written.emplace(sheet.pos, Rows{at, out.size() - at});
    if (out.size() == at) out.resize(start);  // a sheet without cells gives nothing
    Walk& w = walks.back();
    if (!w.read_any() || later_start[k + 1] > w.last()) Release(w);
  }
  if (limits.records_read) *limits.records_read = budget.headers;
  return out;
}

}  // namespace nuvra::office
