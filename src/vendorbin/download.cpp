#include "vendorbin/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/context.h"
#include "config/env.h"
#include "hashing/digest.h"
#include "helpers/child_process.h"
#include "httpclient/client.h"
#include "jsutil/text.h"
#include "logx/logger.h"
#include "vendorbin/temp_file.h"
#include "vendorbin/tools.h"

namespace nuvra::vendorbin {

namespace fs = std::filesystem;

namespace {

const logx::Logger& Log() {
  static const logx::Logger log("LazyBinaryService");
  return log;
}

constexpr std::string_view kDefaultFfmpegBase = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";

std::string JoinUrl(std::string_view base, std::string_view name) {
  std::string url(base);
  if (!url.empty() && url.back() != '/') url += '/';
  return url + std::string(name);
}

std::string ErrnoText(int err) { return std::strerror(err); }

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A fresh private folder inside dir for unpacking.
Result<fs::path> MakeStaging(const fs::path& dir) {
  std::string pattern = (dir / ".unpack-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Error::IO(fmt::format("create a staging folder in {}: {}", dir.string(), ErrnoText(errno))));
  }
  return fs::path(pattern);
}

class StagingGuard {
 public:
  explicit StagingGuard(fs::path p) : path_(std::move(p)) {}
  ~StagingGuard() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  fs::path path_;
};

// Moves a regular file (not a link) from the staging folder to its place.
Status MoveRegularFile(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::IO(fmt::format("{} is not a regular file in the archive", from.filename().string())));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::IO(fmt::format("move {} to {}: {}", from.string(), to.string(), ErrnoText(errno))));
  }
  return {};
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Unpacks a Python runtime archive: into staging first; the interpreter must
// be a regular file inside it; then every top-level entry moves into dest,
// none replacing an existing one.
Status ExtractPython(const fs::path& archive, const fs::path& dest, const fs::path& interpreter) {
  auto staging = MakeStaging(dest);
  if (!staging) return Fail(staging.error());
  StagingGuard guard(*staging);
  if (auto st = RunUnpack("tar", {"xzf", archive.string(), "-C", staging->string(), "--no-same-owner",
                                  "--no-same-permissions"});
      !st) {
    return st;
  }
  fs::path rel = interpreter.lexically_relative(dest);
  std::error_code ec;
  fs::path root = fs::canonical(*staging, ec);
  fs::path found = ec ? fs::path() : fs::canonical(*staging / rel, ec);
  auto [end, _] = std::mismatch(root.begin(), root.end(), found.begin(), found.end());
  if (ec || end != root.end() || !fs::is_regular_file(found, ec)) {
    return Fail(Error::IO(fmt::format("the archive holds no interpreter at {}", rel.string())));
  }
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(*staging, ec)) entries.push_back(entry.path().filename());
  if (ec) return Fail(Error::IO(fmt::format("read {}: {}", staging->string(), ec.message())));
  for (const auto& name : entries) {
    if (fs::exists(fs::symlink_status(dest / name, ec))) {
      return Fail(Error::IO(fmt::format("{} already exists and is not replaced", (dest / name).string())));
    }
  }
  for (const auto& name : entries) {
    if (::rename((*staging / name).c_str(), (dest / name).c_str()) != 0) {
      return Fail(Error::IO(fmt::format("move {} into {}: {}", name.string(), dest.string(), ErrnoText(errno))));
    }
  }
  return {};
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseDigestList(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(", \t\r\n", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view item = text.substr(i, j - i);
    std::size_t eq = item.rfind('=');
    if (eq != std::string_view::npos && eq > 0 && IsHex64(item.substr(eq + 1))) {
      out[std::string(item.substr(0, eq))] = jsutil::ASCIILower(std::string(item.substr(eq + 1)));
    }
    i = j + 1;
  }
  return out;
}

DownloadSettings DownloadSettings::FromEnvironment() {
  DownloadSettings s;
  s.ffmpeg_path = FfmpegPath();
  s.ffprobe_path = FfprobePath();
  s.python_path = PythonPath();
  s.platform_key = PlatformKey();
  s.platform_label = PlatformLabel();
  s.ffmpeg_base_url = config::Get("NUVRA_FFMPEG_DOWNLOAD_URL", kDefaultFfmpegBase);
  s.python_base_url = config::Get("NUVRA_PYTHON_DOWNLOAD_URL");
  s.sha256 = ParseDigestList(config::Get("NUVRA_DOWNLOAD_SHA256"));
  return s;
}

