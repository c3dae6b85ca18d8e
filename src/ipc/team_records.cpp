#include "ipc/team_records.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "ipc/request.h"

namespace nuvra::ipc {
namespace {

std::string_view ValueKind(const jsonobj::Value& v) {
  switch (v.kind()) {
    case jsonobj::Value::Kind::kNull: return "null";
    case jsonobj::Value::Kind::kBool: return "bool";
    case jsonobj::Value::Kind::kNumber: return "number";
    case jsonobj::Value::Kind::kString: return "string";
    case jsonobj::Value::Kind::kArray: return "array";
    case jsonobj::Value::Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace

Result<core::TeamShare> DecodeTeamShare(const jsonobj::Value& v) {
  using core::TeamShare;
  TeamShare share;
  if (v.is_null()) return share;
  if (!v.is_object()) {
    return Fail(Error::Corruption(fmt::format("json: cannot unmarshal {} into value of type TeamShare", ValueKind(v))));
  }
  const std::pair<std::string_view, std::string TeamShare::*> fields[] = {
      {"id", &TeamShare::id},       {"storageLocationId", &TeamShare::storage_location_id},
      {"folder", &TeamShare::folder}, {"label", &TeamShare::label},
      {"access", &TeamShare::access},
  };
  for (const auto& [key, value] : v.members()) {
    for (const auto& [name, field] : fields) {
      if (!KeyMatches(key, name)) continue;
      if (value.is_string()) {
        share.*field = value.string_value();
      } else if (!value.is_null()) {
        return Fail(Error::Corruption(fmt::format("json: cannot unmarshal {} into field TeamShare.{} of type string",
                                                  ValueKind(value), name)));
      }
      break;
    }
  }
  return share;
}

}  // namespace nuvra::ipc
