// Test helper: runs a check in a child process whose address space is
// capped, as `ulimit -v` would, to show that a refusal allocates little.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>

namespace nuvra::imaging::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCanCapMemory = false;  // the sanitizer reserves terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCanCapMemory = false;
#else
inline constexpr bool kCanCapMemory = true;
#endif
#else
inline constexpr bool kCanCapMemory = true;
#endif

// Runs check in a child whose address space may grow by at most `extra`
// bytes beyond what it has now (as `ulimit -v` would); true when check
// returned true there.
inline bool UnderMemoryCap(size_t extra, const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extra;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nuvra::imaging::testing
