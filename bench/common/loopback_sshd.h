// A throwaway sshd for the benchmarks that measure against OpenSSH's own
// tools: run in the foreground on loopback with its own configuration and
// keys, admitting this user by key. Header-only; each benchmark links it
// into its own program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nuvra::bench {

namespace fs = std::filesystem;

// The running sshd, so that a benchmark that gives up stops it too.
inline pid_t g_sshd = -1;

// Prints "bench NAME: message", stops the sshd and exits 1.
[[noreturn]] inline void DieOf(const char* bench, const std::string& message) {
  std::fprintf(stderr, "bench %s: %s\n", bench, message.c_str());
  if (g_sshd > 0) ::kill(g_sshd, SIGTERM);
  std::exit(1);
}

// Runs a shell command; gives up when it fails.
inline void RunOrDie(const std::string& command) {
  if (std::system(command.c_str()) != 0) DieOf("sshd", "failed: " + command);
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}


inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// sshd in the foreground with a configuration of its own in dir, admitting
// this user by key; stopped by the destructor.
class SSHD {
 public:
  SSHD(const fs::path& dir, int port) : dir_(dir), port_(port) {
    ::chmod(dir.c_str(), 0755);
    for (const char* name : {"host_key", "client_key"}) {
      RunOrDie(fmt::format("ssh-keygen -q -t ed25519 -N '' -C '' -f {} </dev/null", Quote((dir / name).string())));
    }
    std::ofstream(dir / "authorized_keys") << ReadFile(dir / "client_key.pub");
    ::chmod((dir / "authorized_keys").c_str(), 0644);
    if (::geteuid() == 0 && !fs::exists("/run/sshd")) fs::create_directories("/run/sshd");
    std::ofstream(dir / "sshd_config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nStrictModes no\n"
        "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nPrintMotd no\nPrintLastLog no\n",
        port, (dir / "host_key").string(), (dir / "sshd.pid").string(), (dir / "authorized_keys").string());
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string(), "-E",
                                     (dir / "sshd.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) DieOf("sshd", "cannot start");
    g_sshd = pid_;
    for (int i = 0; i < 400 && !Answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Answers(port_)) DieOf("sshd", "it does not answer; see " + (dir / "sshd.log").string());
  }
  ~SSHD() {
    g_sshd = -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  fs::path client_key() const { return dir_ / "client_key"; }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace nuvra::bench
