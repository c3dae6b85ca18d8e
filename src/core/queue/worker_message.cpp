#include "core/queue/worker_message.h"

#include <fmt/format.h>

#include "jsonobj/parse.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

namespace {

Error WrongKind(std::string_view key) {
  return Error::Corruption(fmt::format("worker message: \"{}\" has the wrong type", key));
}

// The member's value, or nullptr when it is absent or null.
const jsonobj::Value* Member(const jsonobj::Value& obj, std::string_view key) {
  const jsonobj::Value* v = obj.Find(key);
  return v && !v->is_null() ? v : nullptr;
}

Status ReadText(const jsonobj::Value& obj, std::string_view key, std::string* out) {
  const jsonobj::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(WrongKind(key));
  *out = v->string_value();
  return {};
}

Status ReadInt(const jsonobj::Value& obj, std::string_view key, int64_t* out) {
  const jsonobj::Value* v = Member(obj, key);
  if (!v) return {};
  std::optional<int64_t> n = v->is_number() ? v->AsInt64() : std::nullopt;
  if (!n) return Fail(WrongKind(key));
  *out = *n;
  return {};
}

Status ReadFloat(const jsonobj::Value& obj, std::string_view key, double* out) {
  const jsonobj::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(WrongKind(key));
  *out = v->number();
  return {};
}

}  // namespace

std::string WorkerMessage::ToJSON() const {
  jsonobj::Writer w;
  w.BeginObject().Key("type").String(type);
  if (!task_id.empty()) w.Key("taskId").String(task_id);
  if (data) {
    w.Key("data");
    data->WriteJSON(w);
  }
  if (processed != 0) w.Key("processed").Int(processed);
  if (total != 0) w.Key("total").Int(total);
  if (!filename.empty()) w.Key("filename").String(filename);
  if (!message.empty()) w.Key("message").String(message);
  if (total_files != 0) w.Key("totalFiles").Int(total_files);
  if (processed_files != 0) w.Key("processedFiles").Int(processed_files);
  if (failed_files != 0) w.Key("failedFiles").Int(failed_files);
  if (cpu_percent != 0) w.Key("cpuPercent").Number(cpu_percent);
  if (memory_mb != 0) w.Key("memoryMB").Number(memory_mb);
  if (active) w.Key("active").Bool(*active);
  w.EndObject();
  return w.Take();
}

Result<WorkerMessage> ParseWorkerMessage(std::string_view line) {
  auto parsed = jsonobj::ParseValue(line);
  if (!parsed) return Fail(parsed.error());
  const jsonobj::Value& obj = *parsed;
  if (!obj.is_object()) return Fail(Error::Corruption("worker message is not an object"));
  WorkerMessage m;
  for (Status st : {ReadText(obj, "type", &m.type), ReadText(obj, "taskId", &m.task_id),
                    ReadInt(obj, "processed", &m.processed), ReadInt(obj, "total", &m.total),
                    ReadText(obj, "filename", &m.filename), ReadText(obj, "message", &m.message),
                    ReadInt(obj, "totalFiles", &m.total_files), ReadInt(obj, "processedFiles", &m.processed_files),
                    ReadInt(obj, "failedFiles", &m.failed_files), ReadFloat(obj, "cpuPercent", &m.cpu_percent),
                    ReadFloat(obj, "memoryMB", &m.memory_mb)}) {
    if (!st) return Fail(st.error());
  }
  if (const jsonobj::Value* data = Member(obj, "data")) {
    auto decoded = DecodeIndexJobData(*data);
    if (!decoded) return Fail(decoded.error());
    m.data = std::move(*decoded);
  }
  if (const jsonobj::Value* active = Member(obj, "active")) {
    if (!active->is_bool()) return Fail(WrongKind("active"));
    m.active = active->bool_value();
  }
  return m;
}

}  // namespace nuvra::core
