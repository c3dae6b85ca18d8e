// A throwaway sshd for the benchmarks that measure against OpenSSH's own
// tools: run in the foreground on loopback with its own configuration and
// keys, admitting this user by key. Header-only; each benchmark links it
// into its own program.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "outside_tools.h"

namespace nuvra::bench {

namespace fs = std::filesystem;

// Runs a shell command; gives up when it fails.
inline void RunOrDie(const std::string& command) {
  if (std::system(command.c_str()) != 0) DieOf("sshd", "failed: " + command);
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
    g_server = pid_;
    for (int i = 0; i < 400 && !Answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Answers(port_)) DieOf("sshd", "it does not answer; see " + (dir / "sshd.log").string());
  }
  ~SSHD() {
    g_server = -1;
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
