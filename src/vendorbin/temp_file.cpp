/*
 * Writes bytes to a new, uniquely named temporary file, which TempFileGuard removes again.
 * TempExtension keeps the suffix from the last dot. WriteTempFile builds the name from TMPDIR, the
 * prefix, a new UUID and that suffix. It creates the file exclusively, writes in a loop, and
 * unlinks the file on any write or close failure.
 */
#include "vendorbin/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/uuid.h"
#include "config/env.h"

namespace nuvra::vendorbin {

std::string TempExtension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = file_name.substr(dot);
  // For example, "Clip.MP4" gives ".mp4", while "dir.v2/data" gives "" because a "/" follows the
  // dot, and "name" gives "".
  if (ext.find('/') != std::string_view::npos) return {};
  std::string out(ext);
  for (char& c : out) {
    // Only ASCII capitals are lowered; other bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::filesystem::path> WriteTempFile(std::string_view bytes, std::string_view prefix,
                                            std::string_view file_name) {
  std::filesystem::path dir = config::Get("TMPDIR", "/tmp");
  std::filesystem::path path = dir / fmt::format("{}{}{}", prefix, base::NewUUID(), TempExtension(file_name));
  // A fresh name, never an existing file or a link planted under it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::IO(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done. EINTR retries the same
  // write.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Error::IO(fmt::format("write {}: {}", path.string(), std::strerror(err))));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Error::IO(fmt::format("close {}: {}", path.string(), std::strerror(err))));
  }
  return path;
}

TempFileGuard::~TempFileGuard() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a file that is already gone is
  // ignored.
  std::filesystem::remove(path_, ec);
}

}  // namespace nuvra::vendorbin
