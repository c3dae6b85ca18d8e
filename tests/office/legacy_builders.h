// Builders of legacy Office files for tests: BIFF5/BIFF8 workbook streams
// and Word 97 documents (FIB, piece table, character and paragraph FKP
// pages), packed into compound files with CFBWriter. They write exactly the
// structures the readers look at, so a test can state one record or one
// sprm and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::office::testing {

// One BIFF record: type, then the 16-bit length, then the data.
std::string BiffRecord(uint16_t type, const std::string& data);
std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
std::string Le64Double(double v);

// Cell records (row, column, XF index first).
std::string NumberCell(uint16_t row, uint16_t col, uint16_t xf, double v);
std::string RKCell(uint16_t row, uint16_t col, uint16_t xf, uint32_t rk);
std::string LabelSSTCell(uint16_t row, uint16_t col, uint32_t index);
std::string BoolErrCell(uint16_t row, uint16_t col, uint8_t value, bool is_error);
// A FORMULA with a cached number, or (string_result) a cached string whose
// text follows in a STRING record.
std::string FormulaNumber(uint16_t row, uint16_t col, uint16_t xf, double v);
std::string FormulaResult(uint16_t row, uint16_t col, uint8_t kind, uint8_t value = 0);
// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count) of
// ASCII text, 8-bit or 16-bit characters.
std::string XLString(const std::string& ascii, bool short_count, bool wide = false);

class BiffBook {
 public:
  explicit BiffBook(uint16_t version = 0x0600) : version_(version) {}
  bool biff8() const { return version_ == 0x0600; }

  // A record of the workbook globals, in order, before the sheet list.
  void Global(uint16_t type, const std::string& data) { globals_ += BiffRecord(type, data); }
  void XF(uint16_t format_id);
  void Format(uint16_t id, const std::string& code);
  // A LABEL cell in the book's own string form.
  std::string LabelCell(uint16_t row, uint16_t col, const std::string& ascii) const;
  // A STRING record in the book's own string form.
  std::string StringRecord(const std::string& ascii) const;
  // A sheet of the given kind whose body is the given records (between its
  // BOF and EOF).
  void Sheet(const std::string& name, const std::string& records, uint8_t kind = 0, uint8_t hidden = 0);
  // A further sheet record that names the position of an earlier sheet
  // (0-based, in the order added).
  void SheetAlias(const std::string& name, size_t sheet) { sheets_.push_back({name, "", 0, 0, static_cast<int>(sheet)}); }

  // The workbook stream, and a compound file holding it as "Workbook".
  std::string Stream() const;
  std::string File(const std::string& stream_name = "Workbook") const;

 private:
  struct SheetDef {
    std::string name, records;
    uint8_t kind, hidden;
    int alias = -1;  // another sheet whose position this record names
  };
  uint16_t version_;
  std::string globals_;
  std::vector<SheetDef> sheets_;
};

// A Word 97 document.
struct DocSpec {
  struct Piece {
    std::u16string text;
    bool eight_bit = false;  // stored one byte a character (the low bytes of text)
  };
  // A run of characters [from, to) of the concatenated text, inside one
  // piece, with its property sprms (a CHPX grpprl, or a PAPX's sprms
  // without the istd).
  struct Run {
    uint32_t from, to;
    std::string sprms;
  };
  std::vector<Piece> pieces;
  std::vector<Run> char_runs;
  std::vector<Run> para_runs;
  std::optional<uint32_t> ccp_text;  // the whole text by default
  uint16_t magic = 0xA5EC;
  uint16_t flags = 0x0200;           // fWhichTblStm: 1Table
  bool omit_table = false;
  std::string prc;                   // a Prc grpprl written before the Pcdt, when set
  std::string data_stream;           // the "Data" stream, when set
};

std::string BuildDoc(const DocSpec& spec);

// Byte offset in the WordDocument stream at which BuildDoc puts the text, so
// tests can aim Data-stream and run offsets.
constexpr uint32_t kDocTextOffset = 1024;

}  // namespace nuvra::office::testing
