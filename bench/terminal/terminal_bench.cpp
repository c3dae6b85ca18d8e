// The terminal WebSocket against OpenSSH's own client, on one sshd of this
// machine (run on loopback with its own configuration and keys): 256 MiB of
// shell output through a terminal of the development server and through
// `ssh -tt` to the same server, each timed from a marker the shell prints
// before the output to the end of the session; then the time a single
// keystroke takes to come back as the terminal's echo (median of 200).
//
// Needs sshd, ssh and ssh-keygen (scripts/setup-deps). Last line:
// "terminal: mb_per_s=X ssh_ratio=R echo_p50_ms=E", R being ssh's time over
// ours.
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback_sshd.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/storage/storage_records.h"
#include "core/storage/storage_service.h"
#include "ipc/dispatcher.h"
#include "jsonobj/writer.h"
#include "server/front_doors.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nuvra::bench::CurrentUser;
using nuvra::bench::FreePort;
using nuvra::bench::Quote;
using nuvra::bench::ReadFile;
using nuvra::bench::SSHD;

constexpr long long kOutputBytes = 256ll << 20;
constexpr int kKeystrokes = 200;
constexpr const char* kEncryptionKey = "8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d";

[[noreturn]] void Die(const std::string& message) { nuvra::bench::DieOf("terminal", message); }

std::string Capture(const std::string& command) { return nuvra::bench::Capture("terminal", command); }

// A terminal of the development server, through Beast's WebSocket client.
class Terminal {
 public:
  Terminal(int port, const std::string& open) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(0);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/terminal");
    ws_.text(true);
    ws_.write(boost::asio::buffer(open));
    ws_.binary(true);
  }
  void Type(const std::string& keys) { ws_.write(boost::asio::buffer(keys)); }
  // The next frame; empty when the server closed.
  std::string Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return {};
    return beast::buffers_to_string(buffer.data());
  }
  // Reads until the output holds the text; false when the server closed.
  bool ReadUntil(const std::string& text) {
    std::string seen;
    for (;;) {
      std::string frame = Read();
      if (frame.empty()) return false;
      seen += frame;
      if (seen.find(text) != std::string::npos) return true;
      if (seen.size() > 2 * text.size() + 65536) seen.erase(0, seen.size() - text.size());
    }
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

const std::string kCommand =
    fmt::format("echo ST''ART; head -c {} /dev/zero | tr '\\0' x; exit\n", kOutputBytes);

// Seconds from the marker to the end of the session, and the bytes after it.
std::pair<double, long long> ThroughTerminal(int port, const std::string& open) {
  Terminal t(port, open);
  t.Type(kCommand);
  if (!t.ReadUntil("START\r\n")) Die("the terminal ended before its output");
  const auto start = Clock::now();
  long long bytes = 0;
  for (std::string frame = t.Read(); !frame.empty(); frame = t.Read()) bytes += static_cast<long long>(frame.size());
  return {std::chrono::duration<double>(Clock::now() - start).count(), bytes};
}

std::pair<double, long long> ThroughSSH(const SSHD& sshd) {
  const std::string command = fmt::format(
      "ssh -tt -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
      "-i {} -p {} {}@127.0.0.1 {} </dev/null",
      Quote(sshd.client_key().string()), sshd.port(), CurrentUser(),
      Quote(fmt::format("echo START; head -c {} /dev/zero | tr '\\0' x", kOutputBytes)));
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) Die("cannot run ssh");
  std::vector<char> buf(1 << 16);
  std::string head;
  size_t n;
  while (head.find("START\r\n") == std::string::npos && (n = std::fread(buf.data(), 1, 1, p)) > 0) head.push_back(buf[0]);
  if (head.find("START\r\n") == std::string::npos) Die("ssh ended before its output: " + head);
  const auto start = Clock::now();
  long long bytes = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) bytes += static_cast<long long>(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::pclose(p);
  return {seconds, bytes};
}

