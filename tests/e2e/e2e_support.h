// Helpers shared by the end-to-end tests: a free loopback port for the
// servers the backend starts, a bounded poll for an event, and a read of the
// backend's database.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace nuvra::e2e {

// A loopback port nobody listens on right now.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Polls until done() holds or the bound has passed; the last answer of done().
inline bool PollUntil(const std::function<bool()>& done, std::chrono::seconds bound,
                      std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// Every row of a query on a database, read-only, columns joined by "|", rows
// ended by a line feed (NULL for a null column); empty on an error.
inline std::string QueryRows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          out += c > 0 ? "|" : "";
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out += "\n";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

}  // namespace nuvra::e2e
