// Conversions shared by the rows and exposed for their tests. Internal to
// the ipc package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::ipc::rows {

// "files.content" refuses files above 300 MiB (a file without a stored size
// counts as 0): they are opened in their own app instead.
inline constexpr int64_t kMaxInAppFileBytes = 314'572'800;

// 400 "This file is too large to open in the app from this storage
// location. Open it in its own app instead." above the limit.
Status CheckOpenableSize(std::optional<int64_t> stored_size);

}  // namespace nuvra::ipc::rows
