// The reply of "files.delete": what was deleted, whether each deletion went
// to a Trash, and why the others were not deleted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "jsonobj/writer.h"

namespace nuvra::core {

// Why a file was kept when the request would have left no copy of its content.
inline constexpr std::string_view kKeptLastCopy =
    "Kept - deleting this would remove every copy. Double-click the group to delete all copies.";

struct DeleteFailure {
  std::string id;
  std::string error;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct DeleteFilesResult {
  std::vector<std::string> deleted;
  std::map<std::string, bool> trashed;  // false only for SSH files
  std::vector<DeleteFailure> failed;
  void WriteJSON(jsonobj::Writer& w) const;
};

}  // namespace nuvra::core
