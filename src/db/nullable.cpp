#include "db/nullable.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "jsonobj/object.h"
#include "jsonobj/parse.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"
#include "jsutil/text.h"

namespace nuvra::db {

namespace {

using namespace std::chrono;

Error CannotScan(std::string_view type, const Value& v) {
  return Error(fmt::format("db.{}: cannot scan {}", type, v.TypeName()));
}

std::string_view JSONKindName(const jsonobj::Value& v) {
  switch (v.kind()) {
    case jsonobj::Value::Kind::kNull: return "null";
    case jsonobj::Value::Kind::kBool: return "boolean";
    case jsonobj::Value::Kind::kNumber: return "number";
    case jsonobj::Value::Kind::kString: return "string";
    case jsonobj::Value::Kind::kArray: return "array";
    case jsonobj::Value::Kind::kObject: return "object";
  }
  return "value";
}

Error CannotRead(std::string_view type, const jsonobj::Value& v) {
  return Error(fmt::format("db.{}: cannot read a JSON {}", type, JSONKindName(v)));
}

// The range of whole milliseconds an Instant can hold.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000;

// True when d, cut toward zero, fits in a signed 64-bit integer.
bool FitsInt64(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

Status TimeFromMillis(Time* t, int64_t ms) {
  if (ms > kMaxMillis || ms < -kMaxMillis) return Fail(fmt::format("db.Time: {} milliseconds is out of range", ms));
  t->T = Instant{milliseconds{ms}};
  t->Valid = true;
  return {};
}

Status TimeFromText(Time* t, const std::string& text) {
  if (text.empty()) {
    *t = Time{};
    return {};
  }
  auto parsed = ParseTime(text);
  if (!parsed) return Fail(parsed.error());
  t->T = *parsed;
  t->Valid = true;
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The signed decimal integer at the start of s after white space; what
// follows it is ignored.
Result<int64_t> LeadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  uint64_t v = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit || (v == kLimit && !negative)) {
      return Fail(fmt::format("db.Int: {} is out of range", QuoteText(s)));
    }
  }
  if (i == start) return Fail(fmt::format("db.Int: {} does not begin with an integer", QuoteText(s)));
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- Time ----

Status Time::Scan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: *this = Time{}; return {};
    case Value::Kind::kText:
    case Value::Kind::kBlob: return TimeFromText(this, v.bytes());
    case Value::Kind::kInt: return TimeFromMillis(this, v.int_value());
    case Value::Kind::kFloat: {
      double d = std::trunc(v.float_value());
      if (!FitsInt64(d)) return Fail(fmt::format("db.Time: {} milliseconds is out of range", v.float_value()));
      return TimeFromMillis(this, static_cast<int64_t>(d));
    }
  }
  return Fail(CannotScan("Time", v));
}

Value Time::SQLValue() const { return Valid ? Value(FormatStore(T)) : Value(); }

void Time::WriteJSON(jsonobj::Writer& w) const {
  if (Valid) {
    w.String(ISO());
  } else {
    w.Null();
  }
}

Status Time::ReadJSON(const jsonobj::Value& v) {
  if (v.is_null()) {
    *this = Time{};
    return {};
  }
  if (!v.is_string()) return Fail(CannotRead("Time", v));
  return TimeFromText(this, v.string_value());
}

int64_t Time::UnixMilli() const { return floor<milliseconds>(T).time_since_epoch().count(); }

Time Now() { return Time{time_point_cast<microseconds>(system_clock::now()), true}; }

Time TimeOf(Instant t) { return Time{t, t != kZeroInstant}; }

// ---- JSON ----

Status JSON::Scan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: bytes_.clear(); return {};
    case Value::Kind::kText:
    case Value::Kind::kBlob: bytes_ = v.bytes(); return {};
    default: return Fail(CannotScan("JSON", v));
  }
}

Value JSON::SQLValue() const { return IsNull() ? Value() : Value(bytes_); }

void JSON::WriteJSON(jsonobj::Writer& w) const {
  if (IsNull()) {
    w.Null();
    return;
  }
  // Checked before it is embedded: a stored text that is not JSON (a plain
  // text column, say) must not break the whole reply. Minifying also keeps
  // line breaks out of one-line replies.
  auto minified = jsonobj::Minify(bytes_);
  if (minified) {
    w.Raw(*minified);
  } else {
    w.Null();
  }
}

