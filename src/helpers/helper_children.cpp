/*
 * Tracks long-running helper children by name and stops helpers left behind by an earlier run.
 * RegisterHelperChild writes a pid file next to the database and records the child in a
 * process-wide table. HelperExited removes the table entry only when it is that same child, and it
 * deletes the pid file. KillAllHelpers sends SIGTERM to every registered child. KillStaleHelper
 * reads a leftover pid file and stops that process only if /proc shows it runs the expected
 * program under this user.
 */
#include "helpers/helper_children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/env.h"
#include "jsutil/text.h"

namespace nuvra::helpers {
namespace {

namespace fs = std::filesystem;

// 30 probes 100 ms apart give SIGTERM about three seconds before SIGKILL.
constexpr int kStaleProbes = 30;
constexpr auto kStaleProbeGap = std::chrono::milliseconds(100);

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ChildProcess>> children;
};

Table& Helpers() {
  static Table* table = new Table();  // never destroyed: children may exit during process exit
  return *table;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// A decimal integer with an optional sign, nothing else.
std::optional<long long> ParseDecimal(std::string_view s) {
  // from_chars rejects a leading '+', so it is stripped first. A lone "+" becomes empty and is
  // rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void WritePidFile(const fs::path& path, int pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A pid file that cannot be opened is skipped, and the helper still runs.
  if (fd < 0) return;
  std::string text = std::to_string(pid);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The arguments of a process from /proc/<pid>/cmdline.
std::vector<std::string> ProcessArgs(int pid) {
  std::vector<std::string> args;
  auto text = ReadSmallFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // cmdline ends each argument with a NUL, so "a\0b\0" yields "a" and "b" and no empty last
    // argument.
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

bool IsScript(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  char head[2] = {};
  // A file starting with "#!" counts as a script; a shorter file fails the read.
  return f.read(head, 2) && head[0] == '#' && head[1] == '!';
}

bool OwnedByThisUser(int pid) {
  struct stat st {};
  // The owner of /proc/<pid> is compared with this process's effective user.
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

fs::path HelperPidDir() {
  // Pid files live in the database's directory; a bare file name has an empty parent, which maps
  // to ".".
  fs::path db = config::Get("DATABASE_PATH", "./data/tovk.sqlite");
  fs::path dir = db.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

fs::path HelperPidFile(std::string_view name) { return HelperPidDir() / fmt::format("{}.pid", name); }

void RegisterHelperChild(const std::shared_ptr<ChildProcess>& child, const std::string& name) {
  if (!child || child->pid() <= 0) return;
  WritePidFile(HelperPidFile(name), child->pid());
  Table& t = Helpers();
  std::lock_guard lock(t.mu);
  // Replaces any earlier child registered under the same name.
  t.children[name] = child;
}

void HelperExited(const std::string& name, const ChildProcess* child) {
  {
    Table& t = Helpers();
    std::lock_guard lock(t.mu);
    auto it = t.children.find(name);
    // The pointer check keeps a late exit of an older child from removing a newer child registered
    // under the same name.
    if (it != t.children.end() && it->second.get() == child) t.children.erase(it);
  }
  std::error_code ec;
  fs::remove(HelperPidFile(name), ec);
}

void KillAllHelpers() {
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    Table& t = Helpers();
    std::lock_guard lock(t.mu);
    for (const auto& [name, child] : t.children) children.push_back(child);
  }
  // Signals are sent outside the table lock; Signal fails quietly for children already reaped.
  for (const auto& child : children) (void)child->Signal(SIGTERM);
}

std::shared_ptr<ChildProcess> HelperChild(const std::string& name) {
  Table& t = Helpers();
  std::lock_guard lock(t.mu);
  auto it = t.children.find(name);
  return it == t.children.end() ? nullptr : it->second;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // EPERM still means the process exists, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The state follows the command name, which ends at the last ")".
  std::size_t close = stat->rfind(')');
  // Example: in "12 (a) b) S 1", rfind finds the ")" before " S", and the state is two characters
  // after it. An unparsable line counts as alive.
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  // Z is a zombie and X is dead; both count as gone.
  return state != 'Z' && state != 'X';
}

bool IsRunningBinary(int pid, std::string_view program) {
  if (pid <= 0 || !OwnedByThisUser(pid)) return false;
  auto found = LookPath(program);
  if (!found) return false;
  std::error_code ec;
  // canonical resolves symlinks, matching the resolved target that /proc/<pid>/exe shows.
  fs::path want = fs::canonical(*found, ec);
  if (ec) return false;

  fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec) {
    // A binary replaced on disk since it was started shows as "(deleted)".
    if (exe == want || exe.string() == want.string() + " (deleted)") return true;
  }
  if (!IsScript(want)) return false;

  // A script runs as its interpreter with the script's path as the first
  // argument, or the second when the "#!" line passes the interpreter one.
  std::vector<std::string> args = ProcessArgs(pid);
  fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  // Only args[1] and args[2] are tried, the two places a script path can sit.
  for (std::size_t i = 1; i < args.size() && i <= 2; ++i) {
    fs::path arg = args[i];
    if (arg.is_relative()) {
      // A relative argument is resolved against the process's cwd; with no readable cwd it is
      // skipped.
      if (cwd.empty()) continue;
      arg = cwd / arg;
    }
    fs::path resolved = fs::canonical(arg, ec);
    if (!ec && resolved == want) return true;
  }
  return false;
}

void KillStaleHelper(const std::string& name, const std::string& program, const logx::Logger& log) {
  fs::path file = HelperPidFile(name);
  auto text = ReadSmallFile(file);
  if (!text) return;
  std::error_code ec;
  // The file is removed before any checks, so it is used once even when the pid turns out to
  // belong to something else.
  fs::remove(file, ec);

  auto parsed = ParseDecimal(jsutil::TrimASCIISpace(*text));
  // Values outside 1 to pid_t's maximum are ignored.
  if (!parsed || *parsed <= 0 || *parsed > std::numeric_limits<pid_t>::max()) return;
  int pid = static_cast<int>(*parsed);
  // Never signals this process, nor a pid now reused by a different program.
  if (pid == ::getpid() || !IsRunningBinary(pid, program)) return;

  if (::kill(pid, SIGTERM) != 0) {
    log.Warn("Couldn't stop {} left running by a previous session (pid {}): {}", name, pid, ErrnoText(errno));
    return;
  }
  // Polls until the process is gone or the probes run out.
  for (int i = 0; i < kStaleProbes && ProcessAlive(pid); ++i) std::this_thread::sleep_for(kStaleProbeGap);
  if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
  log.Log("Stopped {} left running by a previous session (pid {})", name, pid);
}

}  // namespace nuvra::helpers