Status Download(const std::string& url, const fs::path& dest, const DownloadSettings& settings) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::IO(fmt::format("open {}: {}", dest.string(), ErrnoText(errno))));
  httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "tovk_backend-lazy-binary"}};
  req.follow_redirects = true;
  req.timeout = settings.timeout;
  int status = 0;
  std::uint64_t received = 0;
  std::optional<Error> failure;
  auto resp = httpclient::Stream(
      base::Context::Background(), req,
      [&](const httpclient::Response& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        received += chunk.size();
        if (received > settings.max_archive_bytes) {
          failure = Error::IO(fmt::format("GET {}: more than {} bytes", url, settings.max_archive_bytes));
          return false;
        }
        if (!helpers::WriteAll(fd, chunk)) {
          failure = Error::IO(fmt::format("write {}: {}", dest.string(), ErrnoText(errno)));
          return false;
        }
        return true;
      });
  int close_rc = ::close(fd);
  if (!resp) return Fail(resp.error());
  if (status != 200) return Fail(fmt::format("GET {} -> {}", url, status));
  if (failure) return Fail(*failure);
  if (close_rc != 0) return Fail(Error::IO(fmt::format("close {}: {}", dest.string(), ErrnoText(errno))));
  return {};
}

Status AssertRealArchive(const fs::path& path, std::uint64_t min, std::string_view name) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Fail(Error::IO(fmt::format("{}: {}", path.string(), ec.message())));
  if (size >= min) return {};
  std::string head(500, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  fs::remove(path, ec);
  return Fail(fmt::format("{}: downloaded file is only {} bytes - not a real archive. Response started with: {}", name,
                          size, head));
}

Status CheckDigest(const fs::path& path, std::string_view expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::IO(fmt::format("open {}: {}", path.string(), ErrnoText(errno))));
  hashing::Digest digest(hashing::Algorithm::kSHA256);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.Update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return Fail(Error::IO(fmt::format("read {}", path.string())));
  std::string got = digest.HexFinal();
  if (got != jsutil::ASCIILower(std::string(expected))) {
    return Fail(Error::Corruption(
        fmt::format("{}: SHA-256 digest {} does not match the expected {}", path.filename().string(), got, expected)));
  }
  return {};
}

Status RunUnpack(const std::string& program, const std::vector<std::string>& args) {
  helpers::RunOptions options;
  options.spawn.program = program;
  options.spawn.args = args;
  options.spawn.env = helpers::CurrentEnvironment();
  options.max_output = 64u << 10;
  auto result = helpers::RunProgram(base::Context::Background(), std::move(options));
  if (!result) return Fail(fmt::format("{} failed: {} ", program, result.error().message()));
  if (!result->status.Success()) {
    std::string output = result->out + result->err;
    std::size_t b = output.find_first_not_of(" \t\r\n");
    std::size_t e = output.find_last_not_of(" \t\r\n");
    output = b == std::string::npos ? std::string() : output.substr(b, e - b + 1);
    return Fail(fmt::format("{} failed: {} {}", program, result->status.Text(), output));
  }
  return {};
}

Status ExtractFfmpeg(const fs::path& archive, const std::string& asset, const std::string& archive_ext,
                     const fs::path& dest_dir, const std::string& ffmpeg_path, const std::string& ffprobe_path) {
  std::string ffmpeg_name = fs::path(ffmpeg_path).filename().string();
  std::string ffprobe_name = fs::path(ffprobe_path).filename().string();
  auto staging = MakeStaging(dest_dir);
  if (!staging) return Fail(staging.error());
  StagingGuard guard(*staging);
  Status st;
  if (archive_ext == ".tar.xz") {
    st = RunUnpack("tar", {"xJf", archive.string(), "-C", staging->string(), "--strip-components=2",
                           "--no-same-owner", "--no-same-permissions", asset + "/bin/" + ffmpeg_name,
                           asset + "/bin/" + ffprobe_name});
  } else {
    st = RunUnpack("unzip", {"-j", "-o", archive.string(), asset + "/bin/" + ffmpeg_name,
                             asset + "/bin/" + ffprobe_name, "-d", staging->string()});
  }
  if (!st) return st;
  if (auto m = MoveRegularFile(*staging / ffmpeg_name, dest_dir / ffmpeg_name); !m) return m;
  return MoveRegularFile(*staging / ffprobe_name, dest_dir / ffprobe_name);
}

bool ToolDownloader::InBackoff(const std::string& key, const DownloadSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failed_at_.find(key);
  return it != failed_at_.end() && std::chrono::steady_clock::now() - it->second < settings.retry_after;
}

void ToolDownloader::RecordFailure(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  failed_at_[key] = std::chrono::steady_clock::now();
}

