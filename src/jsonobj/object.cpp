#include "jsonobj/object.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "jsonobj/parse.h"
#include "jsonobj/parse_internal.h"
#include "jsonobj/writer.h"
#include "jsutil/number.h"
#include "jsutil/text.h"

namespace nuvra::jsonobj {

Result<Object> Object::Parse(std::string_view bytes) {
  const std::string_view text = jsutil::TrimASCIISpace(bytes);
  Object obj;
  if (text.empty() || text == "null") return obj;
  internal::Scanner s(text);
  if (s.Peek() != '{') {
    // A well-formed value of another kind is "not an object"; anything else
    // is reported as the reader's error.
    if (auto valid = Validate(text); !valid) return Fail(valid.error());
    return Fail(Error::Corruption("jsonobj: not an object"));
  }
  s.Advance();
  s.SkipSpace();
  if (s.Peek() == '}') return obj;
  while (true) {
    s.SkipSpace();
    if (s.Peek() != '"') {
      s.Unexpected("looking for beginning of object key string");
      return Fail(s.error());
    }
    std::string key;
    if (!s.ReadString(&key)) return Fail(s.error());
    s.SkipSpace();
    if (s.Peek() != ':') {
      s.Unexpected("after object key");
      return Fail(s.error());
    }
    s.Advance();
    s.SkipSpace();
    const char* start = s.cursor();
    if (!s.ReadValue(nullptr, nullptr, 1)) return Fail(s.error());
    obj.SetRaw(key, std::string(start, s.cursor()));
    s.SkipSpace();
    if (s.Peek() == ',') {
      s.Advance();
      continue;
    }
    if (s.Peek() == '}') return obj;  // what follows is not looked at
    s.Unexpected("after object key:value pair");
    return Fail(s.error());
  }
}

Object Object::MustParse(std::string_view bytes) {
  auto parsed = Parse(bytes);
  return parsed ? std::move(*parsed) : Object();
}

void Object::SetRaw(std::string_view key, std::string raw_json) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    it = values_.emplace(std::string(key), std::string()).first;
    keys_.emplace_back(key);
  }
  it->second = std::move(raw_json);
}

void Object::Set(std::string_view key, const Value& v) { SetRaw(key, ToJSON(v)); }

void Object::Set(std::string_view key, std::string_view s) { SetRaw(key, QuoteString(s)); }

void Object::Set(std::string_view key, double d) {
  if (!std::isfinite(d)) return;  // JSON has no text for it: nothing changes
  SetRaw(key, jsutil::NumberString(d));
}

void Object::Set(std::string_view key, int64_t i) {
  char buf[24];
  SetRaw(key, std::string(buf, std::to_chars(buf, buf + sizeof buf, i).ptr));
}

void Object::SetUnsigned(std::string_view key, uint64_t u) {
  char buf[24];
  SetRaw(key, std::string(buf, std::to_chars(buf, buf + sizeof buf, u).ptr));
}

void Object::Set(std::string_view key, bool b) { SetRaw(key, b ? "true" : "false"); }

std::optional<std::string_view> Object::Raw(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<Value> Object::Get(std::string_view key) const {
  const auto raw = Raw(key);
  if (!raw) return std::nullopt;
  auto v = ParseValue(*raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::pair<std::string, bool> Object::String(std::string_view key) const {
  const auto raw = Raw(key);
  if (!raw || raw->empty() || (*raw)[0] != '"') return {std::string(), false};
  internal::Scanner s(*raw);
  std::string out;
  if (!s.ReadString(&out)) return {std::string(), false};
  return {std::move(out), true};
}

void Object::Delete(std::string_view key) {
  const auto it = values_.find(key);
  if (it == values_.end()) return;
  values_.erase(it);
  keys_.erase(std::find(keys_.begin(), keys_.end(), key));
}

void Object::Merge(const Object& other) {
  for (const std::string& key : other.keys_) SetRaw(key, other.values_.at(key));
}

void Object::AppendTo(std::string& out) const {
  size_t size = 2;
  for (const auto& [key, value] : values_) size += key.size() + value.size() + 4;
  out.reserve(out.size() + size);
  out.push_back('{');
  bool first = true;
  for (const std::string& key : keys_) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, key);
    out.push_back(':');
    out.append(values_.find(key)->second);
  }
  out.push_back('}');
}

std::string Object::Bytes() const {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace nuvra::jsonobj
