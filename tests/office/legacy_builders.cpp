#include "office/legacy_builders.h"

#include <bit>
#include <cstring>

#include "office/cfb_writer.h"

namespace nuvra::office::testing {

std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16)); }
std::string Le64Double(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return Le32(static_cast<uint32_t>(bits)) + Le32(static_cast<uint32_t>(bits >> 32));
}

std::string BiffRecord(uint16_t type, const std::string& data) {
  return Le16(type) + Le16(static_cast<uint16_t>(data.size())) + data;
}

namespace {
std::string CellHead(uint16_t row, uint16_t col, uint16_t xf) { return Le16(row) + Le16(col) + Le16(xf); }
}  // namespace

std::string NumberCell(uint16_t row, uint16_t col, uint16_t xf, double v) {
  return BiffRecord(0x0203, CellHead(row, col, xf) + Le64Double(v));
}
std::string RKCell(uint16_t row, uint16_t col, uint16_t xf, uint32_t rk) {
  return BiffRecord(0x027E, CellHead(row, col, xf) + Le32(rk));
}
std::string LabelSSTCell(uint16_t row, uint16_t col, uint32_t index) {
  return BiffRecord(0x00FD, CellHead(row, col, 15) + Le32(index));
}
std::string BoolErrCell(uint16_t row, uint16_t col, uint8_t value, bool is_error) {
  return BiffRecord(0x0205, CellHead(row, col, 15) + std::string{static_cast<char>(value), static_cast<char>(is_error)});
}
std::string FormulaNumber(uint16_t row, uint16_t col, uint16_t xf, double v) {
  return BiffRecord(0x0006, CellHead(row, col, xf) + Le64Double(v) + std::string(6, '\0'));
}
std::string FormulaResult(uint16_t row, uint16_t col, uint8_t kind, uint8_t value) {
  std::string result{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0, '\xFF', '\xFF'};
  return BiffRecord(0x0006, CellHead(row, col, 15) + result + std::string(6, '\0'));
}

std::string XLString(const std::string& ascii, bool short_count, bool wide) {
  std::string out = short_count ? std::string(1, static_cast<char>(ascii.size())) : Le16(static_cast<uint16_t>(ascii.size()));
  out.push_back(wide ? 1 : 0);
  for (const char c : ascii) {
    out.push_back(c);
    if (wide) out.push_back(0);
  }
  return out;
}

void BiffBook::XF(uint16_t format_id) { Global(0x00E0, Le16(0) + Le16(format_id) + std::string(16, '\0')); }

void BiffBook::Format(uint16_t id, const std::string& code) {
  Global(0x041E, Le16(id) + (biff8() ? XLString(code, false) : std::string(1, static_cast<char>(code.size())) + code));
}

std::string BiffBook::LabelCell(uint16_t row, uint16_t col, const std::string& ascii) const {
  const std::string text = biff8() ? XLString(ascii, false) : Le16(static_cast<uint16_t>(ascii.size())) + ascii;
  return BiffRecord(0x0204, CellHead(row, col, 15) + text);
}

std::string BiffBook::StringRecord(const std::string& ascii) const {
  return BiffRecord(0x0207, biff8() ? XLString(ascii, false) : Le16(static_cast<uint16_t>(ascii.size())) + ascii);
}

void BiffBook::Sheet(const std::string& name, const std::string& records, uint8_t kind, uint8_t hidden) {
  sheets_.push_back({name, records, kind, hidden});
}

std::string BiffBook::Stream() const {
  auto bof = [&](uint16_t dt) { return BiffRecord(0x0809, Le16(version_) + Le16(dt) + std::string(biff8() ? 12 : 4, '\0')); };
  const std::string eof = BiffRecord(0x000A, "");
  auto bound = [&](const SheetDef& s, uint32_t pos) {
    const std::string name = biff8() ? XLString(s.name, true) : std::string(1, static_cast<char>(s.name.size())) + s.name;
    return BiffRecord(0x0085, Le32(pos) + std::string{static_cast<char>(s.hidden), static_cast<char>(s.kind)} + name);
  };
  size_t head = bof(0x0005).size() + globals_.size() + eof.size();
  for (const auto& s : sheets_) head += bound(s, 0).size();
  std::string sheets_part, bounds;
  std::vector<uint32_t> pos(sheets_.size(), 0);
  for (size_t i = 0; i < sheets_.size(); ++i) {
    if (sheets_[i].alias >= 0) continue;
    pos[i] = static_cast<uint32_t>(head + sheets_part.size());
    sheets_part += bof(0x0010) + sheets_[i].records + eof;
  }
  for (size_t i = 0; i < sheets_.size(); ++i) {
    bounds += bound(sheets_[i], sheets_[i].alias >= 0 ? pos[static_cast<size_t>(sheets_[i].alias)] : pos[i]);
  }
  return bof(0x0005) + globals_ + bounds + eof + sheets_part;
}

std::string BiffBook::File(const std::string& stream_name) const {
  CFBWriter w;
  w.AddStream(stream_name, Stream());
  return w.Build().bytes;
}

