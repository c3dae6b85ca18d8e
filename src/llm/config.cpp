#include "llm/config.h"

#include <cstdint>

#include "config/env.h"

namespace nuvra::llm {

namespace {

constexpr int64_t kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

}  // namespace

Config LoadConfig() {
  Config c;
  c.base_url = config::Get("LLM_URL", kDefaultBaseURL);
  c.model = config::Get("LLM_MODEL");
  c.api_key = config::Get("LLM_API_KEY");
  int64_t ms = config::Int("LLM_TIMEOUT_MS", kDefaultTimeout.count());
  if (ms < 0) ms = kDefaultTimeout.count();
  if (ms > kMaxTimeoutMs) ms = kMaxTimeoutMs;
  c.timeout = std::chrono::milliseconds(ms);
  return c;
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(at + 1));
  return out;
}

}  // namespace nuvra::llm
