#include "llm/fake_model_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "server/http/server.h"

namespace nuvra::testutil {

namespace http = server::http;

struct FakeModelServer::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<std::string> models;
  std::string reply = "{}";
  ReplyFn reply_fn;
  std::map<ModelRoute, int> fail;
  int reject_schema = 0;
  std::map<ModelRoute, std::string> raw;
  std::map<ModelRoute, bool> stall;
  std::vector<std::string> pull_lines;
  bool pull_adds_model = true;
  std::vector<RecordedModelRequest> requests;

  // Records the request, then waits while the route stalls. Returns false
  // when the wait ended because the request or the server did.
  bool Arrive(ModelRoute route, const http::Request& req) {
    RecordedModelRequest rec;
    rec.route = route;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    if (auto a = req.headers.Get("Authorization")) rec.authorization = std::string(*a);
    rec.content_type = req.headers.Value("Content-Type");
    if (auto v = jsonobj::ParseValue(req.body)) rec.json = std::move(*v);
    std::unique_lock<std::mutex> lock(mu);
    requests.push_back(std::move(rec));
    cv.notify_all();
    req.context.Wait(lock, cv, [&] { return stopping || !stall[route]; });
    return !stopping && !req.context.Done();
  }

  // The scripted failure or raw body of the route, if any.
  std::optional<http::Response> Scripted(ModelRoute route) {
    std::lock_guard<std::mutex> g(mu);
    if (int status = fail[route]; status != 0) {
      return http::Response::Json(status, fmt::format(R"({{"error":{{"message":"scripted failure {}"}}}})", status));
    }
    if (auto it = raw.find(route); it != raw.end()) return http::Response::Json(200, it->second);
    return std::nullopt;
  }

  std::string Content(const ChatCall& call) {
    ReplyFn fn;
    std::string fixed;
    {
      std::lock_guard<std::mutex> g(mu);
      fn = reply_fn;
      fixed = reply;
    }
    return fn ? fn(call) : fixed;
  }
};

namespace {

const jsonobj::Value* Member(const jsonobj::Value& v, std::string_view key) { return v.Find(key); }

std::string Text(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = Member(v, key);
  return m && m->is_string() ? m->string_value() : std::string();
}

ChatCall ReadCall(ModelRoute route, const jsonobj::Value& body) {
  ChatCall call;
  call.route = route;
  call.model = Text(body, "model");
  if (const jsonobj::Value* messages = Member(body, "messages"); messages && messages->is_array()) {
    for (const jsonobj::Value& m : messages->items()) {
      std::string role = Text(m, "role");
      if (role == "system") call.system = Text(m, "content");
      if (role == "user") call.user = Text(m, "content");
    }
  }
  if (route == ModelRoute::kNativeChat) {
    call.format = "native";
    if (const jsonobj::Value* f = Member(body, "format")) call.schema = *f;
    return call;
  }
  if (const jsonobj::Value* rf = Member(body, "response_format")) {
    call.format = Text(*rf, "type");
    if (const jsonobj::Value* js = Member(*rf, "json_schema")) {
      if (const jsonobj::Value* s = Member(*js, "schema")) call.schema = *s;
    }
  }
  return call;
}

std::string ModelsBody(const std::vector<std::string>& ids) {
  jsonobj::Writer w;
  w.BeginObject().Key("object").String("list").Key("data").BeginArray();
  for (const std::string& id : ids) {
    w.BeginObject().Key("id").String(id).Key("object").String("model").Key("created").Int(0);
    w.Key("owned_by").String("library").EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string NativeBody(const std::string& model, const std::string& content) {
  jsonobj::Writer w;
  w.BeginObject().Key("model").String(model).Key("created_at").String("2026-01-01T00:00:00Z");
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content").String(content).EndObject();
  w.Key("done").Bool(true).EndObject();
  return w.Take();
}

std::string OpenAIBody(const std::string& model, const std::string& content) {
  jsonobj::Writer w;
  w.BeginObject().Key("id").String("chatcmpl-1").Key("object").String("chat.completion").Key("created").Int(0);
  w.Key("model").String(model).Key("choices").BeginArray().BeginObject().Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content").String(content).EndObject();
  w.Key("finish_reason").String("stop").EndObject().EndArray().EndObject();
  return w.Take();
}

std::vector<std::string> DefaultPullLines() {
  return {R"({"status":"pulling manifest"})",
          R"({"status":"pulling 6f96e01a3f55","digest":"sha256:6f96e01a3f55","total":1000,"completed":0})",
          R"({"status":"pulling 6f96e01a3f55","digest":"sha256:6f96e01a3f55","total":1000,"completed":250})",
          R"({"status":"pulling 6f96e01a3f55","digest":"sha256:6f96e01a3f55","total":1000,"completed":1000})",
          R"({"status":"verifying sha256 digest"})",
          R"({"status":"writing manifest"})",
          R"({"status":"success"})"};
}

bool HasSuccessLine(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    auto v = jsonobj::ParseValue(line);
    if (v && Text(*v, "status") == "success") return true;
  }
  return false;
}

http::Router BuildRouter(const std::shared_ptr<FakeModelServer::Shared>& s) {
  http::Router router;
  router.Get("/v1/models", [s](http::Request& req) {
    if (!s->Arrive(ModelRoute::kModels, req)) return http::Response::Empty(503);
    if (auto r = s->Scripted(ModelRoute::kModels)) return *r;
    std::lock_guard<std::mutex> g(s->mu);
    return http::Response::Json(200, ModelsBody(s->models));
  });
  router.Post("/v1/chat/completions", [s](http::Request& req) {
    if (!s->Arrive(ModelRoute::kChatCompletions, req)) return http::Response::Empty(503);
    if (auto r = s->Scripted(ModelRoute::kChatCompletions)) return *r;
    auto body = jsonobj::ParseValue(req.body);
    if (!body) return http::Response::Json(400, R"({"error":{"message":"invalid JSON body"}})");
    ChatCall call = ReadCall(ModelRoute::kChatCompletions, *body);
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->reject_schema != 0 && call.format == "json_schema") {
        return http::Response::Json(s->reject_schema,
                                    R"({"error":{"message":"response_format json_schema is not supported"}})");
      }
    }
    return http::Response::Json(200, OpenAIBody(call.model, s->Content(call)));
  });
  router.Post("/api/chat", [s](http::Request& req) {
    if (!s->Arrive(ModelRoute::kNativeChat, req)) return http::Response::Empty(503);
    if (auto r = s->Scripted(ModelRoute::kNativeChat)) return *r;
    auto body = jsonobj::ParseValue(req.body);
    if (!body) return http::Response::Json(400, R"({"error":"invalid JSON body"})");
    ChatCall call = ReadCall(ModelRoute::kNativeChat, *body);
    return http::Response::Json(200, NativeBody(call.model, s->Content(call)));
  });
  router.Post("/api/pull", [s](http::Request& req) {
    if (!s->Arrive(ModelRoute::kPull, req)) return http::Response::Empty(503);
    if (auto r = s->Scripted(ModelRoute::kPull)) return *r;
    std::string model;
    if (auto body = jsonobj::ParseValue(req.body)) model = Text(*body, "model");
    std::vector<std::string> lines;
    bool adds;
    {
      std::lock_guard<std::mutex> g(s->mu);
      lines = s->pull_lines.empty() ? DefaultPullLines() : s->pull_lines;
      adds = s->pull_adds_model;
    }
    http::Response resp = http::Response::Stream(200, [s, lines, adds, model](http::BodyWriter& out) {
      for (const std::string& line : lines) {
        if (!out.Write(line + "\n")) return;
      }
      if (adds && !model.empty() && HasSuccessLine(lines)) {
        std::lock_guard<std::mutex> g(s->mu);
        s->models.push_back(model);
      }
    });
    resp.headers.Set("Content-Type", "application/x-ndjson");
    return resp;
  });
  return router;
}

}  // namespace

