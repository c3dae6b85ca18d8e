#include "llm/client.h"

#include <algorithm>
#include <optional>

#include "helpers/process_stats.h"
#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsutil/text.h"
#include "llm/lenient.h"

namespace nuvra::llm {

int NativeThreadCount() {
  static const int count = std::clamp(helpers::LogicalCores() / 4, 1, 2);
  return count;
}

namespace {

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// One chat POST under the caller's context with the request's own deadline,
// released once the whole reply has been read.
Result<httpclient::Response> PostChat(const base::Context& ctx, const Config& cfg, std::string_view path,
                                      std::string body) {
  httpclient::Request r;
  r.method = "POST";
  r.url = cfg.base_url + std::string(path);
  r.headers.emplace_back("Content-Type", "application/json");
  if (!cfg.api_key.empty()) r.headers.emplace_back("Authorization", "Bearer " + cfg.api_key);
  r.body = std::move(body);
  r.max_response_bytes = kMaxReplyBytes;
  base::Context limited = ctx.WithTimeout(cfg.timeout);
  auto reply = httpclient::Do(limited, r);
  limited.Cancel();
  return reply;
}

// The text member at path (object members matched without regard to case);
// nullopt when a step has the wrong type, "" when a step is absent or null.
std::optional<std::string> ContentOf(const jsonobj::Value& message) {
  if (message.is_null()) return std::string();
  if (!message.is_object()) return std::nullopt;
  std::string content;
  if (!DecodeString(message, "content", &content)) return std::nullopt;
  return content;
}

// {"message": {"content": text}}: the content, or nullopt when the body does
// not decode.
std::optional<std::string> NativeContent(std::string_view body) {
  auto v = jsonobj::ParseValue(jsutil::DecodeUTF8(body));
  if (!v || !IsRecordValue(*v)) return std::nullopt;
  const jsonobj::Value* message = FindMember(*v, "message");
  if (!message) return std::string();
  return ContentOf(*message);
}

// {"choices": [{"message": {"content": text}}]}: the first choice's content
// (nullopt when there is no choice), or the decoding error.
Result<std::optional<std::string>> OpenAIContent(std::string_view body) {
  auto v = jsonobj::ParseValue(jsutil::DecodeUTF8(body));
  if (!v) return Fail(v.error());
  const Error mismatch("the reply does not have the chat-completions form");
  if (!IsRecordValue(*v)) return Fail(mismatch);
  const jsonobj::Value* choices = FindMember(*v, "choices");
  if (!choices || choices->is_null()) return std::optional<std::string>();
  if (!choices->is_array()) return Fail(mismatch);
  std::optional<std::string> first;
  for (size_t i = 0; i < choices->items().size(); ++i) {
    const jsonobj::Value& choice = choices->items()[i];
    if (!IsRecordValue(choice)) return Fail(mismatch);
    std::optional<std::string> content = std::string();
    if (const jsonobj::Value* message = FindMember(choice, "message")) content = ContentOf(*message);
    if (!content) return Fail(mismatch);
    if (i == 0) first = std::move(content);
  }
  return first;
}

}  // namespace

void Client::SetNativeMode(Mode m) {
  std::lock_guard<std::mutex> g(mu_);
  native_mode_ = m;
}

void Client::SetSchemaMode(Mode m) {
  std::lock_guard<std::mutex> g(mu_);
  schema_mode_ = m;
}

bool Client::CompleteJSON(const base::Context& ctx, AnswerRecord* out, CompletionRequest req) {
  Mode native, schema;
  {
    std::lock_guard<std::mutex> g(mu_);
    native = native_mode_;
    schema = schema_mode_;
  }
  const Config cfg = LoadConfig();

  if (req.Native && native != Mode::kNo) {
    bool answer = false;
    switch (SendNative(ctx, cfg, out, req, &answer)) {
      case NativeOutcome::kAnswered: return answer;
      case NativeOutcome::kFailed: return false;
      case NativeOutcome::kNoEndpoint: break;
    }
  }

  const ResponseFormat format = schema == Mode::kNo ? ResponseFormat::kJSONObject : ResponseFormat::kJSONSchema;
  OpenAIOutcome outcome = SendOpenAI(ctx, cfg, out, req, format);
  if (outcome.ok) {
    if (format == ResponseFormat::kJSONSchema) SetSchemaMode(Mode::kYes);
    return true;
  }
  if (format == ResponseFormat::kJSONSchema &&
      (outcome.status == 400 || outcome.status == 404 || outcome.status == 422)) {
    log_.Log("Endpoint rejected json_schema response_format - falling back to json_object for the rest of this session");
    SetSchemaMode(Mode::kNo);
    return SendOpenAI(ctx, cfg, out, req, ResponseFormat::kJSONObject).ok;
  }
  return false;
}

Client::NativeOutcome Client::SendNative(const base::Context& ctx, const Config& cfg, AnswerRecord* out,
                                         const CompletionRequest& req, bool* answer) {
  const std::string model = req.Model.empty() ? cfg.model : req.Model;
  if (model.empty()) return NativeOutcome::kFailed;

  auto reply = PostChat(ctx, cfg, "/api/chat", NativeChatBody(req, model, NativeThreadCount()));
  if (!reply) {
    log_.Warn("Background model request failed: {}", reply.error().message());
    return NativeOutcome::kFailed;
  }
  if (reply->status == 404 || reply->status == 405) {
    SetNativeMode(Mode::kNo);
    return NativeOutcome::kNoEndpoint;
  }
  SetNativeMode(Mode::kYes);
  if (!IsSuccess(reply->status)) {
    log_.Warn("Background model request failed with status {}", reply->status);
    return NativeOutcome::kFailed;
  }
  std::optional<std::string> content = NativeContent(reply->body);
  if (!content || content->empty()) return NativeOutcome::kFailed;
  *answer = ParseLenient(*content, out);
  return NativeOutcome::kAnswered;
}

Client::OpenAIOutcome Client::SendOpenAI(const base::Context& ctx, const Config& cfg, AnswerRecord* out,
                                         const CompletionRequest& req, ResponseFormat format) {
  const std::string model = req.Model.empty() ? cfg.model : req.Model;
  if (model.empty()) {
    log_.Warn("No model resolved for this request");
    return {};
  }
  auto reply = PostChat(ctx, cfg, "/v1/chat/completions", OpenAIChatBody(req, model, format));
  if (!reply) {
    log_.Warn("Model request failed: {}", reply.error().message());
    return {};
  }
  const int status = reply->status;
  if (!IsSuccess(status)) {
    log_.Warn("Model request failed with status {} - falling back to the deterministic parse", status);
    return {false, status};
  }
  auto content = OpenAIContent(reply->body);
  if (!content) {
    log_.Warn("Model request failed: {}", content.error().message());
    return {false, status};
  }
  if (!*content || (*content)->empty()) {
    log_.Warn("Model returned no content");
    return {false, status};
  }
  return {ParseLenient(**content, out), status};
}

}  // namespace nuvra::llm
