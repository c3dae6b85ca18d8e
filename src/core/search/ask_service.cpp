#include "core/search/ask_service.h"

#include <cmath>

#include <fmt/format.h>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/search/search_service.h"
#include "core/settings.h"
#include "jsonobj/parse.h"
#include "jsutil/date.h"
#include "jsutil/text.h"
#include "llm/answer.h"
#include "llm/client.h"
#include "llm/ollama.h"

namespace nuvra::core {
namespace {

using jsonobj::Value;

// The front end's date range: an instant outside it has no calendar date.
constexpr double kMaxDateMs = 8.64e15;

bool Text(const Value& hit, std::string_view key, std::optional<std::string>* out) {
  const Value* v = hit.Find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->string_value();
  return true;
}

// The answer record keeps the two members as they came.
struct LibraryAnswer : llm::AnswerRecord {
  std::optional<Value> answer, sources;
  bool DecodeJSON(const Value& v) override {
    if (!v.is_object()) return false;
    if (const Value* a = llm::FindMember(v, "answer")) answer = *a;
    if (const Value* s = llm::FindMember(v, "sources")) sources = *s;
    return true;
  }
};

std::string Details(const AskHit& h) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view label, const std::optional<std::string>& v) {
    if (v && !v->empty()) parts.push_back(fmt::format("{}: {}", label, *v));
  };
  add("type", h.file_type);
  add("author", h.author);
  add("part number", h.part_number);
  add("material", h.material);
  add("revision", h.revision);
  if (h.modified_at && *h.modified_at != 0 && std::abs(*h.modified_at) <= kMaxDateMs) {
    auto ms = static_cast<int64_t>(std::trunc(*h.modified_at));
    parts.push_back("modified: " + jsutil::ISO(jsutil::Time(std::chrono::milliseconds(ms))).substr(0, 10));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

void AskResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("answer").String(answer).Key("sources").BeginArray();
  for (const AskSource& s : sources) {
    w.BeginObject().Key("id").String(s.id).Key("filename").String(s.filename).Key("fileType");
    if (s.file_type) {
      w.String(*s.file_type);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray().Key("noAnswer").Bool(no_answer).EndObject();
}

std::optional<AskHit> DecodeAskHit(std::string_view raw_json) {
  auto v = jsonobj::ParseValue(raw_json);
  if (!v || !v->is_object()) return std::nullopt;
  AskHit h;
  std::optional<std::string> id, filename;
  if (!Text(*v, "id", &id) || !Text(*v, "filename", &filename) || !Text(*v, "fileType", &h.file_type) ||
      !Text(*v, "fullTextContent", &h.full_text) || !Text(*v, "author", &h.author) ||
      !Text(*v, "partNumber", &h.part_number) || !Text(*v, "material", &h.material) ||
      !Text(*v, "revision", &h.revision)) {
    return std::nullopt;
  }
  h.id = id.value_or("");
  h.filename = filename.value_or("");
  if (const Value* m = v->Find("modifiedAt"); m && !m->is_null()) {
    if (!m->is_number()) return std::nullopt;
    h.modified_at = m->number();
  }
  return h;
}

std::string BuildAskPrompt(std::string_view question, const std::vector<AskHit>& hits) {
  std::string out = "Sources:\n\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const AskHit& h = hits[i];
    if (i) out += "\n\n";
    out += fmt::format("[{}] {}", i + 1, h.filename);
    std::string details = Details(h);
    if (!details.empty()) out += " (" + details + ")";
    out += "\n";
    std::string text =
        jsutil::Slice(jsutil::TrimJS(jsutil::CollapseJSSpace(h.full_text.value_or(""))), 0, kAskMaxSourceTextUnits);
    out += text.empty() ? "(no text extracted)" : text;
  }
  out += "\n\nQuestion: ";
  out += question;
  return out;
}

AskResult ShapeAnswer(const Value* answer, const Value* sources, const std::vector<AskHit>& hits) {
  AskResult out;
  if (answer && answer->is_string()) out.answer = jsutil::TrimJS(answer->string_value());
  if (out.answer.empty()) {
    out.answer = std::string(kAskNoAnswer);
    return out;
  }
  std::vector<bool> kept(hits.size() + 1, false);
  if (sources && sources->is_array()) {
    for (const Value& s : sources->items()) {
      if (!s.is_number()) continue;
      double k = s.number();
      if (!std::isfinite(k) || k != std::trunc(k) || k < 1 || k > static_cast<double>(hits.size())) continue;
      auto n = static_cast<size_t>(k);
      if (kept[n]) continue;
      kept[n] = true;
      const AskHit& h = hits[n - 1];
      out.sources.push_back({h.id, h.filename, h.file_type});
    }
  }
  out.no_answer = out.sources.empty();
  return out;
}

Value LibraryAnswerSchema() {
  return Value::Object(
      {{"type", Value::String("object")},
       {"properties",
        Value::Object({{"answer", Value::Object({{"type", Value::String("string")}})},
                       {"sources", Value::Object({{"type", Value::String("array")},
                                                  {"items", Value::Object({{"type", Value::String("integer")}})}})}})},
       {"required", Value::Array({Value::String("answer"), Value::String("sources")})},
       {"additionalProperties", Value::Bool(false)}});
}

AskService::AskService(App* app, logx::Logger log) : app_(app), log_(std::move(log)) {}

Result<AskResult> AskService::Ask(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                  std::string_view question) {
  std::string q = jsutil::TrimJS(question);
  if (static_cast<int64_t>(jsutil::Len(q)) > kAskMaxQuestionUnits) q = jsutil::Slice(q, 0, kAskMaxQuestionUnits);
  if (jsutil::Len(q) < 3) return Fail(apperr::BadRequest(kAskTooShort));
  if (!app_->settings->IsContextEnabled(ctx, user.id)) return Fail(apperr::BadRequest(kAskContextOff));
  if (!app_->ollama->EnsureReady()) return Fail(apperr::ServiceUnavailable(kAskModelNotReady));

  SearchParams params;
  params.q = q;
  params.limit = "8";
  params.with_full_text = true;
  auto found = app_->search->Search(ctx, user, params);
  if (!found) return Fail(found.error());

  std::vector<AskHit> hits;
  for (const std::string& raw : found->hits) {
    if (hits.size() >= kAskMaxSources) break;
    if (auto h = DecodeAskHit(raw)) hits.push_back(std::move(*h));
  }
  if (hits.empty()) return AskResult{std::string(kAskNoFiles), {}, true};

  llm::CompletionRequest req = llm::LibraryAnswerTemplate();
  req.System = std::string(llm::kLibraryAnswerPrompt);
  req.User = BuildAskPrompt(q, hits);
  req.Schema = LibraryAnswerSchema();
  req.SchemaName = "library_answer";
  req.Model = app_->ollama->Model();
  req.Native = false;
  req.MaxTokens = 600;
  LibraryAnswer answer;
  if (!app_->llm->CompleteJSON(ctx, &answer, std::move(req))) return ShapeAnswer(nullptr, nullptr, hits);
  return ShapeAnswer(answer.answer ? &*answer.answer : nullptr, answer.sources ? &*answer.sources : nullptr, hits);
}

}  // namespace nuvra::core
