#include "meili/client.h"

#include <fmt/format.h>

#include "httpclient/client.h"
#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "jsutil/text.h"
#include "meili/raw_json.h"

namespace nuvra::meili {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

Error AnswerError(int status, std::string_view body) {
  Error e;
  e.status = status;
  if (auto v = jsonobj::ParseValue(body); v && v->is_object()) {
    if (const auto* m = v->Find("message"); m && m->is_string()) e.message = m->string_value();
    if (const auto* c = v->Find("code"); c && c->is_string()) e.code = c->string_value();
  }
  if (e.message.empty()) e.message = fmt::format("{}: {}", status, jsutil::TrimASCIISpace(body));
  return e;
}

}  // namespace

std::string TrimHost(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

Client::Client(std::string host, std::string api_key, std::chrono::milliseconds timeout)
    : host_(TrimHost(host)), api_key_(std::move(api_key)), timeout_(timeout) {}

Index Client::GetIndex(std::string uid, std::string primary_key) const {
  return Index(this, std::move(uid), std::move(primary_key));
}

Result<std::string> Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                               const Query& query, const jsonobj::Value* body) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = host_ + "/" + std::string(path);
  if (!query.empty()) req.url += "?" + httpclient::EncodeQuery(query);
  if (body) {
    req.body = SortedJSON(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!api_key_.empty()) req.headers.push_back({"Authorization", "Bearer " + api_key_});
  req.timeout = timeout_;
  req.max_response_bytes = 256ull << 20;
  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    Error e;
    e.message = fmt::format("Request to {} has failed: {}", req.url, resp.error().message());
    e.cause = nuvra::Error::WithCause(e.message, resp.error(), resp.error().code());
    return Failure(std::move(e));
  }
  if (resp->status >= 300) return Failure(AnswerError(resp->status, resp->body));
  return std::move(resp->body);
}

Status Client::Health(const base::Context& ctx) const {
  auto r = Do(ctx, "GET", "health", {}, nullptr);
  if (!r) return Failure(r.error());
  return {};
}

Result<Task> Client::WaitTask(const base::Context& ctx, const Task& task, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const std::string path = fmt::format("tasks/{}", task.ID());
  for (;;) {
    auto body = Do(ctx, "GET", path, {}, nullptr);
    if (!body) return Failure(body.error());
    auto t = DecodeTask(*body);
    if (!t) return t;
    if (t->status != "enqueued" && t->status != "processing") return t;
    if (std::chrono::steady_clock::now() >= until) {
      Error e;
      e.message = fmt::format("timeout waiting for task {}", task.ID());
      e.cause = nuvra::Error::Timeout(e.message);
      return Failure(std::move(e));
    }
    if (!ctx.SleepFor(kPollInterval)) {
      Error e;
      e.cause = ctx.Err();
      e.message = e.cause.message();
      return Failure(std::move(e));
    }
  }
}

Result<Task> Client::CreateIndex(const base::Context& ctx, std::string_view uid, std::string_view primary_key) const {
  auto body = jsonobj::Value::Object(
      {{"uid", jsonobj::Value::String(std::string(uid))}, {"primaryKey", jsonobj::Value::String(std::string(primary_key))}});
  auto r = Do(ctx, "POST", "indexes", {}, &body);
  if (!r) return Failure(r.error());
  return DecodeTask(*r);
}

}  // namespace nuvra::meili
