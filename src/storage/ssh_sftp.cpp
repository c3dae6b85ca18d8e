#include "storage/ssh_sftp.h"

#include <fcntl.h>
#include <poll.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "storage/ssh.h"

namespace nuvra::storage::internal {

namespace {

// Bytes asked for by one read request; OpenSSH serves up to this in one answer.
constexpr uint32_t kReadChunk = 32 * 1024;
// Output of a hash command beyond this is of no use.
constexpr size_t kMaxCommandOutput = 64 * 1024;
// The longest wait for command output between two looks at the connection
// (the wait itself does not hold it).
constexpr int kCommandSliceMs = 10;

RemoteEntry EntryOf(sftp_attributes a) {
  RemoteEntry e;
  if (a->name != nullptr) e.name = a->name;
  switch (a->type) {
    case SSH_FILEXFER_TYPE_REGULAR:
      e.type = RemoteType::kFile;
      break;
    case SSH_FILEXFER_TYPE_DIRECTORY:
      e.type = RemoteType::kFolder;
      break;
    default:
      e.type = RemoteType::kOther;
  }
  e.size = static_cast<int64_t>(a->size);
  e.mtime = a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
  return e;
}

}  // namespace

Result<std::vector<RemoteEntry>> ReadFolder(SSHConnection& conn, const std::string& path) {
  std::lock_guard lock(conn.mu());
  sftp_dir dir = sftp_opendir(conn.sftp(), path.c_str());
  if (dir == nullptr) return Fail(SFTPError(conn, "sftp.list", path));
  std::vector<RemoteEntry> out;
  while (sftp_attributes a = sftp_readdir(conn.sftp(), dir)) {
    RemoteEntry e = EntryOf(a);
    sftp_attributes_free(a);
    if (e.name == "." || e.name == "..") continue;
    out.push_back(std::move(e));
  }
  if (!sftp_dir_eof(dir)) {
    Error error = SFTPError(conn, "sftp.list", path);
    sftp_closedir(dir);
    return Fail(std::move(error));
  }
  sftp_closedir(dir);
  return out;
}

Result<RemoteEntry> StatPath(SSHConnection& conn, const std::string& path) {
  std::lock_guard lock(conn.mu());
  sftp_attributes a = sftp_stat(conn.sftp(), path.c_str());
  if (a == nullptr) return Fail(SFTPError(conn, "sftp.stat", path));
  RemoteEntry e = EntryOf(a);
  sftp_attributes_free(a);
  return e;
}

Status RemovePath(SSHConnection& conn, const std::string& path) {
  std::lock_guard lock(conn.mu());
  if (sftp_unlink(conn.sftp(), path.c_str()) != SSH_OK) return Fail(SFTPError(conn, "sftp.delete", path));
  return {};
}

Result<std::string> RealPath(SSHConnection& conn, const std::string& path) {
  std::lock_guard lock(conn.mu());
  char* real = sftp_canonicalize_path(conn.sftp(), path.c_str());
  if (real == nullptr) return Fail(SFTPError(conn, "sftp.realPath", path));
  std::string out(real);
  ssh_string_free_char(real);
  return out;
}

Status StreamFile(SSHConnection& conn, const std::string& path, const std::function<void(int64_t)>& size_hint,
                  const std::function<void(const char*, size_t)>& sink, std::atomic<int64_t>& counter) {
  // The connection stays ours for the whole transfer. libssh reads one more
  // packet before it looks in its queue of answers, so a read whose answer
  // another thread's wait had already queued would wait for a packet that
  // never comes. Held throughout, every answer is taken by the read that
  // asked for it.
  std::lock_guard lock(conn.mu());
  sftp_file file = sftp_open(conn.sftp(), path.c_str(), O_RDONLY, 0);
  if (file == nullptr) return Fail(SFTPError(conn, "sftp.open", path));
  struct Closer {
    sftp_file file;
    ~Closer() { sftp_close(file); }
  } closer{file};
  // Requests go no further than the stated size needs (the last one meets
  // the end), so a small file costs two answers, not a window full; a file
  // that turns out longer is read on without a bound.
  uint64_t request_limit = UINT64_MAX;
  {
    sftp_attributes a = sftp_fstat(file);
    int64_t size = -1;
    if (a != nullptr) {
      size = static_cast<int64_t>(a->size);
      sftp_attributes_free(a);
    }
    size_hint(size);
    if (size >= 0) request_limit = static_cast<uint64_t>(size);
  }

  struct Pending {
    uint32_t id;
    uint64_t offset;
  };
  std::deque<Pending> pending;
  uint64_t next_offset = 0;     // where the next request starts
  uint64_t written = 0;         // bytes handed to the sink
  bool at_end = false;
  bool resync = false;          // a short answer: drop what is pending, ask again from `written`
  std::string buf(kReadChunk, '\0');
  for (;;) {
    while (!at_end && !resync && pending.size() < static_cast<size_t>(kSSHReadsInFlight) &&
           next_offset <= request_limit) {
      const int id = sftp_async_read_begin(file, kReadChunk);
      if (id < 0) return Fail(SFTPError(conn, "sftp.read", path));
      pending.push_back({static_cast<uint32_t>(id), next_offset});
      next_offset += kReadChunk;
    }
    if (pending.empty()) {
      if (at_end) return {};
      if (!resync) request_limit = UINT64_MAX;  // longer than stated
      // Ask again from the first byte not yet delivered.
      sftp_seek64(file, written);
      next_offset = written;
      resync = false;
      continue;
    }
    const Pending p = pending.front();
    pending.pop_front();
    // An end-of-file answer marks the file, and libssh then answers every
    // later read with 0 without taking its answer: clear the mark so each
    // answer is read (the offset of the next request stays as it is).
    sftp_seek64(file, next_offset);
    const int n = sftp_async_read(file, buf.data(), kReadChunk, p.id);
    if (n < 0) return Fail(SFTPError(conn, "sftp.read", path));
    // After the end or a short answer the rest are read off and dropped.
    if (at_end || resync || p.offset != written) continue;
    if (n == 0) {
      at_end = true;
      continue;
    }
    sink(buf.data(), static_cast<size_t>(n));
    counter.fetch_add(n);
    written += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < kReadChunk) resync = true;
  }
}

