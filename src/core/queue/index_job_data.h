// IndexJobData: what one queued task asks for, the payload of a
// `queued_tasks` row and the "data" of a "job" message (worker_message.h).
//
// JSON form, keys in this order: {"locationId", "mode", "filePaths",
// "force"}; "filePaths" is left out when empty and "force" when false.
// Decoding ignores unknown keys and fails on a known key of the wrong kind
// (null counts as absent), as every reader of a payload passes over a value
// that does not decode.
//
// Plain value type; the functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace nuvra::jsonobj {
class Value;
class Writer;
}  // namespace nuvra::jsonobj

namespace nuvra::core {

// Task modes.
inline constexpr std::string_view kModeFull = "full";
inline constexpr std::string_view kModeIncremental = "incremental";
inline constexpr std::string_view kModeAI = "ai";

struct IndexJobData {
  std::string location_id;  // a storage_locations id
  std::string mode;         // "full", "incremental" or "ai"
  // The changed files' storage file ids, for "incremental".
  std::vector<std::string> file_paths;
  // Re-read files even when unchanged.
  bool force = false;

  void WriteJSON(jsonobj::Writer& w) const;
  // The compact JSON text (the stored payload).
  std::string ToJSON() const;

  friend bool operator==(const IndexJobData&, const IndexJobData&) = default;
};

// Reads an object; anything else, or a known key of the wrong kind, fails.
Result<IndexJobData> DecodeIndexJobData(const jsonobj::Value& v);
// Parses and decodes a payload text.
Result<IndexJobData> ParseIndexJobData(std::string_view text);

}  // namespace nuvra::core
