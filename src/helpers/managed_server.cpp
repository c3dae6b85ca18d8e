#include "helpers/managed_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/env.h"
#include "helpers/child_process.h"
#include "helpers/helper_children.h"
#include "httpclient/client.h"
#include "logx/logger.h"

namespace nuvra::helpers {

struct ManagedServer::State {
  explicit State(ManagedServerConfig c) : config(std::move(c)), log(config.name + "ProcessManager") {}

  const ManagedServerConfig config;
  const logx::Logger log;
  std::atomic<bool> ready{false};
  std::atomic<bool> settled{false};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::shared_ptr<ChildProcess> cmd;  // mu
};

namespace {

using State = ManagedServer::State;

constexpr auto kHealthRequestTimeout = std::chrono::seconds(3);
constexpr auto kHealthPollGap = std::chrono::milliseconds(300);
constexpr std::size_t kMaxOutputLine = 1u << 20;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// A text in double quotes with quotes, backslashes and control characters
// escaped, as error messages quote paths.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Creates dir and its missing parents with the given mode.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::IO(fmt::format("mkdir {}: {}", current.string(), ErrnoText(errno))));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail(Error::IO(fmt::format("mkdir {}: {}", dir.string(), ErrnoText(ENOTDIR))));
  }
  return {};
}

// GET host/health within 3 s answers 2xx. The body is not read.
bool Reachable(const base::Context& ctx, const std::string& host) {
  httpclient::Request request;
  request.url = HealthURL(host);
  request.timeout = kHealthRequestTimeout;
  int status = 0;
  auto response = httpclient::Stream(
      ctx, request,
      [&](const httpclient::Response& head) {
        status = head.status;
        return false;
      },
      [](std::string_view) { return false; });
  if (response && response->status != 0) status = response->status;
  return response.has_value() && status >= 200 && status <= 299;
}

// Logs each line of a child's stream at DEBUG; reads the stream to its end.
void DrainOutput(UniqueFd fd, const logx::Logger& log) {
  if (!fd.valid()) return;
  std::thread([fd = std::move(fd), log]() {
    bool overlong = ReadLines(fd.get(), kMaxOutputLine, [&](std::string_view line) { log.Debug("{}", line); });
    if (overlong) log.Debug("an output line was longer than 1 MiB; the rest of this stream was dropped");
  }).detach();
}

// Watches the child's end: clears the helper-table entry and the pid file,
// forgets the child, and logs an exit that Stop did not ask for.
void WatchExit(const std::shared_ptr<State>& s, const std::shared_ptr<ChildProcess>& child) {
  const ChildProcess* raw = child.get();
  child->OnExit([s, raw](const ExitStatus& status) {
    HelperExited(s->config.pid_name, raw);
    {
      std::lock_guard lock(s->mu);
      if (s->cmd.get() == raw) s->cmd.reset();
    }
    if (s->stopping) return;
    s->log.Warn("{} process exited unexpectedly (code {}): {}", s->config.name, status.code, status.Text());
  });
}

Status SpawnAndWait(const std::shared_ptr<State>& s, const base::Context& ctx) {
  const ManagedServerConfig& c = s->config;
  auto address = ParseServerAddress(c.host);
  if (!address) return Fail(address.error());
  if (!c.args) return Fail(Error(fmt::format("{} has no command line", c.name)));
  auto args = c.args(*address);
  if (!args) return Fail(args.error());
  if (!c.dir.empty()) {
    if (auto made = MakeDirs(c.dir, 0755); !made) return Fail(made.error());
  }
  if (ctx.Done()) return Fail(ctx.Err());

  SpawnOptions options;
  options.program = c.binary_path;
  options.args = std::move(*args);
  options.env = CurrentEnvironment();
  for (const auto& [name, value] : c.env) SetEnvEntry(options.env, name, value);
  options.dir = c.dir;
  auto spawned = ChildProcess::Spawn(std::move(options));
  if (!spawned) {
    return Fail(Error(fmt::format("Failed to spawn {} binary at {}: {}. {}", c.name, Quote(c.binary_path),
                                  spawned.error().message(), c.spawn_hint)));
  }
  std::shared_ptr<ChildProcess> child = *spawned;
  {
    std::lock_guard lock(s->mu);
    s->cmd = child;
  }
  RegisterHelperChild(child, c.pid_name);
  DrainOutput(child->TakeStdout(), s->log);
  DrainOutput(child->TakeStderr(), s->log);
  WatchExit(s, child);
  // A Stop that came while the child was being started found no child.
  if (s->stopping) (void)child->Signal(SIGTERM);

  auto deadline = std::chrono::steady_clock::now() + c.health_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Reachable(ctx, c.host)) {
      // The server keeps normal priority: searches wait on it, and a
      // process cannot leave the idle class again without privileges.
      s->log.Log("{} is up", c.name);
      return {};
    }
    if (!ctx.SleepFor(kHealthPollGap)) return Fail(ctx.Err());
  }
  return Fail(Error::Timeout(fmt::format("{} did not become healthy at {} within {}ms. {}", c.name, c.host,
                                         c.health_timeout.count(), c.spawn_hint)));
}

