// The language-model server's settings, read from the environment at every
// call (nothing is cached, so a changed value takes effect at the next
// request), and the form of its address that may be written to the log.
//
// Pure functions over the environment; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nuvra::llm {

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:11434";
inline constexpr std::chrono::milliseconds kDefaultTimeout{8000};

struct Config {
  // LLM_URL: endpoint paths are appended to it as given (no "/" trimmed).
  std::string base_url;
  // LLM_MODEL: when set, used as is; no model is chosen or pulled.
  std::string model;
  // LLM_API_KEY: sent only as "Authorization: Bearer <key>" on chat requests.
  std::string api_key;
  // LLM_TIMEOUT_MS: the limit of one chat request.
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// Empty variables count as unset. The time-out follows the integer rule of
// the settings (zero or unreadable gives 8000 ms); a negative value also
// gives the default, and values are held below one day so the deadline
// arithmetic cannot overflow.
Config LoadConfig();

// The address without any user name or password it carries, for log lines
// ("http://user:secret@host:1/x" -> "http://host:1/x").
std::string RedactURL(std::string_view url);

}  // namespace nuvra::llm
