// One frame of a video as a PNG thumbnail, taken by ffmpeg.
//
// Re-entrant: every call has its own temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::preview {

// ffmpeg's arguments for one frame at most 512 pixels wide (even height),
// taken one second in (seek) or from the start, written to output. With
// one_thread ffmpeg keeps to one thread (the resource budget is on).
std::vector<std::string> FrameArgs(const std::string& input, const std::string& output, bool seek, bool one_thread);

// Runs ffmpeg (FFMPEG_BINARY_PATH) into "<uuid>.tmp.png" beside output,
// again without the seek when a video shorter than a second gave no frame,
// and renames the frame onto output. The temporary file never outlives the
// call. Errors are the runner's (its "binary not found" included) or the
// rename's.
Status ExtractFrame(const base::Context& ctx, const std::string& input, const std::filesystem::path& output);

}  // namespace nuvra::preview
