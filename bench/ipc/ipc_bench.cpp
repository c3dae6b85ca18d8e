// "auth.me" requests through the line protocol of the built nuvra-backend,
// 16 in flight at all times, as the desktop front end would send them: each
// one verifies the session token and reads the account. The reference,
// measured in the same run on the same process, is "health", which the
// dispatcher answers without a session, so the ratio shows what the session
// costs on top of the pipe, the parser, the pool and the writer.
//
// Then "health" one at a time while 200 "search.ask" requests are in flight
// against a language-model stand-in that answers each after 5 s (the
// backend runs this build's nuvra-searchd, so every question gets as far as
// the model). Its reference is "health" on the same backend before the
// questions; the goal for the p99 under load is 100 ms.
//
// Last line: "ipc: auth_me_per_s=N p99_ms=M health_under_200_asks_p99_ms=H
// goal_ms=100".
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/line_protocol.h"
#include "../common/loopback.h"
#include "base/base64.h"
#include "helpers/child_process.h"
#include "jsonobj/writer.h"
#include "server/http/server.h"

namespace {

namespace fs = std::filesystem;
using nuvra::bench::LinePipe;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 16;
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::seconds(3);

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};

  void WritePublic(const fs::path& path) const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::ofstream(path, std::ios::binary).write(p, n);
    BIO_free(bio);
  }

  std::string Token() const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nuvra::jsonobj::Writer payload;
    payload.BeginObject().Key("sub").String("bench-user").Key("email").String("bench@localhost");
    payload.Key("exp").Int(now + 3600).EndObject();
    const std::string input = nuvra::base::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                              nuvra::base::Base64URLEncode(payload.str());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size());
    sig.resize(len);
    return input + "." + nuvra::base::Base64URLEncode(sig);
  }
};

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  size_t failures = 0;
};

