// IGES files in the fixed 80-column ASCII form: the Global section's
// delimiters and length unit, the directory entries, and the Parameter Data
// lines, tokenised per entity on first use.
//
// Every field read from the file is bounds-checked here: a parameter list is
// capped in lines and tokens, so that no count in a file makes a read loop
// or allocate without bound.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace nuvra::cad::iges {

// The most Parameter Data lines one entity's list is read from; a larger
// count reads this many (the rest of the list is lost, not the file).
inline constexpr int64_t kMaxParamLines = 1'000'000;

// One directory entry (two lines) with its parameters, parsed on first use.
struct IgesEntity {
  int64_t de = 0;      // sequence number of the entry's first line
  int64_t typ = 0;     // entity type number
  int64_t form = 0;    // form number
  int64_t pptr = 0;    // first Parameter Data line
  int64_t pcount = 0;  // number of Parameter Data lines
  int64_t matrix = 0;  // entry of its transformation matrix, 0 when none
  int64_t blank = 0, subord = 0, use = 0;
  std::vector<std::string> params;  // the tokens after the type number
  bool parsed = false;

  // Parameter k + 1 as a number; 0 when out of range, empty or unreadable.
  double F(size_t k) const;
  // F rounded half away from zero; counts, flags and pointers.
  int64_t I(size_t k) const;
  size_t Count() const { return params.size(); }
};

class IgesFile {
 public:
  std::map<int64_t, IgesEntity> entities;
  std::vector<int64_t> order;
  char pdelim = ',';
  char rdelim = ';';
  std::map<int64_t, std::string> p_lines;
  double unit = 1;  // millimetres per file unit
  // Parameter text stored, and read into entities so far. An entity reads
  // its lines up to its record delimiter, so those of a sound file read
  // disjoint lines, each once. Entries that share lines (lists without a
  // record end, or pointing into each other's) stop reading once twice the
  // stored text (and 64 KiB) has been read, and `overread` is set: their
  // lists are then cut short, and the file cannot be read whole.
  size_t p_stored = 0, p_read = 0;
  bool overread = false;

  // Sets the delimiters and the unit from the Global section's text.
  void ReadGlobal(std::string_view text);
  // The entry with its parameters, or null.
  IgesEntity* Get(int64_t de);
};

// "not a readable IGES file" when there are fewer than two directory lines.
Result<IgesFile> ParseIges(std::span<const uint8_t> data);

// Millimetres per file unit for the Units Flag and Units Name.
double IgesUnit(int64_t flag, std::string_view name);

// Tokens up to the record delimiter (rdelim 0: none); Hollerith strings
// become one token: an apostrophe and their characters.
std::vector<std::string> TokenizeIges(std::string_view text, char pdelim, char rdelim);

}  // namespace nuvra::cad::iges
