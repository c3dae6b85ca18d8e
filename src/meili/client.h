// Client: the small REST client of the search engine (Meilisearch, or the
// nuvra-searchd stand-in). One raw request routine (Do), the operations
// built on it, and WaitTask. The client keeps no state between calls, never
// retries and never logs: every caller decides what a failure means.
//
// Request bodies are JSON with object keys in sorted order; query strings
// are form-encoded with sorted keys. The Authorization header
// ("Bearer <key>") is sent only with a non-empty key, Content-Type only with
// a body. Each request ends at the client's time-out (60 s by default), at
// the context's deadline, or when the context is cancelled.
//
// Thread-safety: a Client and its Index handles are immutable; any number of
// threads may use them at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "jsonobj/value.h"
#include "meili/error.h"
#include "meili/types.h"

namespace nuvra::meili {

class Index;


class Client {
 public:
  // host: the base address; every trailing "/" is removed. An empty key
  // sends no Authorization header.
  Client(std::string host, std::string api_key, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& Host() const { return host_; }
  const std::string& APIKey() const { return api_key_; }

  // The raw request: host + "/" + path (+ "?" + query). An answer below 300
  // gives its body; 300 or above gives an Error with the status, the
  // engine's message and code ("<status>: <trimmed body>" when the body has
  // no message); a transport failure gives "Request to <address> has
  // failed: <cause>".
  Result<std::string> Do(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                         const jsonobj::Value* body) const;

  // GET health: no error when the engine answers below 300.
  Status Health(const base::Context& ctx) const;

  // Polls GET tasks/{id} every 50 ms until the task is neither enqueued nor
  // processing, and returns it (failed and canceled tasks too). Errors: a
  // request failure, the context's error, or "timeout waiting for task <id>"
  // after the deadline (5 minutes by default).
  Result<Task> WaitTask(const base::Context& ctx, const Task& task,
                        std::chrono::milliseconds deadline = std::chrono::minutes(5)) const;

  // POST indexes {"primaryKey", "uid"}.
  Result<Task> CreateIndex(const base::Context& ctx, std::string_view uid, std::string_view primary_key) const;

  // The handle of an index (no request); a primary key is named by its
  // document writes.
  Index GetIndex(std::string uid, std::string primary_key = {}) const;

 private:
  std::string host_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
};

// The address of the default engine: a loopback address at port 7700.
inline constexpr std::string_view kDefaultHost = "http://127.0.0.1:7700";

// The client's text of a base address: every trailing "/" removed.
std::string TrimHost(std::string_view host);

}  // namespace nuvra::meili

#include "meili/index.h"
