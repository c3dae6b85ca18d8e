#include "core/team/fake_team_cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "server/http/query.h"
#include "server/http/server.h"

namespace nuvra::testutil {

namespace http = server::http;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string Text(const jsonobj::Value* v) { return v && v->is_string() ? v->string_value() : std::string(); }

}  // namespace

TeamCloudAnswer TeamCloudAnswer::TooManyRequests(std::string retry_after) {
  return {429, {{"Retry-After", std::move(retry_after)}}, R"({"message":"Slow down"})"};
}

TeamCloudAnswer TeamCloudAnswer::ListMessage(int status) {
  return {status, {}, R"({"message":["first","second"]})"};
}

TeamCloudAnswer TeamCloudAnswer::InvalidJSON() { return {200, {}, "{not json"}; }

TeamCloudAnswer TeamCloudAnswer::Oversized() {
  return {200, {}, "\"" + std::string(9u << 20, 'x') + "\""};
}

struct FakeTeamCloud::State {
  std::set<std::string> tokens;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<TeamCloudAnswer> queued;
  std::vector<TeamCloudRequest> requests;
  std::string last_answer;
  std::map<std::string, std::string> shares;                                        // device -> body
  std::map<std::string, std::map<int64_t, std::vector<jsonobj::Value>>> pending;    // device -> generation -> files
  std::map<std::string, std::vector<jsonobj::Value>> catalogue;                     // device -> files
  size_t complete = 0;

  http::Response Answer(const http::Request& req) {
    const std::string auth = req.headers.Value("Authorization");
    if (!auth.starts_with("Bearer ") || !tokens.contains(auth.substr(7))) {
      return http::Response::Json(401, R"({"message":"Unauthorized"})");
    }
    const std::string path = req.path;
    if (req.method == "PUT" && path.starts_with("/orgs/me/shares/")) {
      auto body = jsonobj::ParseValue(req.body);
      if (!body || !body->is_object() || !body->Find("shares") || !body->Find("shares")->is_array()) {
        return http::Response::Json(400, R"({"message":"bad shares"})");
      }
      shares[*http::PercentDecode(path.substr(16))] = req.body;
      return http::Response::Json(200, "{}");
    }
    if (req.method == "PUT" && path.starts_with("/orgs/me/shards/")) {
      auto body = jsonobj::ParseValue(req.body);
      const jsonobj::Value* generation = body ? body->Find("generation") : nullptr;
      const jsonobj::Value* files = body ? body->Find("files") : nullptr;
      const jsonobj::Value* done = body ? body->Find("done") : nullptr;
      if (!generation || !generation->AsInt64() || !files || !(files->is_null() || files->is_array()) || !done ||
          !done->is_bool()) {
        return http::Response::Json(400, R"({"message":"bad shard"})");
      }
      const std::string device = *http::PercentDecode(path.substr(16));
      auto& gathered = pending[device][*generation->AsInt64()];
      if (files->is_array()) gathered.insert(gathered.end(), files->items().begin(), files->items().end());
      if (done->bool_value()) {
        catalogue[device] = std::move(gathered);
        pending[device].erase(*generation->AsInt64());
        ++complete;
      }
      return http::Response::Json(200, "{}");
    }
    if (req.method == "GET" && path == "/orgs/me/search") {
      const std::string q = Lower(req.QueryValue("q").value_or(""));
      const std::optional<std::string> type = req.QueryValue("fileType");
      jsonobj::Writer w;
      w.BeginObject();
      w.Key("q").String(req.QueryValue("q").value_or(""));
      w.Key("results").BeginArray();
      for (const auto& [device, files] : catalogue) {
        for (const jsonobj::Value& f : files) {
          if (Lower(Text(f.Find("filename"))).find(q) == std::string::npos) continue;
          if (type && Text(f.Find("fileType")) != *type) continue;
          w.BeginObject();
          w.Key("device").String(device);
          w.Key("file").Write(f);
          w.EndObject();
        }
      }
      w.EndArray();
      w.EndObject();
      return http::Response::Json(200, w.Take());
    }
    if (path == "/orgs" || path.starts_with("/orgs/")) {
      jsonobj::Writer w;
      w.BeginObject();
      w.Key("method").String(req.method);
      w.Key("path").String(path);
      w.Key("query").String(req.raw_query);
      w.Key("body");
      if (req.body.empty()) {
        w.Null();
      } else {
        w.Raw(req.body);
      }
      w.EndObject();
      return http::Response::Json(200, w.Take());
    }
    return http::Response::Json(404, R"({"message":"Not found"})");
  }
};

struct FakeTeamCloud::Listener {
  std::unique_ptr<http::Server> server;
};

FakeTeamCloud::FakeTeamCloud(std::vector<std::string> tokens)
    : state_(std::make_shared<State>()), listener_(std::make_unique<Listener>()) {
  state_->tokens.insert(tokens.begin(), tokens.end());
  http::Router router;
  // One handler for every method and path: the cloud's routes nest freely.
  router.Use([s = state_](http::Request& req, const http::Handler&) {
    std::unique_lock<std::mutex> lock(s->mu);
    TeamCloudRequest r{req.method, req.target, req.path, req.raw_query, req.headers.Value("Authorization"),
                       std::nullopt, req.body};
    if (auto type = req.headers.Get("Content-Type")) r.content_type = std::string(*type);
    s->requests.push_back(std::move(r));
    http::Response response;
    if (!s->queued.empty()) {
      TeamCloudAnswer a = std::move(s->queued.front());
      s->queued.pop_front();
      response = http::Response::Json(a.status, a.body);
      for (auto& [k, v] : a.headers) response.headers.Set(k, v);
    } else {
      response = s->Answer(req);
    }
    s->last_answer = response.body;
    lock.unlock();
    s->changed.notify_all();
    return response;
  });
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.threads = 4;
  auto server = http::Server::Start(std::move(options), std::move(router));
  if (!server) {
    std::fprintf(stderr, "FakeTeamCloud: cannot listen: %s\n", server.error().message().c_str());
    std::abort();
  }
  listener_->server = std::move(*server);
}

FakeTeamCloud::~FakeTeamCloud() { listener_->server->Stop(); }

std::string FakeTeamCloud::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

int FakeTeamCloud::port() const { return listener_->server->port(); }

void FakeTeamCloud::AnswerNext(TeamCloudAnswer answer, int times) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < times; ++i) state_->queued.push_back(answer);
}

std::vector<TeamCloudRequest> FakeTeamCloud::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::string FakeTeamCloud::last_answer() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last_answer;
}

std::optional<std::string> FakeTeamCloud::shares_body(const std::string& device) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->shares.find(device);
  if (it == state_->shares.end()) return std::nullopt;
  return it->second;
}

std::vector<jsonobj::Value> FakeTeamCloud::catalogue(const std::string& device) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->catalogue.find(device);
  return it == state_->catalogue.end() ? std::vector<jsonobj::Value>{} : it->second;
}

std::vector<std::string> FakeTeamCloud::devices() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [device, files] : state_->catalogue) out.push_back(device);
  return out;
}

size_t FakeTeamCloud::complete_generations() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->complete;
}

bool FakeTeamCloud::WaitForRequests(size_t n, std::chrono::seconds bound) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] { return state_->requests.size() >= n; });
}

bool FakeTeamCloud::WaitForCompleteGenerations(size_t n, std::chrono::seconds bound) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] { return state_->complete >= n; });
}

}  // namespace nuvra::testutil
