#include "llm/answer.h"

#include "jsutil/text.h"

namespace nuvra::llm {

namespace {

}  // namespace

const jsonobj::Value* FindMember(const jsonobj::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const jsonobj::Value* found = nullptr;
  for (const auto& [key, value] : object.members()) {
    if (jsutil::EqualFoldASCII(key, name)) found = &value;
  }
  return found;
}

bool IsRecordValue(const jsonobj::Value& value) { return value.is_object() || value.is_null(); }

bool DecodeString(const jsonobj::Value& object, std::string_view name, std::string* out) {
  const jsonobj::Value* v = FindMember(object, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->string_value();
  return true;
}

bool DecodeStringList(const jsonobj::Value& object, std::string_view name,
                      std::optional<std::vector<std::string>>* out) {
  const jsonobj::Value* v = FindMember(object, name);
  if (!v) return true;
  if (v->is_null()) {
    out->reset();
    return true;
  }
  if (!v->is_array()) return false;
  std::vector<std::string> items;
  items.reserve(v->items().size());
  for (const jsonobj::Value& item : v->items()) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.string_value());
    } else {
      return false;
    }
  }
  *out = std::move(items);
  return true;
}

}  // namespace nuvra::llm
