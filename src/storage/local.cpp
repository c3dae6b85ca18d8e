#include "storage/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "mimetype/lookup.h"
#include "storage/containment.h"
#include "storage/fs_util.h"
#include "storage/js_time.h"
#include "storage/trash.h"

namespace nuvra::storage {

namespace {

constexpr std::string_view kUnknownMime = "application/octet-stream";

Error ReadError(std::string_view detail) { return Error::IO(fmt::format("Failed to read local file: {}", detail)); }

// Birth and modification time of the file that path leads to, and its size.
struct FileTimes {
  int64_t size = 0;
  Time modified{};
  Time born{};
};

// statx gives the birth time where the file system records one; otherwise,
// and where statx itself is missing, the modification time stands in.
int StatTimes(const std::string& path, FileTimes* out) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    out->size = static_cast<int64_t>(sx.stx_size);
    out->modified = internal::ModTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    out->born = (sx.stx_mask & STATX_BTIME) ? internal::ModTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                              : out->modified;
    return 0;
  }
  if (errno != ENOSYS) return errno;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  out->size = st.st_size;
  out->modified = internal::ModTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out->born = out->modified;
  return 0;
}

}  // namespace

jsonobj::Object ToJSON(const FolderCountEstimate& estimate) {
  jsonobj::Object o;
  o.Set("fileCount", estimate.file_count);
  o.Set("approximate", estimate.approximate);
  return o;
}

Local::Local(helpers::ResourceBudget* budget) : budget_(budget) {}

helpers::ResourceBudget& Local::budget() const { return budget_ != nullptr ? *budget_ : helpers::ProcessBudget(); }

Status Local::Authenticate(const base::Context&, const Credentials&) { return {}; }

Result<std::string> Local::GetFileContent(const base::Context&, const std::string& path, const std::string& root) {
  if (!root.empty() && !IsPathContained(path, root, false)) {
    return Fail(fmt::format("Refusing to read {}: outside the connected volume's root ({})", path, root));
  }
  log_.Log("Reading file content: {}", path);
  // Non-blocking, so that a pipe under the path cannot stall the caller.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ReadError(internal::NodeErrMessage(errno, "open", path)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return std::unexpected(ReadError(fmt::format("stat {}: {}", path, internal::SystemErrorText(errno))));
  }
  std::string content;
  try {
    content.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError(fmt::format("{} is too large to hold in memory", path)));
  } catch (const std::length_error&) {
    return std::unexpected(ReadError(fmt::format("{} is too large to hold in memory", path)));
  }
  size_t done = 0;
  while (done < content.size()) {
    const size_t piece = std::min(content.size() - done, static_cast<size_t>(kReadPieceSize));
    const ssize_t n = pread(fd, content.data() + done, piece, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError(fmt::format("read {}: {}", path, internal::SystemErrorText(errno))));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
    budget().Pace(n);
  }
  content.resize(done);
  return content;
}

Result<FileMetadata> Local::GetFileMetadata(const base::Context&, const std::string& path) {
  log_.Log("Fetching metadata for file: {}", path);
  FileTimes times;
  if (const int err = StatTimes(path, &times); err != 0) {
    return std::unexpected(Error::IO(
        fmt::format("Failed to get local file metadata: {}", internal::NodeErrMessage(err, "stat", path))));
  }
  FileMetadata meta;
  meta.ID = path;
  meta.Name = internal::BaseName(path);
  meta.MimeType = mimetype::LookupOr(meta.Name, kUnknownMime);
  meta.CreatedTime = JsTime(times.born);
  meta.ModifiedTime = JsTime(times.modified);
  meta.Size = times.size;
  return meta;
}

Status Local::DeleteFile(const base::Context&, const std::string& path, const std::string& root) {
  if (!root.empty() && !IsPathContained(path, root, false)) {
    return Fail(fmt::format("Refusing to delete {}: outside the connected volume's root ({})", path, root));
  }
  log_.Log("Moving to trash: {}", path);
  Status moved = MoveToTrash(path);
  if (!moved) {
    log_.Error("Failed to delete local file: {}", path);
    return std::unexpected(Error::IO(fmt::format("Failed to delete local file: {}", moved.error().message())));
  }
  return {};
}

}  // namespace nuvra::storage
