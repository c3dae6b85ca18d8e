#include "core/files/file_records.h"

#include <string_view>

#include "jsonobj/object.h"

namespace nuvra::core {
namespace {

// Appends the standard Base64 form of bytes (with padding) to out.
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const uint32_t v = (uint32_t(p[i]) << 16) | (two ? uint32_t(p[i + 1]) << 8 : 0);
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], two ? kAlphabet[(v >> 6) & 63] : '=',
                          '='};
    out.append(quad, 4);
  }
}

}  // namespace

db::JSON WithoutExtractedText(const db::JSON& metadata) {
  if (metadata.IsNull()) return metadata;
  jsonobj::Object o = jsonobj::Object::MustParse(metadata.bytes());
  if (!o.Has("fullTextContent")) return metadata;
  o.Delete("fullTextContent");
  return db::JSON(o.Bytes());
}

void FileJSON::WriteJSON(jsonobj::Writer& w) const {
  if (row.metadata.IsNull() || row.metadata.bytes().find("fullTextContent") == std::string::npos) {
    row.WriteJSON(w);
    return;
  }
  db::IndexedFile shaped = row;
  shaped.metadata = WithoutExtractedText(row.metadata);
  shaped.WriteJSON(w);
}

void VersionJSON::WriteJSON(jsonobj::Writer& w) const {
  if (row.metadata.IsNull() || row.metadata.bytes().find("fullTextContent") == std::string::npos) {
    row.WriteJSON(w);
    return;
  }
  db::FileVersion shaped = row;
  shaped.metadata = WithoutExtractedText(row.metadata);
  shaped.WriteJSON(w);
}

void ListResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("files").BeginArray();
  for (const FileJSON& f : files) f.WriteJSON(w);
  w.EndArray().Key("totalCount").Int(totalCount).EndObject();
}

void DailyCount::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("date").String(date).Key("count").Int(count).EndObject();
}

namespace {
void WriteCountMap(jsonobj::Writer& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [key, n] : m) w.Key(key).Int(n);
  w.EndObject();
}
}  // namespace

void FileCounts::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("totalCount").Int(total_count).Key("byLocation");
  WriteCountMap(w, by_location);
  w.Key("byFileType");
  WriteCountMap(w, by_file_type);
  w.Key("recentCount").Int(recent_count).Key("dailyTrend").BeginArray();
  for (const DailyCount& d : daily_trend) d.WriteJSON(w);
  w.EndArray().EndObject();
}

void ExtensionCount::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("extension").String(extension).Key("count").Int(count).EndObject();
}

void Excerpt::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("excerpt");
  if (excerpt) {
    w.String(*excerpt);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string FileContent::TakeJSON() {
  std::string tail;
  tail += "\",\"filename\":";
  jsonobj::AppendQuoted(tail, filename);
  tail += ",\"mimeType\":";
  if (mimeType.empty()) {
    tail += "null";
  } else {
    jsonobj::AppendQuoted(tail, mimeType);
  }
  tail += '}';
  std::string out;
  out.reserve(12 + (buffer.size() + 2) / 3 * 4 + tail.size());
  out += "{\"buffer\":\"";
  AppendBase64(out, buffer);
  std::string().swap(buffer);
  out += tail;
  return out;
}

void LocalSource::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("path").String(path).Key("size").Int(size).Key("mimeType").String(mimeType).EndObject();
}

void OfficePreview::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("kind").String(kind).Key("html").String(html).Key("truncated").Bool(truncated).EndObject();
}

}  // namespace nuvra::core