bool ToolDownloader::DownloadFfmpeg(const DownloadSettings& s) {
  if (!IsAbsolute(s.ffmpeg_path) || !IsAbsolute(s.ffprobe_path)) return false;
  if (Exists(s.ffmpeg_path) && Exists(s.ffprobe_path)) return true;
  auto target = FfmpegTargetFor(s.platform_key);
  if (!target) return false;
  if (InBackoff("ffmpeg", s)) return false;

  std::string archive_name = target->asset + target->archive_ext;
  Status st = [&]() -> Status {
    auto digest = s.sha256.find(archive_name);
    if (digest == s.sha256.end()) {
      return Fail(fmt::format("no SHA-256 digest is configured for {}; it is not downloaded", archive_name));
    }
    Log().Log("Downloading ffmpeg/ffprobe for {} (one-time, ~100-150MB)...", s.platform_label);
    fs::path dest_dir = fs::path(s.ffmpeg_path).parent_path();
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return Fail(Error::IO(fmt::format("create {}: {}", dest_dir.string(), ec.message())));
    fs::path archive = dest_dir / ("download" + target->archive_ext);
    TempFileGuard remove_archive(archive);
    if (auto d = Download(JoinUrl(s.ffmpeg_base_url, archive_name), archive, s); !d) return d;
    if (auto a = AssertRealArchive(archive, s.min_archive_bytes, "ffmpeg"); !a) return a;
    if (auto c = CheckDigest(archive, digest->second); !c) return c;
    return ExtractFfmpeg(archive, target->asset, target->archive_ext, dest_dir, s.ffmpeg_path, s.ffprobe_path);
  }();
  if (!st) {
    Log().Warn("Failed to download ffmpeg: {}", st.error().message());
    RecordFailure("ffmpeg");
    return false;
  }
  if (!Exists(s.ffmpeg_path) || !Exists(s.ffprobe_path)) {
    Log().Log("ffmpeg download finished but the binaries were not found after extraction");
    RecordFailure("ffmpeg");
    return false;
  }
  ::chmod(s.ffmpeg_path.c_str(), 0755);
  ::chmod(s.ffprobe_path.c_str(), 0755);
  Log().Log("ffmpeg/ffprobe ready");
  return true;
}

bool ToolDownloader::DownloadPython(const DownloadSettings& s) {
  if (!IsAbsolute(s.python_path)) return false;
  if (Exists(s.python_path)) return true;
  if (InBackoff("python", s)) return false;

  std::string archive_name = "python-" + s.platform_label + ".tar.gz";
  fs::path dest = fs::path(s.python_path).lexically_normal().parent_path().parent_path();
  Status st = [&]() -> Status {
    // The runtime's own folder, never the file system's root.
    if (dest.empty() || dest == dest.root_path()) {
      return Fail(fmt::format("{} is not inside a folder of its own; no runtime is unpacked for it", s.python_path));
    }
    auto digest = s.sha256.find(archive_name);
    if (digest == s.sha256.end()) {
      return Fail(fmt::format("no SHA-256 digest is configured for {}; it is not downloaded", archive_name));
    }
    if (s.python_base_url.empty()) return Fail(std::string("no download address is configured"));
    Log().Log("Downloading Python runtime for {} (one-time, ~100-120MB)...", s.platform_label);
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return Fail(Error::IO(fmt::format("create {}: {}", dest.string(), ec.message())));
    fs::path archive = dest / "download.tar.gz";
    TempFileGuard remove_archive(archive);
    if (auto d = Download(JoinUrl(s.python_base_url, archive_name), archive, s); !d) return d;
    if (auto a = AssertRealArchive(archive, s.min_archive_bytes, "python"); !a) return a;
    if (auto c = CheckDigest(archive, digest->second); !c) return c;
    return ExtractPython(archive, dest, fs::path(s.python_path).lexically_normal());
  }();
  if (!st) {
    Log().Warn("Failed to download Python runtime: {}", st.error().message());
    RecordFailure("python");
    return false;
  }
  if (!Exists(s.python_path)) {
    Log().Log("Python download finished but the interpreter was not found after extraction");
    RecordFailure("python");
    return false;
  }
  ::chmod(s.python_path.c_str(), 0755);
  Log().Log("Python runtime ready");
  return true;
}

namespace {
ToolDownloader& ProcessDownloader() {
  static ToolDownloader* d = new ToolDownloader();
  return *d;
}
}  // namespace

bool DownloadFfmpeg() { return ProcessDownloader().DownloadFfmpeg(DownloadSettings::FromEnvironment()); }
bool DownloadPython() { return ProcessDownloader().DownloadPython(DownloadSettings::FromEnvironment()); }

}  // namespace nuvra::vendorbin
