// The clear-text encoding of a STEP file (ISO 10303-21): the data section as
// a table of entity instances with their parameter values.
//
// The parser is lenient: an instance that does not read is dropped and the
// parse goes on behind the next ";". Lists and typed values nest at most
// kMaxStepNesting deep; an instance nested deeper is dropped like any other
// unreadable one, so no file can drive the parser's stack.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"

namespace nuvra::cad::step {

inline constexpr int kMaxStepNesting = 64;

// One parameter value. Texts (decoded strings and binary literals), enum
// names and typed-value names share `text`; list elements and typed-value
// arguments share `list`.
struct StepValue {
  enum class Kind : uint8_t { kNull, kRef, kText, kEnum, kNumber, kList, kTyped };
  Kind kind = Kind::kNull;
  int64_t ref = 0;
  double number = 0;
  std::string text;
  std::vector<StepValue> list;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsList() const { return kind == Kind::kList; }
};

using StepList = std::vector<StepValue>;

struct StepEntity {
  int64_t id = 0;
  std::string type;  // upper case; empty for a complex instance
  std::optional<StepList> params;
  std::map<std::string, std::optional<StepList>, std::less<>> parts;  // complex instances only

  bool Has(std::string_view name) const { return type == name || parts.find(name) != parts.end(); }
};

struct StepFile {
  std::unordered_map<int64_t, StepEntity> entities;
  std::vector<int64_t> order;  // file order; an id read twice is listed twice
};

// The file, or "not a readable STEP file".
Result<StepFile> ParseStep(std::span<const uint8_t> data);

// A number is itself; a typed value is the number of its first argument
// (LENGTH_MEASURE(25.4) is 25.4); anything else is 0.
double Num(const StepValue& v);

// String escapes: \X2\...\X0\, \X\hh and doubled backslashes.
std::string DecodeStepString(std::string_view text);

}  // namespace nuvra::cad::step
