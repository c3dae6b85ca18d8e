// The inner steps of the media, statistics and office extractors: the line
// rules, the reading of ffprobe's and the statistics script's JSON, and the
// result builder shared by the two video entry points. Pure functions, safe
// from any thread; exposed for the extractors' tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "extract/metadata.h"
#include "media/mp4_video.h"

namespace nuvra::extract {

// Document texts longer than this many bytes are cut to this many UTF-16
// code units.
inline constexpr std::size_t kDocumentTextCap = 400000;

std::string CapDocumentText(std::string_view text);

// The lines joined by "\n".
std::string JoinLines(const std::vector<std::string>& lines);
// The non-empty texts joined by separator.
std::string JoinNonEmpty(std::string_view separator, const std::vector<std::string>& texts);
// The value rounded to 15 significant digits, as number text.
std::string PerlNumber(double value);

// The name of a Photoshop colour mode in the extracted text ("Bitmap",
// "Grayscale", "Indexed", "RGB", "CMYK", "Multichannel", "Duotone", "Lab"),
// empty for a mode without one.
std::string_view PSDColorModeName(int mode);

// "30000/1001" gives 29.97...; no "/", a zero denominator, or a result that
// is not finite and above 0 give 0.
double ParseFrameRate(std::string_view text);

// The record read from ffprobe's JSON output (-show_format -show_streams).
Result<media::VideoInfo> ParseFfprobeOutput(std::string_view json);

// The video extractors' result: an error becomes extractionError with a
// warning; a record becomes author, date and the descriptive lines.
Metadata VideoFields(const media::VideoInfo* info, const Error* err, std::string_view name);

// The statistics script's JSON output turned into the extractor's result.
Metadata StatsFields(std::string_view json, std::string_view name);

// Whether the lower-cased extension (with its dot) is handed to the
// statistics script.
bool IsStatsExtension(std::string_view lower_ext);

}  // namespace nuvra::extract
