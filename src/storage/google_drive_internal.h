// Pieces the Google Drive provider's source files share. Internal to the
// storage library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "jsonobj/value.h"

namespace nuvra::storage::internal {

// A text member of a JSON object; empty when absent or not a text.
std::string DriveText(const jsonobj::Value& v, std::string_view key);

// "<prefix>: <cause>" as a plain error. Drive's 404 and 410 become the code
// kNotFound, so callers can tell a file that is gone from a failed request.
Error DriveFailure(std::string_view prefix, const Error& cause);

// "?fields=<query-escaped list>&supportsAllDrives=true".
std::string FieldsQuery(std::string_view fields);

// A JSON object of the members, which the caller gives in sorted key order.
std::string SortedBody(const std::vector<std::pair<std::string, jsonobj::Value>>& sorted_members);

}  // namespace nuvra::storage::internal
