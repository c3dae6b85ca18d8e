#include "core/queue/index_job_data.h"

#include <fmt/format.h>

#include "jsonobj/parse.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

namespace {

Error WrongKind(std::string_view key) {
  return Error::Corruption(fmt::format("index job data: \"{}\" has the wrong type", key));
}

}  // namespace

void IndexJobData::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("locationId").String(location_id).Key("mode").String(mode);
  if (!file_paths.empty()) {
    w.Key("filePaths").BeginArray();
    for (const std::string& path : file_paths) w.String(path);
    w.EndArray();
  }
  if (force) w.Key("force").Bool(true);
  w.EndObject();
}

std::string IndexJobData::ToJSON() const {
  jsonobj::Writer w;
  WriteJSON(w);
  return w.Take();
}

Result<IndexJobData> DecodeIndexJobData(const jsonobj::Value& v) {
  if (!v.is_object()) return Fail(Error::Corruption("index job data is not an object"));
  IndexJobData out;
  if (const jsonobj::Value* loc = v.Find("locationId"); loc && !loc->is_null()) {
    if (!loc->is_string()) return Fail(WrongKind("locationId"));
    out.location_id = loc->string_value();
  }
  if (const jsonobj::Value* mode = v.Find("mode"); mode && !mode->is_null()) {
    if (!mode->is_string()) return Fail(WrongKind("mode"));
    out.mode = mode->string_value();
  }
  if (const jsonobj::Value* paths = v.Find("filePaths"); paths && !paths->is_null()) {
    if (!paths->is_array()) return Fail(WrongKind("filePaths"));
    out.file_paths.reserve(paths->items().size());
    for (const jsonobj::Value& item : paths->items()) {
      if (!item.is_string()) return Fail(WrongKind("filePaths"));
      out.file_paths.push_back(item.string_value());
    }
  }
  if (const jsonobj::Value* force = v.Find("force"); force && !force->is_null()) {
    if (!force->is_bool()) return Fail(WrongKind("force"));
    out.force = force->bool_value();
  }
  return out;
}

Result<IndexJobData> ParseIndexJobData(std::string_view text) {
  auto parsed = jsonobj::ParseValue(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeIndexJobData(*parsed);
}

}  // namespace nuvra::core