CommandRun RunCommandFed(SSHConnection& conn, const std::string& command, std::string_view input,
                         std::chrono::milliseconds limit, bool output_extends, size_t max_output) {
  CommandRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  ssh_channel channel = nullptr;
  int fd = -1;
  {
    std::lock_guard lock(conn.mu());
    fd = ssh_get_fd(conn.session());
    channel = ssh_channel_new(conn.session());
    if (channel == nullptr) return run;
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
      ssh_channel_free(channel);
      return run;
    }
    if (!input.empty()) {
      // Small enough for the channel's window: written at once.
      for (size_t at = 0; at < input.size();) {
        const int n = ssh_channel_write(channel, input.data() + at, static_cast<uint32_t>(input.size() - at));
        if (n <= 0) {
          ssh_channel_close(channel);
          ssh_channel_free(channel);
          return run;
        }
        at += static_cast<size_t>(n);
      }
      ssh_channel_send_eof(channel);
    }
  }
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    int n = 0;
    {
      std::lock_guard lock(conn.mu());
      n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 0);
      if (n > 0 && run.out.size() < max_output) {
        run.out.append(buf, std::min(static_cast<size_t>(n), max_output - run.out.size()));
      }
      // Standard error is not wanted; read it off so the window stays open.
      while (ssh_channel_read_nonblocking(channel, buf, sizeof buf, 1) > 0) {
      }
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(channel))) {
        run.finished = true;
        break;
      }
      if (n < 0) break;
    }
    if (n > 0) {
      if (output_extends) deadline = std::chrono::steady_clock::now() + limit;
      continue;
    }
    // Nothing yet: wait for the socket without the connection, so the other
    // tasks' commands start and end meanwhile. Another task may take the
    // packets that were for us; the short wait bounds that case.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, kCommandSliceMs);
  }
  std::lock_guard lock(conn.mu());
  if (run.finished) run.status = ssh_channel_get_exit_status(channel);
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return run;
}

std::string RunCommand(SSHConnection& conn, const std::string& command, std::chrono::milliseconds limit) {
  CommandRun run = RunCommandFed(conn, command, {}, limit, false, kMaxCommandOutput);
  if (run.status != 0) return {};
  return std::move(run.out);
}

}  // namespace nuvra::storage::internal