namespace {

void Put32(std::string& s, size_t off, uint32_t v) { s.replace(off, 4, Le32(v)); }

// The file position of character cp, which lies in one of the pieces.
uint32_t FilePos(const DocSpec& spec, const std::vector<uint32_t>& piece_pos, uint32_t cp) {
  uint32_t start = 0;
  for (size_t i = 0; i < spec.pieces.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(spec.pieces[i].text.size());
    if (cp <= start + n && (cp < start + n || i + 1 == spec.pieces.size())) {
      return piece_pos[i] + (cp - start) * (spec.pieces[i].eight_bit ? 1 : 2);
    }
    start += n;
  }
  return piece_pos.empty() ? 0 : piece_pos.back();
}

// One FKP page: the runs' file ranges, then their offsets, properties from
// the page's end backwards.
std::string FkpPage(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, const std::vector<std::string>& props,
                    bool paragraphs) {
  std::string page(512, '\0');
  const size_t crun = ranges.size();
  for (size_t j = 0; j < crun; ++j) Put32(page, 4 * j, ranges[j].first);
  Put32(page, 4 * crun, crun ? ranges.back().second : 0);
  size_t free_end = 511;
  const size_t entry = paragraphs ? 13 : 1;
  for (size_t j = 0; j < crun; ++j) {
    std::string blob;
    if (paragraphs) {
      const std::string papx = Le16(0) + props[j];  // istd 0, then the sprms
      if (papx.size() % 2) blob = std::string(1, static_cast<char>((papx.size() + 1) / 2)) + papx;
      else blob = std::string{0, static_cast<char>(papx.size() / 2)} + papx;
    } else {
      blob = std::string(1, static_cast<char>(props[j].size())) + props[j];
    }
    size_t at = (free_end - blob.size()) & ~size_t{1};
    page.replace(at, blob.size(), blob);
    free_end = at;
    page[4 * (crun + 1) + entry * j] = static_cast<char>(at / 2);
  }
  page[511] = static_cast<char>(crun);
  return page;
}

}  // namespace

std::string BuildDoc(const DocSpec& spec) {
  std::string word(kDocTextOffset, '\0');
  word.replace(0, 2, Le16(spec.magic));
  word.replace(10, 2, Le16(spec.flags));
  std::vector<uint32_t> piece_pos;
  uint32_t total_cp = 0;
  for (const auto& p : spec.pieces) {
    piece_pos.push_back(static_cast<uint32_t>(word.size()));
    for (const char16_t u : p.text) {
      if (p.eight_bit) word.push_back(static_cast<char>(u & 0xFF));
      else word += Le16(u);
    }
    total_cp += static_cast<uint32_t>(p.text.size());
  }
  Put32(word, 76, spec.ccp_text.value_or(total_cp));

  std::string table;
  auto add_bin_table = [&](const std::vector<DocSpec::Run>& runs, bool paragraphs, size_t fc_at) {
    if (runs.empty()) return;
    word.resize((word.size() + 511) / 512 * 512, '\0');
    const uint32_t pn = static_cast<uint32_t>(word.size() / 512);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<std::string> props;
    for (const auto& r : runs) {
      ranges.emplace_back(FilePos(spec, piece_pos, r.from), FilePos(spec, piece_pos, r.to));
      props.push_back(r.sprms);
    }
    word += FkpPage(ranges, props, paragraphs);
    const std::string plc = Le32(ranges.front().first) + Le32(ranges.back().second) + Le32(pn);
    Put32(word, fc_at, static_cast<uint32_t>(table.size()));
    Put32(word, fc_at + 4, static_cast<uint32_t>(plc.size()));
    table += plc;
  };
  add_bin_table(spec.char_runs, false, 250);
  add_bin_table(spec.para_runs, true, 258);

  Put32(word, 418, static_cast<uint32_t>(table.size()));
  if (!spec.prc.empty()) table += std::string(1, 1) + Le16(static_cast<uint16_t>(spec.prc.size())) + spec.prc;
  const size_t n = spec.pieces.size();
  std::string plc;
  uint32_t cp = 0;
  for (size_t i = 0; i < n; ++i) {
    plc += Le32(cp);
    cp += static_cast<uint32_t>(spec.pieces[i].text.size());
  }
  plc += Le32(cp);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t fc = spec.pieces[i].eight_bit ? ((piece_pos[i] * 2) | 0x40000000u) : piece_pos[i];
    plc += Le16(0) + Le32(fc) + Le16(0);
  }
  table += std::string(1, 2) + Le32(static_cast<uint32_t>(plc.size())) + plc;

  CFBWriter w;
  w.AddStream("WordDocument", word);
  if (!spec.omit_table) w.AddStream((spec.flags & 0x0200) ? "1Table" : "0Table", table);
  if (!spec.data_stream.empty()) w.AddStream("Data", spec.data_stream);
  return w.Build().bytes;
}

}  // namespace nuvra::office::testing
