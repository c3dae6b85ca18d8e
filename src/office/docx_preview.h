// The Word preview: a DOCX package converted to HTML inside
// <article class="doc">, with its pictures embedded as data URLs while their
// base64 text stays within a budget.
#pragma once

#include <cstddef>
#include <string_view>

#include "apperr/error.h"
#include "office/preview.h"

namespace nuvra::office {

// Base64 characters of pictures a Word preview may embed in all.
inline constexpr size_t kWordPictureBudget = 12 * 1024 * 1024;

// Pictures of other types than PNG, JPEG, GIF, WebP and BMP, and every
// picture once the budget is spent, are left without a source and mark the
// preview truncated.
Result<Preview> RenderWord(std::string_view data);

}  // namespace nuvra::office
