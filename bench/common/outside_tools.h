// What the benchmarks that time our code against an outside tool share:
// the rounds argument, a work folder, reading a file, running the tool (with
// or without a shell) and giving up cleanly. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace nuvra::bench {

// A server the benchmark started (sshd, nginx), stopped when it gives up.
inline pid_t g_server = -1;

// Prints "bench NAME: message", stops the server and exits 1.
[[noreturn]] inline void DieOf(const char* bench, const std::string& message) {
  std::fprintf(stderr, "bench %s: %s\n", bench, message.c_str());
  if (g_server > 0) ::kill(g_server, SIGTERM);
  std::exit(1);
}

// The text as one word of a shell command.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The standard output of a shell command; gives up when it fails.
inline std::string Capture(const char* bench, const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) DieOf(bench, "cannot run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) DieOf(bench, "failed: " + command + "\n" + out);
  return out;
}

// What of a tool's output goes to /dev/null rather than to ours.
enum class Discard { kNothing, kOutput, kOutputAndErrors };

// Runs a program found on PATH and waits; its exit status, or -1.
inline int RunTool(const std::vector<std::string>& argv, Discard discard = Discard::kNothing) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard != Discard::kNothing) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (discard == Discard::kOutputAndErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rounds asked for by the first argument; 3 without one.
inline int Rounds(int argc, char** argv) { return argc > 1 ? std::max(1, std::atoi(argv[1])) : 3; }

// A fresh folder /tmp/nuvra-bench-NAME-XXXXXX; empty, the failure printed,
// when none could be made.
inline std::filesystem::path MakeWorkDir(std::string_view bench) {
  std::string path = "/tmp/nuvra-bench-" + std::string(bench) + "-XXXXXX";
  if (!::mkdtemp(path.data())) {
    std::perror("mkdtemp");
    return {};
  }
  return path;
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace nuvra::bench
