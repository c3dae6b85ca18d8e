// WithTempFile: a file's bytes in a private temporary file while an outside
// program reads them.
//
// The file is "<TMPDIR or /tmp>/<prefix><random UUID><extension>", where the
// extension is the file name's own, lower-cased (the statistics script
// dispatches on it). It is created new with permissions 0600 and removed
// after the function returns, whatever the outcome, also when the function
// throws.
//
// Re-entrant: every call has its own random name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "apperr/error.h"

namespace nuvra::vendorbin {

// The file name's text from its last "." on, lower-cased, when no "/"
// follows that "."; empty otherwise.
std::string TempExtension(std::string_view file_name);

// Writes bytes to a new temporary file named as above and returns its path.
// On failure nothing is left behind.
Result<std::filesystem::path> WriteTempFile(std::string_view bytes, std::string_view prefix,
                                            std::string_view file_name);

// Removes its file when it goes.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::filesystem::path path_;
};

// Calls fn with the path of a temporary copy of bytes; fn returns a Result.
template <class Fn>
auto WithTempFile(std::string_view bytes, std::string_view prefix, std::string_view file_name, Fn&& fn)
    -> decltype(fn(std::declval<const std::string&>())) {
  auto path = WriteTempFile(bytes, prefix, file_name);
  if (!path) return Fail(path.error());
  TempFileGuard guard(*path);
  return fn(path->string());
}

}  // namespace nuvra::vendorbin