// Keeps kInFlight requests of the channel going for the warm-up and the
// window; figures from the window only.
Figures Run(LinePipe& pipe, const std::string& channel, const std::string& token) {
  uint64_t next_id = 0;
  std::map<uint64_t, Clock::time_point> sent;
  auto send = [&] {
    const uint64_t id = next_id++;
    sent[id] = Clock::now();
    pipe.Write(nuvra::bench::RequestLine(id, channel, token));
  };
  for (int i = 0; i < kInFlight; ++i) send();
  const auto start = Clock::now();
  const auto measure_from = start + kWarmUp;
  const auto until = measure_from + kWindow;
  std::vector<double> latencies;
  Figures f;
  while (true) {
    const std::string line = pipe.ReadLine();
    const auto now = Clock::now();
    const size_t q = line.find('"', 7);
    const uint64_t id = std::stoull(line.substr(7, q - 7));
    if (line.find("\"ok\":true") == std::string::npos) ++f.failures;
    if (sent[id] >= measure_from) latencies.push_back(std::chrono::duration<double, std::milli>(now - sent[id]).count());
    sent.erase(id);
    if (now < until) {
      send();
    } else if (sent.empty()) {
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  f.per_second = static_cast<double>(latencies.size()) / std::chrono::duration<double>(kWindow).count();
  f.p99_ms = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  return f;
}

constexpr int kAsks = 200;
constexpr auto kModelDelay = std::chrono::seconds(5);
constexpr int kHealthSamples = 200;
constexpr std::string_view kQuestion = "which drawing shows the pump housing";

double Percentile99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

uint64_t IdOf(const std::string& line) {
  const size_t q = line.find('"', 7);
  return std::stoull(line.substr(7, q - 7));
}

// A language-model server that lists one model and answers every chat
// request kModelDelay after it came, with as many handlers as questions.
class ModelStandIn {
 public:
  ModelStandIn() {
    namespace http = nuvra::server::http;
    http::Router router;
    router.Get("/v1/models", [](http::Request&) {
      return http::Response::Json(200, R"({"object":"list","data":[{"id":"stand-in","object":"model"}]})");
    });
    router.Post("/v1/chat/completions", [this](http::Request& req) {
      if (req.body.find(kQuestion) != std::string::npos) questions_.fetch_add(1);
      req.context.SleepFor(kModelDelay);
      return http::Response::Json(
          200, R"({"id":"c","object":"chat.completion","created":0,"model":"stand-in","choices":[{"index":0,)"
               R"("message":{"role":"assistant","content":"{}"},"finish_reason":"stop"}]})");
    });
    http::ServerOptions options;
    options.threads = kAsks + 32;
    options.max_connections = kAsks + 64;
    auto started = http::Server::Start(std::move(options), std::move(router));
    if (!started) throw std::runtime_error("model stand-in: " + started.error().message());
    server_ = std::move(*started);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Questions that have reached it.
  int questions() const { return questions_.load(); }

 private:
  std::atomic<int> questions_{0};
  std::unique_ptr<nuvra::server::http::Server> server_;
};

struct UnderLoad {
  double idle_p99_ms = 0;    // health on the same backend before the questions
  double loaded_p99_ms = 0;  // health while the questions are in flight
  int reached = 0;           // questions at the model when sampling began
  size_t failures = 0;
};

bool Until(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Health round trips one at a time; replies of other requests that come
// meanwhile are handed to `other`.
std::vector<double> HealthSamples(LinePipe& pipe, uint64_t first_id, int n,
                                  const std::function<void(const std::string&)>& other) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = first_id + static_cast<uint64_t>(i);
    const auto start = Clock::now();
    pipe.Write(nuvra::bench::RequestLine(id, "health", ""));
    while (true) {
      const std::string line = pipe.ReadLine();
      if (IdOf(line) == id) break;
      other(line);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

UnderLoad HealthUnderAsks(const fs::path& bin, const fs::path& dir, const fs::path& public_key,
                          const std::string& token) {
  ModelStandIn model;
  auto settings = nuvra::bench::SettingsWithoutServers(dir, public_key);
  settings.insert(settings.end(), {{"NODE_ENV", "production"},
                                   {"MEILISEARCH_BINARY_PATH", (bin / "nuvra-searchd").string()},
                                   {"MEILISEARCH_URL", fmt::format("http://127.0.0.1:{}", nuvra::bench::FreePort())},
                                   {"EMBEDDING_BINARY_PATH", "/nonexistent/llama-server"},
                                   {"LLM_URL", model.url()},
                                   {"LLM_MODEL", "stand-in"},
                                   {"NUVRA_RESOURCE_BUDGET", "off"},
                                   {"TOVK_HEADROOM", "off"}});
  auto started = nuvra::bench::StartBackend(bin / "nuvra-backend", dir,
                                            {"MEILISEARCH_API_KEY", "LLM_API_KEY", "LLM_TIMEOUT_MS"}, settings,
                                            nuvra::helpers::Stdio::kNull);
  if (!started) throw std::runtime_error("cannot start the backend: " + started.error().message());
  LinePipe& pipe = started->pipe;
  uint64_t next = 1;
  auto exchange = [&](std::string_view channel, std::string_view tok, std::string_view args) {
    return pipe.Exchange(nuvra::bench::RequestLine(next++, channel, tok, args)).first;
  };
  if (!Until(std::chrono::seconds(120), [&] { return exchange("health", "", "[]").find(R"("search":true)") != std::string::npos; })) {
    throw std::runtime_error("the search server did not become ready");
  }
  if (exchange("settings.update", token, R"([{"contextEnabled":true}])").find(R"("ok":true)") == std::string::npos) {
    throw std::runtime_error("cannot turn the assistant context on");
  }

  UnderLoad out;
  auto no_other = [&](const std::string&) { ++out.failures; };
  out.idle_p99_ms = Percentile99(HealthSamples(pipe, 100'000, kHealthSamples, no_other));

  const std::string args = fmt::format(R"(["{}"])", kQuestion);
  for (int i = 0; i < kAsks; ++i) pipe.Write(nuvra::bench::RequestLine(1'000'000 + i, "search.ask", token, args));
  // Sampling starts once every question waits on the model (or after a
  // bound, when some never get there).
  Until(std::chrono::seconds(60), [&] { return model.questions() >= kAsks; });
  out.reached = model.questions();
  int answered = 0;
  auto on_ask = [&](const std::string& line) {
    ++answered;
    if (line.find(R"("ok":true)") == std::string::npos) ++out.failures;
  };
  out.loaded_p99_ms = Percentile99(HealthSamples(pipe, 200'000, kHealthSamples, on_ask));
  while (answered < kAsks) on_ask(pipe.ReadLine());
  started->in.Reset();
  started->child->Wait();
  return out;
}

}  // namespace

int main(int, char** argv) {
  const fs::path backend = fs::canonical(fs::path(argv[0]).parent_path() / "nuvra-backend");
  char tmpl[] = "/tmp/nuvra-bench-ipc-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  KeyPair keys;
  keys.WritePublic(dir / "public.pem");

  auto settings = nuvra::bench::SettingsWithoutServers(dir, dir / "public.pem");
  settings.emplace_back("NODE_ENV", "production");
  auto started = nuvra::bench::StartBackend(backend, dir, {}, settings, nuvra::helpers::Stdio::kNull);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", backend.c_str(), started.error().message().c_str());
    return 1;
  }

  const std::string token = keys.Token();
  const Figures health = Run(started->pipe, "health", "");
  const Figures me = Run(started->pipe, "auth.me", token);
  started->in.Reset();
  started->child->Wait();

  UnderLoad loaded;
  try {
    fs::create_directories(dir / "loaded");
    loaded = HealthUnderAsks(backend.parent_path(), dir / "loaded", dir / "public.pem", token);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "health under questions: %s\n", e.what());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  if (me.failures || health.failures) {
    std::fprintf(stderr, "%zu auth.me and %zu health requests failed\n", me.failures, health.failures);
    return 1;
  }
  if (loaded.failures) {
    std::fprintf(stderr, "%zu requests failed while the questions were in flight\n", loaded.failures);
    return 1;
  }
  std::printf("reference: health_per_s=%.0f p99_ms=%.2f\n", health.per_second, health.p99_ms);
  std::printf("ratio: auth_me_to_health=%.2f\n", me.per_second / health.per_second);
  std::printf("reference: health_idle_p99_ms=%.2f asks_at_model=%d of %d model_delay_s=%lld\n", loaded.idle_p99_ms,
              loaded.reached, kAsks, static_cast<long long>(kModelDelay.count()));
  std::printf("ratio: health_p99_under_asks_to_idle=%.2f\n",
              loaded.idle_p99_ms > 0 ? loaded.loaded_p99_ms / loaded.idle_p99_ms : 0.0);
  std::printf("ipc: auth_me_per_s=%.0f p99_ms=%.2f health_under_%d_asks_p99_ms=%.2f goal_ms=100\n", me.per_second,
              me.p99_ms, kAsks, loaded.loaded_p99_ms);
  return 0;
}
