// "auth.me" requests through the line protocol of the built nuvra-backend,
// 16 in flight at all times, as the desktop front end would send them: each
// one verifies the session token and reads the account. The reference,
// measured in the same run on the same process, is "health", which the
// dispatcher answers without a session, so the ratio shows what the session
// costs on top of the pipe, the parser, the pool and the writer.
//
// Last line: "ipc: auth_me_per_s=N p99_ms=M".
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/line_protocol.h"
#include "base/base64.h"
#include "helpers/child_process.h"
#include "jsonobj/writer.h"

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
  std::error_code ec;
  fs::remove_all(dir, ec);

  if (me.failures || health.failures) {
    std::fprintf(stderr, "%zu auth.me and %zu health requests failed\n", me.failures, health.failures);
    return 1;
  }
  std::printf("reference: health_per_s=%.0f p99_ms=%.2f\n", health.per_second, health.p99_ms);
  std::printf("ratio: auth_me_to_health=%.2f\n", me.per_second / health.per_second);
  std::printf("ipc: auth_me_per_s=%.0f p99_ms=%.2f\n", me.per_second, me.p99_ms);
  return 0;
}
