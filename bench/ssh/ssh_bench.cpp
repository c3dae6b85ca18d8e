// The SSH provider against OpenSSH's own tools, on one sshd of this machine
// (loopback, its own configuration and keys): 2,000 C headers of this
// machine copied into a folder that the provider lists twice, first with
// every file hashed on the server and then unchanged with the first listing
// as the known files, against `rsync -a --list-only` of the same folder; then
// a 256 MiB file read whole by the provider against `sftp` getting it.
//
//   bench_ssh [files, default 2000]
//
// Run as root it logs in as a throwaway account with /bin/sh (see LoginUser).
// Needs sshd, ssh, sftp, ssh-keygen and rsync (scripts/setup-deps). Last line:
// "ssh: files=N first_list_files_per_s=A relist_ms=B read_mb_per_s=C
// rsync_list_ratio=R sftp_read_ratio=S", the ratios being the peer's time
// over ours.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback_sshd.h"
#include "storage/js_time.h"
#include "storage/ssh.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nuvra::bench::CurrentUser;
using nuvra::bench::FreePort;
using nuvra::bench::Quote;
using nuvra::bench::ReadFile;
using nuvra::bench::SSHD;
using Clock = std::chrono::steady_clock;

constexpr int64_t kReadBytes = int64_t{256} << 20;

[[noreturn]] void Die(const std::string& message) { nuvra::bench::DieOf("ssh", message); }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}


// Copies up to `files` C headers of this machine into root, keeping their
// folders; returns how many.
int CopyHeaders(const fs::path& root, int files) {
  std::vector<fs::path> headers;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".h") headers.push_back(it->path());
  }
  std::sort(headers.begin(), headers.end());
  if (static_cast<int>(headers.size()) > files) headers.resize(static_cast<size_t>(files));
  for (const fs::path& h : headers) {
    const fs::path to = root / fs::relative(h, "/usr/include");
    fs::create_directories(to.parent_path());
    fs::copy_file(h, to, fs::copy_options::overwrite_existing);
  }
  return static_cast<int>(headers.size());
}

// As root, the login is a throwaway account with a plain shell: every hash
// command starts the login's shell, and root's may read start-up files that
// cost seconds (a version manager's set-up), which would time those instead
// of the provider. Removed at exit.
std::string g_account;

void RemoveAccount() {
  if (!g_account.empty()) std::system(fmt::format("userdel {} 2>/dev/null", g_account).c_str());
}

std::string LoginUser() {
  if (::geteuid() != 0) return CurrentUser();
  g_account = fmt::format("nuvra-bench-{}", ::getpid());
  Run(fmt::format("useradd --no-create-home --home-dir /nonexistent --shell /bin/sh --password '*' {}", g_account));
  std::atexit(RemoveAccount);
  return g_account;
}

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/nuvra-bench-ssh-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const fs::path dir = tmpl;
  const fs::path tree = dir / "headers";
  fs::create_directories(tree);
  const int files = CopyHeaders(tree, wanted);
  if (files == 0) Die("no C headers under /usr/include");
  const fs::path big = dir / "big.bin";
  {
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(5);
    std::ofstream out(big, std::ios::binary);
    for (int64_t done = 0; done < kReadBytes; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  SSHD sshd(dir, FreePort());
  const std::string user = LoginUser();
  const auto ctx = nuvra::base::Context::Background();
  nuvra::storage::SSHCredentials login;
  login.Host = "127.0.0.1";
  login.Port = sshd.port();
  login.Username = user;
  login.AuthType = "private_key";
  login.PrivateKey = ReadFile(sshd.client_key());
  nuvra::storage::Credentials credentials;
  credentials.SSH = login;
  nuvra::storage::SSH ssh;
  if (auto st = ssh.Authenticate(ctx, credentials); !st) Die(st.error().message());

  // First listing: every file hashed on the server.
  auto start = Clock::now();
  auto first = ssh.ListFiles(ctx, {tree.string()}, {});
  const double first_s = Seconds(start);
  if (!first) Die(first.error().message());
  if (static_cast<int>(first->size()) != files) {
    Die(fmt::format("listed {} of {} files", first->size(), files));
  }

  // Unchanged: the first listing as the known files.
  nuvra::storage::ListOptions known;
  for (const auto& f : *first) {
    known.KnownFiles[f.id] = nuvra::storage::KnownFile{f.size, nuvra::storage::UnixMilli(f.modified_time),
                                                       f.md5_checksum};
  }
  const int64_t bytes_before = ssh.ContentBytesRead();
  start = Clock::now();
  auto again = ssh.ListFiles(ctx, {tree.string()}, known);
  const double relist_s = Seconds(start);
  if (!again) Die(again.error().message());
  if (ssh.ContentBytesRead() != bytes_before) Die("the unchanged listing read file content");

  const std::string ssh_options =
      fmt::format("-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i {}",
                  Quote(sshd.client_key().string()));
  start = Clock::now();
  Run(fmt::format("rsync -a --list-only -e {} {}@127.0.0.1:{}/ > /dev/null",
                  Quote(fmt::format("ssh -p {} {}", sshd.port(), ssh_options)), user, Quote(tree.string())));
  const double rsync_s = Seconds(start);

  // The whole 256 MiB file.
  start = Clock::now();
  auto content = ssh.GetFileContent(ctx, big.string(), dir.string());
  const double read_s = Seconds(start);
  if (!content) Die(content.error().message());
  if (static_cast<int64_t>(content->size()) != kReadBytes) Die("short read");
  content->clear();
  content->shrink_to_fit();

  const fs::path copy = dir / "sftp-copy.bin";
  start = Clock::now();
  Run(fmt::format("sftp -q -P {} {} {}@127.0.0.1:{} {} > /dev/null", sshd.port(), ssh_options, user,
                  Quote(big.string()), Quote(copy.string())));
  const double sftp_s = Seconds(start);
  if (static_cast<int64_t>(fs::file_size(copy)) != kReadBytes) Die("sftp got a short copy");

  std::fprintf(stderr, "first listing %.3f s, unchanged %.3f s, rsync --list-only %.3f s; read %.3f s, sftp %.3f s\n",
               first_s, relist_s, rsync_s, read_s, sftp_s);
  std::printf("ssh: files=%d first_list_files_per_s=%.0f relist_ms=%.0f read_mb_per_s=%.0f rsync_list_ratio=%.2f "
              "sftp_read_ratio=%.2f\n",
              files, files / first_s, relist_s * 1000, (kReadBytes / 1048576.0) / read_s, rsync_s / relist_s,
              sftp_s / read_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
