#include "vendorbin/tools.h"

#include <sys/utsname.h>

#include "config/env.h"

namespace nuvra::vendorbin {

std::string FfmpegPath() { return config::Get("FFMPEG_BINARY_PATH", "ffmpeg"); }
std::string FfprobePath() { return config::Get("FFPROBE_BINARY_PATH", "ffprobe"); }
std::string PythonPath() { return config::Get("PYTHON_BINARY_PATH", "python3"); }

namespace {

// The processor's name as the download tables spell it.
std::string Arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return std::string(m);
}

}  // namespace

std::string PlatformKey() { return "linux-" + Arch(); }

std::string PlatformLabel() {
  std::string arch = Arch();
  return "linux-" + (arch == "amd64" ? std::string("x64") : arch);
}

std::optional<FfmpegTarget> FfmpegTargetFor(std::string_view platform_key) {
  if (platform_key == "linux-amd64") return FfmpegTarget{"ffmpeg-n8.1-latest-linux64-lgpl-8.1", ".tar.xz"};
  if (platform_key == "linux-arm64") return FfmpegTarget{"ffmpeg-n8.1-latest-linuxarm64-lgpl-8.1", ".tar.xz"};
  if (platform_key == "windows-amd64") return FfmpegTarget{"ffmpeg-n8.1-latest-win64-lgpl-8.1", ".zip"};
  if (platform_key == "windows-arm64") return FfmpegTarget{"ffmpeg-n8.1-latest-winarm64-lgpl-8.1", ".zip"};
  return std::nullopt;
}

}  // namespace nuvra::vendorbin
