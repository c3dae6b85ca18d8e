// Keep-alive load on the development REST server with wrk: 64 connections
// for 10 s against GET / (no authentication) and GET /auth/me (bearer token
// verified and the account read on every request). The reference, measured
// in the same run on the same machine, is nginx serving a small static file
// on another loopback port; the ratio is our GET / rate over nginx's.
//
// Needs wrk and nginx (scripts/setup-deps). Last line:
// "http: root_per_s=N auth_me_per_s=M nginx_ratio=R errors=E".
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback.h"
#include "../common/outside_tools.h"
#include "core/app.h"
#include "ipc/dispatcher.h"
#include "server/front_doors.h"

namespace {

namespace fs = std::filesystem;
using nuvra::bench::Answers;
using nuvra::bench::FreePort;
using nuvra::bench::Quote;

constexpr int kConnections = 64;
constexpr int kThreads = 4;
constexpr const char* kDuration = "10s";

[[noreturn]] void Die(const std::string& message) { nuvra::bench::DieOf("http", message); }

std::string Capture(const std::string& command) { return nuvra::bench::Capture("http", command); }

struct Load {
  double per_s = 0;
  long errors = 0;
};

// One wrk run; errors are socket errors plus answers other than 2xx/3xx.
Load RunWrk(const std::string& url, const std::string& header = {}) {
  std::string command = fmt::format("wrk -t{} -c{} -d{} ", kThreads, kConnections, kDuration);
  if (!header.empty()) command += "-H " + Quote(header) + " ";
  const std::string out = Capture(command + Quote(url) + " 2>&1");
  std::fprintf(stderr, "%s\n%s", url.c_str(), out.c_str());
  Load load;
  if (!RE2::PartialMatch(out, R"(Requests/sec:\s+([0-9.]+))", &load.per_s)) Die("no rate in wrk's output");
  long connect = 0, read = 0, write = 0, timeout = 0, non2xx = 0;
  if (RE2::PartialMatch(out, R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))", &connect,
                        &read, &write, &timeout)) {
    load.errors += connect + read + write + timeout;
  }
  if (RE2::PartialMatch(out, R"(Non-2xx or 3xx responses: (\d+))", &non2xx)) load.errors += non2xx;
  return load;
}

// nginx in the foreground with a configuration of its own in dir, serving
// one small file; stopped by the destructor.
class Nginx {
 public:
  Nginx(const fs::path& dir, int port) : port_(port) {
    const fs::path www = dir / "www";
    fs::create_directories(www);
    std::ofstream(www / "index.html") << "Hello World!";
    // Workers may run as another user when the bench runs as root.
    for (const fs::path& p : {dir, www, www / "index.html"}) ::chmod(p.c_str(), 0755);
    const std::string conf = fmt::format(
        "daemon off;\nworker_processes auto;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n    location / {{ }}\n  }}\n}}\n",
        dir.string(), port, www.string());
    std::ofstream(dir / "nginx.conf") << conf;
    const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::vector<std::string> args = {binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                     (dir / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) Die("cannot start nginx");
    nuvra::bench::g_server = pid_;  // stopped by Die too
    for (int i = 0; i < 100 && !Answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Answers(port_)) Die("nginx does not answer; see " + (dir / "error.log").string());
  }
  ~Nginx() {
    nuvra::bench::g_server = -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace

int main(int, char** argv) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) Die("wrk is missing (scripts/setup-deps)");
  char tmpl[] = "/tmp/nuvra-bench-http-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("no temporary folder");
  const fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);  // nginx's workers read below it
  const fs::path bin = fs::canonical(fs::path(argv[0])).parent_path();

  const std::string token = Capture(Quote((bin / "nuvra-probe").string()) + " dev-token --keys " +
                                    Quote((dir / "keys").string()) + " 2>/dev/null");
  ::setenv("CLOUD_JWT_PUBLIC_KEY_PATH", (dir / "keys" / "cloud-jwt-public.pem").c_str(), 1);
  ::setenv("DATABASE_PATH", (dir / "data" / "tovk.sqlite").c_str(), 1);
  ::setenv("PREVIEWS_PATH", (dir / "data" / "previews").c_str(), 1);

  // The container as the http mode builds it, without its background work
  // (no managed servers, no worker): the requests measured here use none.
  auto app = nuvra::core::App::New("api");
  if (!app) Die("App::New: " + app.error().message());
  nuvra::ipc::Dispatcher dispatcher(**app);
  auto server = nuvra::server::DevServer(**app, dispatcher, {"127.0.0.1", "0", std::nullopt});
  if (!server) Die("the development server did not start");
  const std::string base = fmt::format("http://127.0.0.1:{}", server->port());
  std::string trimmed = token;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();

  const Load root = RunWrk(base + "/");
  const Load me = RunWrk(base + "/auth/me", "Authorization: Bearer " + trimmed);
  Load reference;
  {
    Nginx nginx(dir / "nginx", FreePort());
    reference = RunWrk(fmt::format("http://127.0.0.1:{}/index.html", nginx.port()));
  }
  server->Stop();
  (*app)->Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("http: root_per_s=%.0f auth_me_per_s=%.0f nginx_ratio=%.2f errors=%ld\n", root.per_s, me.per_s,
              reference.per_s > 0 ? root.per_s / reference.per_s : 0.0, root.errors + me.errors + reference.errors);
  return 0;
}
