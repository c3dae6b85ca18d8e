// Pieces shared by the managed-server tests: the fake server script, free
// loopback ports, a fake started directly by a test, and a capture of the
// log (standard error) that can be read while it is still being written.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/child_process.h"
#include "testutil/testutil.h"

namespace nuvra::helpers::testing {

inline std::string FakeServerPath() { return std::string(NUVRA_SOURCE_DIR) + "/tests/helpers/fake_server.py"; }

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Polls cond every 20 ms until it holds or `limit` passes; returns cond().
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return testutil::PollUntil(cond, limit, std::chrono::milliseconds(20));
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Standard error (where every log line goes) redirected to a file that Text()
// reads at any time; restored when the object goes.
class LogWatch {
 public:
  LogWatch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-log-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~LogWatch() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::string Text() const { return testutil::ReadFile(file_); }
  bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  bool WaitFor(const std::string& needle) const {
    return Eventually([&] { return Has(needle); });
  }

 private:
  std::string file_;
  int saved_ = -1;
};

// A fake server started by the test itself (not through a managed record),
// on a port it picks; killed when the object goes.
class DirectFake {
 public:
  // extra: "NAME=value" entries for the fake's behaviour.
  DirectFake(const std::filesystem::path& dir, std::vector<std::string> extra, std::string program = FakeServerPath()) {
    auto port_file = dir / ("port-" + std::to_string(++counter_));
    SpawnOptions options;
    options.program = std::move(program);
    options.args = {"--http-addr", "127.0.0.1:0"};
    options.env = CurrentEnvironment();
    SetEnvEntry(options.env, "FAKE_PORT_FILE", port_file.string());
    for (const auto& e : extra) {
      auto eq = e.find('=');
      SetEnvEntry(options.env, e.substr(0, eq), e.substr(eq + 1));
    }
    options.out = Stdio::kNull;
    options.err = Stdio::kNull;
    auto child = ChildProcess::Spawn(std::move(options));
    if (!child) throw std::runtime_error(child.error().message());
    child_ = *child;
    if (!Eventually([&] { return std::filesystem::exists(port_file) || child_->Exited(); })) {
      throw std::runtime_error("fake server did not start");
    }
    if (child_->Exited()) throw std::runtime_error("fake server ended at once");
    port_ = std::stoi(testutil::ReadFile(port_file));
  }
  ~DirectFake() {
    (void)child_->Signal(SIGKILL);
    child_->Wait();
  }
  DirectFake(const DirectFake&) = delete;
  DirectFake& operator=(const DirectFake&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& child() { return *child_; }

 private:
  static inline int counter_ = 0;
  std::shared_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace nuvra::helpers::testing