Status RunReadyHook(const std::shared_ptr<State>& s, const base::Context& ctx) {
  if (!s->config.on_ready) return {};
  try {
    return s->config.on_ready(ctx);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("{} ready hook failed: {}", s->config.name, e.what())));
  }
}

void Attempt(const std::shared_ptr<State>& s, const base::Context& ctx) {
  Status result;
  try {
    KillStaleHelper(s->config.pid_name, s->config.binary_path, s->log);
    if (Reachable(ctx, s->config.host)) {
      s->log.Log("{} already running at {}, not spawning a managed instance", s->config.name, s->config.host);
    } else {
      result = SpawnAndWait(s, ctx);
    }
    if (result) result = RunReadyHook(s, ctx);
  } catch (const std::exception& e) {
    result = Fail(Error(fmt::format("{}: {}", s->config.name, e.what())));
  }
  if (result) {
    s->ready = true;
  } else {
    s->log.Error("{}", result.error().message());
  }
  s->settled = true;
}

}  // namespace

std::string ServerAddress::HostPort(std::string_view fallback_port) const {
  std::string p = PortOr(fallback_port);
  return ipv6 ? fmt::format("[{}]:{}", host, p) : fmt::format("{}:{}", host, p);
}

Result<ServerAddress> ParseServerAddress(std::string_view url) {
  auto bad = [&](std::string_view why) -> Result<ServerAddress> {
    return Fail(Error::InvalidArgument(fmt::format("invalid server address {}: {}", Quote(url), why)));
  };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing scheme");
  ServerAddress a;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return bad("bad scheme");
    a.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing \"]\" in host");
    a.host = authority.substr(1, close - 1);
    a.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("unexpected text after the host");
    if (!after.empty()) port = after.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return bad("an IPv6 host must be in brackets");
  }
  if (a.host.empty()) return bad("missing host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad("invalid port");
    a.port = port;
  }
  return a;
}

std::string HealthURL(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}/health", host);
}

ManagedServer::ManagedServer(ManagedServerConfig config) : state_(std::make_shared<State>(std::move(config))) {}

ManagedServer::~ManagedServer() = default;

void ManagedServer::Start(const base::Context& ctx) {
  if (started_.exchange(true)) return;
  attempt_ = std::jthread([s = state_, ctx] { Attempt(s, ctx); });
}

bool ManagedServer::IsReady() const { return state_->ready; }

bool ManagedServer::IsSettled() const { return state_->settled; }

void ManagedServer::Stop() {
  state_->stopping = true;
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(state_->mu);
    child = state_->cmd;
  }
  if (child) (void)child->Signal(SIGTERM);
}

const ManagedServerConfig& ManagedServer::config() const { return state_->config; }

int ManagedServer::ChildPID() const {
  std::lock_guard lock(state_->mu);
  return state_->cmd ? state_->cmd->pid() : 0;
}

HelperResources HelperResources::FromBudget(const ResourceBudget& budget) {
  return HelperResources{budget.Enabled(), budget.HelperThreads()};
}

HelperResources HelperResources::Process() { return FromBudget(ProcessBudget()); }

std::string SearchServerKey() { return config::Get("MEILISEARCH_API_KEY", kDevelopmentSearchKey); }

std::string SearchServerDataPath() { return config::Get("MEILISEARCH_DATA_PATH", "./data/meilisearch"); }

std::vector<std::string> SearchServerArgs(const ServerAddress& address, const HelperResources& resources) {
  return {
      "--db-path",
      SearchServerDataPath(),
      "--http-addr",
      address.HostPort("7700"),
      "--env",
      "development",
      "--no-analytics",
      "--max-indexing-threads",
      std::to_string(resources.threads),
      "--max-indexing-memory",
      resources.budget_on ? "128 MiB" : "512 MiB",
  };
}

Result<std::vector<std::string>> EmbeddingServerArgs(const ServerAddress& address, const HelperResources& resources) {
  std::string model = config::Get("EMBEDDING_MODEL_PATH");
  if (model.empty()) return Fail(Error("EMBEDDING_MODEL_PATH is not set - nothing to load into llama-server"));
  return std::vector<std::string>{
      "--model",       model,
      "--embedding",   "--host",
      address.host,    "--port",
      address.PortOr("7701"),
      "--parallel",    "2",
      "--batch-size",  "4096",
      "--ubatch-size", "4096",
      "--threads",     std::to_string(resources.threads),
      "--threads-http", resources.budget_on ? "1" : "2",
  };
}

}  // namespace nuvra::helpers
