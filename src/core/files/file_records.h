// The records the file catalogue answers with, and their JSON forms.
//
// FileJSON and VersionJSON are catalogue rows as the front end receives
// them: the row's own JSON with "fullTextContent" taken out of the metadata
// object, so extracted text never leaves the backend through them (the
// excerpt channel serves a short piece of it instead).
//
// Plain value types; copy freely and share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/records.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

// The metadata column without its "fullTextContent" key (other keys keep
// their order); unchanged when it is null, unreadable or has no such key.
db::JSON WithoutExtractedText(const db::JSON& metadata);

struct FileJSON {
  db::IndexedFile row;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct VersionJSON {
  db::FileVersion row;
  void WriteJSON(jsonobj::Writer& w) const;
};

// One page of "files.list": {"files", "totalCount"}.
struct ListResult {
  std::vector<FileJSON> files;
  int64_t totalCount = 0;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct DailyCount {
  std::string date;  // year-month-day
  int64_t count = 0;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const DailyCount&, const DailyCount&) = default;
};

// "files.counts": map keys are written sorted, empty maps as {}.
struct FileCounts {
  int64_t total_count = 0;
  std::map<std::string, int64_t> by_location;
  std::map<std::string, int64_t> by_file_type;
  int64_t recent_count = 0;
  std::vector<DailyCount> daily_trend;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const FileCounts&, const FileCounts&) = default;
};

struct ExtensionCount {
  std::string extension;
  int64_t count = 0;
  void WriteJSON(jsonobj::Writer& w) const;
  friend bool operator==(const ExtensionCount&, const ExtensionCount&) = default;
};

// {"excerpt": text or null}.
struct Excerpt {
  std::optional<std::string> excerpt;
  void WriteJSON(jsonobj::Writer& w) const;
};

// A file's bytes with its name and type. Its JSON is built by TakeJSON, which
// consumes the bytes, so a large file is held at most once raw and once
// encoded.
struct FileContent {
  std::string buffer;
  std::string mimeType;  // empty when the row has none
  std::string filename;

  // {"buffer": standard Base64 with padding, "filename", "mimeType": null
  // when empty}. Leaves buffer empty.
  std::string TakeJSON();
};

// {"path", "size", "mimeType"}: a local file the front end may open itself.
struct LocalSource {
  std::string path;
  int64_t size = 0;
  std::string mimeType;
  void WriteJSON(jsonobj::Writer& w) const;
};

// The HTML preview of an office document: {"kind", "html", "truncated"}.
struct OfficePreview {
  std::string kind;  // "word", "excel" or "powerpoint"
  std::string html;
  bool truncated = false;
  void WriteJSON(jsonobj::Writer& w) const;
};

// The argument of a metadata edit: each field the raw JSON text of its key
// as it arrived, empty when the key was absent.
struct MetadataInput {
  std::string partNumber{};
  std::string material{};
  std::string revision{};
  std::string mass{};
  std::string tags{};
  std::string notes{};
};

}  // namespace nuvra::core
