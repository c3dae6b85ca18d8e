// The messages between the engine and its helper processes, over pipes.
//
// Request:  op (1 byte: 'E' extract, 'R' render), parameter (u64: text
// budget or width), first page and page count (u64 each: the pages whose
// text an extract reads, every page from the first when the count is 0;
// both 0 for a render), memory limit (u64: bytes of private
// memory the helper may hold while it serves the request, 0 for none),
// length (u64), the PDF's bytes.
// Response: frames of status (1 byte, below), length (u64) and payload,
// ended by the first frame whose status is final (ok, error or out of
// memory). An extract sends the document's information (an encoded RawInfo
// without text) as soon as the document is open, then one frame a page read,
// so that what was read survives a page that runs out of memory. Final
// payloads: the error's text, the PNG bytes of a render, nothing otherwise.
// Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "pdfx/document.h"

namespace nuvra::pdfx {

inline constexpr char kOpExtract = 'E';
inline constexpr char kOpRender = 'R';
inline constexpr std::size_t kRequestHeadSize = 41;

inline constexpr char kStatusOk = 0;
inline constexpr char kStatusError = 1;
// The request needed more memory than its limit: no payload, and the helper
// serves nothing more (what was refused memory may be in any state); it ends
// when its input is closed.
inline constexpr char kStatusOutOfMemory = 2;
// Not final: an extract's document information (RawInfo without text).
inline constexpr char kStatusInfo = 3;
// Not final: one page's cleaned text, its index (u64) first.
inline constexpr char kStatusPage = 4;

inline bool FinalStatus(char status) { return status != kStatusInfo && status != kStatusPage; }

// A request's fields before its memory limit and the PDF.
struct Request {
  char op;
  uint64_t param;  // text budget or width
  uint64_t first_page = 0;
  uint64_t page_count = 0;  // 0: every page from first_page on
};

// Whether the helper holds to a request's memory limit. A sanitizer reserves
// terabytes of shadow memory, which a limit on private memory counts, and
// replaces the allocator: a sanitizer build (tests only) runs unlimited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHelperMemoryLimited = false;
#else
inline constexpr bool kHelperMemoryLimited = true;
#endif

void PutU64(std::string& out, uint64_t v);
uint64_t GetU64(const char* p);

std::string EncodeRawInfo(const RawInfo& info);
Result<RawInfo> DecodeRawInfo(std::string_view payload);

}  // namespace nuvra::pdfx