Status JSON::ReadJSON(const jsonobj::Value& v) {
  bytes_ = jsonobj::ToJSON(v);
  return {};
}

Status JSON::Decode(jsonobj::Value* dest) const {
  if (IsNull()) return {};
  auto v = jsonobj::ParseValue(bytes_);
  if (!v) return Fail(v.error());
  *dest = std::move(*v);
  return {};
}

JSON ToJSONColumn(const jsonobj::Value& v) { return v.is_null() ? JSON() : JSON(jsonobj::ToJSON(v)); }

JSON ToJSONColumn(const jsonobj::Object& o) { return JSON(o.Bytes()); }

JSON ToJSONColumn(const std::vector<std::string>& list) {
  jsonobj::Writer w;
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
  return JSON(w.Take());
}

// ---- Bool ----

Status Bool::Scan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: *this = Bool{}; return {};
    case Value::Kind::kInt: *this = Bool{v.int_value() != 0, true}; return {};
    case Value::Kind::kFloat: *this = Bool{v.float_value() != 0, true}; return {};
    case Value::Kind::kText:
    case Value::Kind::kBlob:
      *this = Bool{v.bytes() == "1" || jsutil::EqualFoldASCII(v.bytes(), "true"), true};
      return {};
  }
  return Fail(CannotScan("Bool", v));
}

Value Bool::SQLValue() const { return Valid ? Value(int64_t{B ? 1 : 0}) : Value(); }

void Bool::WriteJSON(jsonobj::Writer& w) const {
  if (Valid) {
    w.Bool(B);
  } else {
    w.Null();
  }
}

Status Bool::ReadJSON(const jsonobj::Value& v) {
  if (v.is_null()) {
    *this = Bool{};
    return {};
  }
  if (!v.is_bool()) return Fail(CannotRead("Bool", v));
  *this = Bool{v.bool_value(), true};
  return {};
}

// ---- String ----

Status String::Scan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: *this = String{}; return {};
    case Value::Kind::kText:
    case Value::Kind::kBlob: *this = String{v.bytes(), true}; return {};
    case Value::Kind::kInt: *this = String{std::to_string(v.int_value()), true}; return {};
    case Value::Kind::kFloat: *this = String{fmt::format("{}", v.float_value()), true}; return {};
  }
  return Fail(CannotScan("String", v));
}

Value String::SQLValue() const { return Valid ? Value(S) : Value(); }

void String::WriteJSON(jsonobj::Writer& w) const {
  if (Valid) {
    w.String(S);
  } else {
    w.Null();
  }
}

Status String::ReadJSON(const jsonobj::Value& v) {
  if (v.is_null()) {
    *this = String{};
    return {};
  }
  if (!v.is_string()) return Fail(CannotRead("String", v));
  *this = String{v.string_value(), true};
  return {};
}

String StringOrNull(std::string_view text) { return String{std::string(text), !text.empty()}; }

// ---- Int ----

Status Int::Scan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: *this = Int{}; return {};
    case Value::Kind::kInt: *this = Int{v.int_value(), true}; return {};
    case Value::Kind::kFloat: {
      double d = std::trunc(v.float_value());
      if (!FitsInt64(d)) return Fail(fmt::format("db.Int: {} is out of range", v.float_value()));
      *this = Int{static_cast<int64_t>(d), true};
      return {};
    }
    case Value::Kind::kText:
    case Value::Kind::kBlob: {
      auto n = LeadingInt(v.bytes());
      if (!n) return Fail(n.error());
      *this = Int{*n, true};
      return {};
    }
  }
  return Fail(CannotScan("Int", v));
}

Value Int::SQLValue() const { return Valid ? Value(N) : Value(); }

void Int::WriteJSON(jsonobj::Writer& w) const {
  if (Valid) {
    w.Int(N);
  } else {
    w.Null();
  }
}

Status Int::ReadJSON(const jsonobj::Value& v) {
  if (v.is_null()) {
    *this = Int{};
    return {};
  }
  if (!v.is_number()) return Fail(CannotRead("Int", v));
  double d = std::trunc(v.number());
  if (!FitsInt64(d)) return Fail(fmt::format("db.Int: {} is out of range", v.number_text()));
  *this = Int{static_cast<int64_t>(d), true};
  return {};
}

}  // namespace nuvra::db
