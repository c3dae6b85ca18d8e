// FakeModelServer: a scriptable language-model server on 127.0.0.1 for
// tests, speaking the parts of Ollama's and the OpenAI-compatible interface
// the backend uses: GET /v1/models, POST /v1/chat/completions (JSON-schema
// and JSON-object response formats), POST /api/chat and a streamed
// POST /api/pull. Any route can be told to fail with a status, to stall
// until released, or to answer a raw (malformed) body; every request is
// recorded. It never pulls anything: a pull answers the scripted lines.
//
// Thread-safe: the setters may be called while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jsonobj/value.h"

namespace nuvra::server::http {
class Server;
}

namespace nuvra::testutil {

enum class ModelRoute { kModels, kChatCompletions, kNativeChat, kPull };

struct RecordedModelRequest {
  ModelRoute route = ModelRoute::kModels;
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;  // the Authorization header, when sent
  std::string content_type;
  jsonobj::Value json;  // the body parsed; null when it is not JSON
};

// What a chat request asked for, as a reply function sees it.
struct ChatCall {
  ModelRoute route = ModelRoute::kChatCompletions;
  std::string model;
  std::string system;
  std::string user;
  // "native", "json_schema" or "json_object".
  std::string format;
  jsonobj::Value schema;  // "format" natively, json_schema.schema otherwise
};

class FakeModelServer {
 public:
  using ReplyFn = std::function<std::string(const ChatCall&)>;

  // Starts on a free port; aborts the test program when it cannot.
  // handlers: requests served at once (a stalled request holds one).
  explicit FakeModelServer(size_t handlers = 16);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // The ids /v1/models lists (none at start).
  void SetModels(std::vector<std::string> ids);
  // The content of every chat answer, both dialects ("{}" at start).
  void SetReply(std::string content);
  // Computes the content per request instead.
  void SetReplyFn(ReplyFn fn);
  // Answers the route with this status and a short error body; 0 clears.
  void FailWith(ModelRoute route, int status);
  // Answers /v1/chat/completions requests that ask for the JSON-schema
  // format with this status; 0 clears.
  void RejectJsonSchema(int status);
  // Answers the route 200 with exactly this body; nullopt clears.
  void SetRawBody(ModelRoute route, std::optional<std::string> body);
  // Holds the route's answers until released (or the server stops).
  void SetStall(ModelRoute route, bool stall);
  // The lines a pull streams, each followed by "\n". When they hold a
  // "success" status and adds_model is set, the pulled model is listed
  // afterwards.
  void SetPullLines(std::vector<std::string> lines, bool adds_model = true);

  std::vector<RecordedModelRequest> Requests() const;
  std::vector<RecordedModelRequest> Requests(ModelRoute route) const;
  size_t Count(ModelRoute route) const;
  // Waits until the route has seen n requests; false after max.
  bool WaitForCount(ModelRoute route, size_t n, std::chrono::milliseconds max = std::chrono::seconds(10)) const;

  // Releases stalls and stops serving. Idempotent.
  void Stop();

  struct Shared;  // the scripted state, shared with the handlers

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<server::http::Server> server_;
};

}  // namespace nuvra::testutil
