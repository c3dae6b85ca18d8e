/*
 * Installs the shipped statistics script as a file. InstallStatsScript creates the folder, sets
 * its mode to 0755, and compares any existing script byte for byte with the shipped text. Only
 * when they differ does it write a ".tmp" file and rename it over the script. StatsScriptPath runs
 * the installation once per process and keeps the outcome in a heap Result that lives for the rest
 * of the process.
 */
#include "vendorbin/stats_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "config/env.h"
#include "helpers/child_process.h"

namespace nuvra::vendorbin {

namespace fs = std::filesystem;

std::string_view EmbeddedStatsScriptData();

std::string_view EmbeddedStatsScript() { return EmbeddedStatsScriptData(); }

namespace {

bool HasBytes(const fs::path& path, std::string_view want) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream got;
  got << in.rdbuf();
  return got.str() == want;
}

}  // namespace

Result<fs::path> InstallStatsScript(const fs::path& scripts_dir) {
  std::error_code ec;
  fs::create_directories(scripts_dir, ec);
  if (ec) return Fail(Error::IO(fmt::format("mkdir {}: {}", scripts_dir.string(), ec.message())));
  // The folder's mode is replaced with 0755. The outcome of this call does not stop the
  // installation.
  fs::permissions(scripts_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  fs::path script = scripts_dir / "stats_extract.py";
  std::string_view text = EmbeddedStatsScript();
  // An identical file is returned without any write, so repeated starts leave the script
  // untouched.
  if (HasBytes(script, text)) return script;

  fs::path tmp = script;
  tmp += ".tmp";
  // O_NOFOLLOW refuses a symbolic link at the ".tmp" name. O_TRUNC clears a ".tmp" left over from
  // an earlier failed run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::IO(fmt::format("open {}: {}", tmp.string(), std::strerror(errno))));
  bool written = helpers::WriteAll(fd, text);
  // errno is saved before close, which may overwrite it. A close failure replaces the error only
  // when the write itself succeeded.
  int write_err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    write_err = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Error::IO(fmt::format("write {}: {}", tmp.string(), std::strerror(write_err))));
  }
  if (::rename(tmp.c_str(), script.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::IO(fmt::format("rename {}: {}", script.string(), std::strerror(err))));
  }
  return script;
}

Result<fs::path> StatsScriptPath() {
  static std::once_flag once;
  static Result<fs::path>* installed = nullptr;
  std::call_once(once, [] {
    fs::path previews = config::Get("PREVIEWS_PATH", "./data/previews");
    // With the default "./data/previews", normalising gives "data/previews", its parent is "data",
    // and the folder is "data/scripts".
    installed = new Result<fs::path>(InstallStatsScript(previews.lexically_normal().parent_path() / "scripts"));
  });
  return *installed;
}

}  // namespace nuvra::vendorbin