// Milliseconds from sending one key to receiving its echo, each of them.
std::vector<double> EchoTimes(int port, const std::string& open) {
  Terminal t(port, open);
  t.Type("echo RE''ADY\n");
  if (!t.ReadUntil("READY\r\n")) Die("the terminal ended before it was ready");
  // Wait for the prompt after the command, so no output is left in flight.
  t.Type("echo PR''OMPT\n");
  if (!t.ReadUntil("PROMPT\r\n")) Die("the terminal ended");
  std::vector<double> out;
  for (int i = 0; i < kKeystrokes; ++i) {
    const auto start = Clock::now();
    t.Type("a");
    if (!t.ReadUntil("a")) Die("the terminal ended while typing");
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  t.Type("\x15" "exit\n");  // ^U clears the line
  while (!t.Read().empty()) {
  }
  return out;
}

}  // namespace

int main(int, char** argv) {
  if (!fs::exists("/usr/sbin/sshd") || std::system("command -v ssh >/dev/null 2>&1") != 0) {
    Die("sshd or ssh is missing (scripts/setup-deps)");
  }
  char tmpl[] = "/tmp/nuvra-bench-terminal-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("no temporary folder");
  const fs::path dir = tmpl;
  const fs::path bin = fs::canonical(fs::path(argv[0])).parent_path();
  fs::create_directories(dir / "sshd");
  SSHD sshd(dir / "sshd", FreePort());

  std::string token = Capture(Quote((bin / "nuvra-probe").string()) + " dev-token --keys " +
                              Quote((dir / "keys").string()) + " 2>/dev/null");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ::setenv("CLOUD_JWT_PUBLIC_KEY_PATH", (dir / "keys" / "cloud-jwt-public.pem").c_str(), 1);
  ::setenv("DATABASE_PATH", (dir / "data" / "tovk.sqlite").c_str(), 1);
  ::setenv("PREVIEWS_PATH", (dir / "data" / "previews").c_str(), 1);
  ::setenv("ENCRYPTION_KEY", kEncryptionKey, 1);

  // The container as the http mode builds it, without its background work:
  // the terminal uses none.
  auto app = nuvra::core::App::New("api");
  if (!app) Die("App::New: " + app.error().message());
  const auto ctx = nuvra::base::Context::Background();
  auto user = (*app)->auth->Resolve(ctx, token);
  if (!user) Die("the token was refused: " + user.error().message());
  nuvra::core::SSHConnectFields fields;
  fields.host = "127.0.0.1";
  fields.port = sshd.port();
  fields.username = CurrentUser();
  fields.authType = "private_key";
  fields.privateKey = ReadFile(sshd.client_key());
  fields.remotePath = (dir / "sshd").string();
  auto connected = (*app)->storage->Connect(ctx, *user, nuvra::core::ConnectStorageBody{"ssh", std::nullopt, fields});
  if (!connected) Die("connecting the location failed: " + connected.error().message());
  nuvra::ipc::Dispatcher dispatcher(**app);
  auto server = nuvra::server::DevServer(**app, dispatcher, {"127.0.0.1", "0", std::nullopt});
  if (!server) Die("the development server did not start");

  nuvra::jsonobj::Writer w;
  w.BeginObject();
  w.Key("type").String("open");
  w.Key("token").String(token);
  w.Key("locationId").String(connected->location.id);
  w.Key("cols").Int(120);
  w.Key("rows").Int(40);
  w.EndObject();
  const std::string open = w.Take();

  const auto [ours, our_bytes] = ThroughTerminal(server->port(), open);
  const auto [theirs, their_bytes] = ThroughSSH(sshd);
  std::vector<double> echo = EchoTimes(server->port(), open);
  std::sort(echo.begin(), echo.end());
  std::fprintf(stderr, "terminal: %lld bytes in %.2f s; ssh -tt: %lld bytes in %.2f s; echo p90 %.2f ms\n", our_bytes,
               ours, their_bytes, theirs, echo[echo.size() * 9 / 10]);
  if (our_bytes < kOutputBytes || their_bytes < kOutputBytes) Die("output went missing");

  server->Stop();
  (*app)->Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("terminal: mb_per_s=%.1f ssh_ratio=%.2f echo_p50_ms=%.2f\n",
              static_cast<double>(our_bytes) / (1 << 20) / ours, theirs / ours, echo[echo.size() / 2]);
  return 0;
}