FakeModelServer::FakeModelServer(size_t handlers) : shared_(std::make_shared<Shared>()) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.threads = handlers;
  options.max_connections = std::max(options.max_connections, handlers + 16);
  options.logger = logx::Logger("FakeModelServer");
  auto started = http::Server::Start(std::move(options), BuildRouter(shared_));
  if (!started) {
    std::fprintf(stderr, "fake model server: %s\n", started.error().message().c_str());
    std::abort();
  }
  server_ = std::move(*started);
}

FakeModelServer::~FakeModelServer() { Stop(); }

std::string FakeModelServer::url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

void FakeModelServer::SetModels(std::vector<std::string> ids) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->models = std::move(ids);
}

void FakeModelServer::SetReply(std::string content) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->reply = std::move(content);
  shared_->reply_fn = nullptr;
}

void FakeModelServer::SetReplyFn(ReplyFn fn) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->reply_fn = std::move(fn);
}

void FakeModelServer::FailWith(ModelRoute route, int status) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->fail[route] = status;
}

void FakeModelServer::RejectJsonSchema(int status) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->reject_schema = status;
}

void FakeModelServer::SetRawBody(ModelRoute route, std::optional<std::string> body) {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (body) {
    shared_->raw[route] = std::move(*body);
  } else {
    shared_->raw.erase(route);
  }
}

void FakeModelServer::SetStall(ModelRoute route, bool stall) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->stall[route] = stall;
  shared_->cv.notify_all();
}

void FakeModelServer::SetPullLines(std::vector<std::string> lines, bool adds_model) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->pull_lines = std::move(lines);
  shared_->pull_adds_model = adds_model;
}

std::vector<RecordedModelRequest> FakeModelServer::Requests() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->requests;
}

std::vector<RecordedModelRequest> FakeModelServer::Requests(ModelRoute route) const {
  std::vector<RecordedModelRequest> out;
  std::lock_guard<std::mutex> g(shared_->mu);
  for (const RecordedModelRequest& r : shared_->requests) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

size_t FakeModelServer::Count(ModelRoute route) const { return Requests(route).size(); }

bool FakeModelServer::WaitForCount(ModelRoute route, size_t n, std::chrono::milliseconds max) const {
  auto count = [&] {
    size_t c = 0;
    for (const RecordedModelRequest& r : shared_->requests) c += r.route == route ? 1 : 0;
    return c;
  };
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, max, [&] { return count() >= n; });
}

void FakeModelServer::Stop() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  if (server_) server_->Stop(std::chrono::seconds(1));
}

}  // namespace nuvra::testutil
