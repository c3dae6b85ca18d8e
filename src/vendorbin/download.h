// Downloads of outside tools that are configured at an absolute path where
// no file is yet: FFmpeg's ffmpeg and ffprobe, and a Python runtime.
//
// A download is unpacked only when the archive has at least 10,000,000
// bytes and its SHA-256 digest matches the digest configured for its file
// name; no digests ship with the backend, so unless the user configures one
// nothing is ever downloaded. Downloads are bounded in time and size, a
// failed preparation waits out a back-off before the next attempt (so a
// missing tool does not cost a download per video file), and an archive is
// unpacked into a private staging folder inside the tool's own folder, from
// which only the expected files are moved into place, never replacing an
// existing entry.
//
// Settings (read from the environment at each preparation):
//   NUVRA_FFMPEG_DOWNLOAD_URL  base address of the FFmpeg build archives
//   NUVRA_PYTHON_DOWNLOAD_URL  base address of the Python runtime archives
//   NUVRA_DOWNLOAD_SHA256      "<archive file name>=<64 hex digits>", several
//                              separated by commas or white space
//
// Thread-safe; the preparations are meant to be run through Once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace nuvra::vendorbin {

struct DownloadSettings {
  std::string ffmpeg_path;   // FFMPEG_BINARY_PATH or "ffmpeg"
  std::string ffprobe_path;  // FFPROBE_BINARY_PATH or "ffprobe"
  std::string python_path;   // PYTHON_BINARY_PATH or "python3"
  std::string platform_key;    // "linux-amd64"
  std::string platform_label;  // "linux-x64"
  std::string ffmpeg_base_url;
  std::string python_base_url;
  // Expected SHA-256 digest (lower-case hex) by archive file name.
  std::map<std::string, std::string, std::less<>> sha256;

  std::uint64_t min_archive_bytes = 10'000'000;
  std::uint64_t max_archive_bytes = 1ull << 30;
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  // After a failed preparation, further preparations of that tool download
  // nothing until this has passed.
  std::chrono::milliseconds retry_after = std::chrono::hours(1);

  static DownloadSettings FromEnvironment();
};

// Parses NUVRA_DOWNLOAD_SHA256's form; malformed entries are skipped.
std::map<std::string, std::string, std::less<>> ParseDigestList(std::string_view text);

// The preparations with their back-off state.
class ToolDownloader {
 public:
  // True when both configured programs are present at their absolute paths
  // (after a download when they were missing).
  bool DownloadFfmpeg(const DownloadSettings& settings);
  // True when the configured interpreter is present at its absolute path.
  bool DownloadPython(const DownloadSettings& settings);

 private:
  bool InBackoff(const std::string& key, const DownloadSettings& settings);
  void RecordFailure(const std::string& key);

  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at_;
};

// The process-wide preparations, with the settings of the environment; pass
// them to Once under the keys "ffmpeg" and "python".
bool DownloadFfmpeg();
bool DownloadPython();

// GET url into dest (created or truncated), following redirects, within the
// settings' time and size limits. Status other than 200: "GET <url> -> <status>".
Status Download(const std::string& url, const std::filesystem::path& dest, const DownloadSettings& settings);
// Succeeds when the file has at least min bytes; otherwise removes it and
// fails quoting its first 500 bytes.
Status AssertRealArchive(const std::filesystem::path& path, std::uint64_t min, std::string_view name);
// Fails unless the file's SHA-256 digest is the expected one.
Status CheckDigest(const std::filesystem::path& path, std::string_view expected);
// Unpacks the two programs of an FFmpeg archive into dest_dir.
Status ExtractFfmpeg(const std::filesystem::path& archive, const std::string& asset, const std::string& archive_ext,
                     const std::filesystem::path& dest_dir, const std::string& ffmpeg_path,
                     const std::string& ffprobe_path);
// Runs an unpacking command to its end: "<program> failed: <error> <output>".
Status RunUnpack(const std::string& program, const std::vector<std::string>& args);

}  // namespace nuvra::vendorbin
