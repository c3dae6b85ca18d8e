// The messages between the engine and its helper processes, over pipes.
//
// Request:  op (1 byte: 'E' extract, 'R' render), parameter (u64: text
// budget or width), length (u64), the PDF's bytes.
// Response: status (1 byte: 0 success, 1 error), length (u64), payload:
// the error's text, the PNG bytes, or an encoded RawInfo.
// Integers are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "pdfx/document.h"

namespace nuvra::pdfx {

inline constexpr char kOpExtract = 'E';
inline constexpr char kOpRender = 'R';

void PutU64(std::string& out, uint64_t v);
uint64_t GetU64(const char* p);

std::string EncodeRawInfo(const RawInfo& info);
Result<RawInfo> DecodeRawInfo(std::string_view payload);

}  // namespace nuvra::pdfx
