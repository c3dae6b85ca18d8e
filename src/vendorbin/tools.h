// The outside programs of content extraction and previews: where they are
// configured, how much output each run may give, and the platform names used
// in download addresses and log lines.
//
// Settings are read from the environment at each call. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::vendorbin {

// Output caps of the system's runs.
inline constexpr std::size_t kFfprobeOutputCap = 20u << 20;  // 20 MiB
inline constexpr std::size_t kFfmpegOutputCap = 20u << 20;   // 20 MiB
inline constexpr std::size_t kPythonOutputCap = 5u << 20;    // 5 MiB

// FFMPEG_BINARY_PATH, FFPROBE_BINARY_PATH, PYTHON_BINARY_PATH, or "ffmpeg",
// "ffprobe", "python3" when unset or empty. A name without a directory is
// looked up on PATH when run.
std::string FfmpegPath();
std::string FfprobePath();
std::string PythonPath();

// The platform key of the FFmpeg download table, such as "linux-amd64".
std::string PlatformKey();
// The platform label of download names and log lines, such as "linux-x64"
// ("windows" written "win32", "amd64" written "x64").
std::string PlatformLabel();

// One row of the FFmpeg download table.
struct FfmpegTarget {
  std::string asset;        // the build's name, also its top folder in the archive
  std::string archive_ext;  // ".tar.xz" or ".zip"
};
// The row of a platform key; none for macOS and unknown platforms.
std::optional<FfmpegTarget> FfmpegTargetFor(std::string_view platform_key);

}  // namespace nuvra::vendorbin
