#include "llm/ollama.h"

#include <algorithm>

#include "helpers/process_stats.h"
#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "jsutil/text.h"
#include "llm/answer.h"
#include "llm/config.h"

namespace nuvra::llm {

namespace {

constexpr std::uint64_t kMaxModelListBytes = 4ull << 20;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

// {"data": [{"id": text}]}: the ids, entries without one skipped; nullopt
// when the body does not have that form.
std::optional<std::vector<std::string>> ParseModelList(std::string_view body) {
  auto v = jsonobj::ParseValue(jsutil::DecodeUTF8(body));
  if (!v || !IsRecordValue(*v)) return std::nullopt;
  std::vector<std::string> ids;
  const jsonobj::Value* data = FindMember(*v, "data");
  if (!data || data->is_null()) return ids;
  if (!data->is_array()) return std::nullopt;
  for (const jsonobj::Value& entry : data->items()) {
    if (!IsRecordValue(entry)) return std::nullopt;
    std::string id;
    if (!DecodeString(entry, "id", &id)) return std::nullopt;
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

std::vector<std::string> PreferredModels(std::uint64_t total_memory_bytes) {
  const double gib = static_cast<double>(total_memory_bytes) / static_cast<double>(1ull << 30);
  if (gib >= 32) return {"qwen2.5:7b", "qwen2.5:1.5b", "qwen2.5:0.5b"};
  if (gib >= 16) return {"qwen2.5:1.5b", "qwen2.5:0.5b"};
  return {"qwen2.5:0.5b"};
}

int ProgressStep(double completed, double total) {
  double tenths = completed / total * 10;
  if (!(tenths >= 0)) tenths = 0;
  if (tenths > 10) tenths = 10;
  return static_cast<int>(tenths) * 10;
}

Ollama::Ollama(OllamaOptions options)
    : log_(std::move(options.log)),
      total_memory_(options.total_memory ? std::move(options.total_memory) : helpers::TotalMemory),
      now_(std::move(options.now)),
      ctx_(options.ctx.WithCancel()) {}

Ollama::~Ollama() {
  ctx_.Cancel();
  WaitForPulls();
}

bool Ollama::IsReady() const {
  std::lock_guard<std::mutex> g(mu_);
  return ready_;
}

std::string Ollama::Model() const {
  std::lock_guard<std::mutex> g(mu_);
  return model_;
}

bool Ollama::EnsureReady() {
  std::unique_lock<std::mutex> lock(mu_);
  if (ready_) return true;
  // A caller that arrives during a check waits for its outcome rather than
  // being turned away by the interval the check itself just started.
  if (in_flight_) {
    check_done_.wait(lock, [this] { return !in_flight_; });
    return ready_;
  }
  if (last_checked_ && Now() - *last_checked_ < kRecheckInterval) return false;
  in_flight_ = true;
  lock.unlock();
  const bool result = Refresh();
  lock.lock();
  in_flight_ = false;
  check_done_.notify_all();
  return result;
}

std::optional<std::vector<std::string>> Ollama::ListModels(const std::string& base_url) {
  httpclient::Request r;
  r.url = base_url + "/v1/models";
  r.max_response_bytes = kMaxModelListBytes;
  base::Context limited = ctx_.WithTimeout(kListTimeout);
  auto reply = httpclient::Do(limited, r);
  limited.Cancel();
  if (!reply || !IsSuccess(reply->status)) return std::nullopt;
  return ParseModelList(reply->body);
}

bool Ollama::Refresh() {
  const Config cfg = LoadConfig();
  const std::string shown = RedactURL(cfg.base_url);
  {
    std::lock_guard<std::mutex> g(mu_);
    last_checked_ = Now();
  }

  auto served = ListModels(cfg.base_url);
  if (!served) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ready_ = false;
    }
    if (ctx_.Done()) return false;  // shutting down: nothing to tell
    log_.Log(
        "No model server answering at {} - search uses the deterministic parser only. Install Ollama "
        "(https://ollama.com) and it is picked up automatically once it runs, or point LLM_URL at a model server "
        "that already runs.",
        shown);
    return false;
  }

  if (!cfg.model.empty()) {
    bool was_ready;
    {
      std::lock_guard<std::mutex> g(mu_);
      was_ready = ready_;
      model_ = cfg.model;
      ready_ = true;
    }
    if (!was_ready) log_.Log("Using configured model {} at {}", Quote(cfg.model), shown);
    return true;
  }

  const std::vector<std::string> preferred = PreferredModels(total_memory_());
  auto chosen = std::find_if(preferred.begin(), preferred.end(), [&](const std::string& name) {
    return std::find(served->begin(), served->end(), name) != served->end();
  });
  if (chosen != preferred.end()) {
    bool changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      changed = !ready_ || model_ != *chosen;
      model_ = *chosen;
      ready_ = true;
    }
    if (changed) log_.Log("Using model {} at {}", Quote(*chosen), shown);
    return true;
  }

  {
    std::lock_guard<std::mutex> g(mu_);
    ready_ = false;
    model_.clear();
  }
  FetchModel(cfg.base_url, preferred.front());
  return false;
}

void Ollama::FetchModel(const std::string& base_url, const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!can_fetch_ || !fetching_.empty() || attempted_.contains(name)) return;
    fetching_ = name;
    attempted_.insert(name);
  }
  std::lock_guard<std::mutex> g(threads_mu_);
  pulls_.emplace_back([this, base_url, name] {
    Pull(base_url, name);
    std::lock_guard<std::mutex> done(mu_);
    fetching_.clear();
  });
}

void Ollama::WaitForPulls() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    running.swap(pulls_);
  }
  for (std::thread& t : running) t.join();
}

void Ollama::Pull(const std::string& base_url, const std::string& name) {
  const std::string shown_base = RedactURL(base_url);
  const std::string quoted = Quote(name);

  httpclient::Request r;
  r.method = "POST";
  r.url = base_url + "/api/pull";
  r.headers.emplace_back("Content-Type", "application/json");
  jsonobj::Writer body;
  body.BeginObject().Key("model").String(name).Key("stream").Bool(true).EndObject();
  r.body = body.Take();

  int status = 0;
  bool got_head = false, failed_line = false, success = false;
  int last_logged = -1;
  auto on_response = [&](const httpclient::Response& head) {
    got_head = true;
    status = head.status;
    if (!IsSuccess(status)) return false;
    log_.Log("Downloading {} for search query understanding - this runs in the background and search keeps "
             "working without it",
             quoted);
    return true;
  };
  auto on_line = [&](std::string_view raw) {
    std::string line = jsutil::TrimJS(raw);
    if (line.empty()) return true;
    auto v = jsonobj::ParseValue(jsutil::DecodeUTF8(line));
    if (!v || !IsRecordValue(*v)) return true;
    std::string state, error;
    if (!DecodeString(*v, "status", &state) || !DecodeString(*v, "error", &error)) return true;
    const jsonobj::Value* total = FindMember(*v, "total");
    const jsonobj::Value* completed = FindMember(*v, "completed");
    if ((total && !total->is_null() && !total->is_number()) ||
        (completed && !completed->is_null() && !completed->is_number())) {
      return true;
    }
    if (!error.empty()) {
      log_.Warn("Downloading {} failed: {}", quoted, error);
      failed_line = true;
      return false;
    }
    if (state == "success") success = true;
    if (total && total->is_number() && total->number() != 0 && completed && completed->is_number()) {
      int step = ProgressStep(completed->number(), total->number());
      if (step > last_logged) {
        log_.Log("Downloading {}: {}%", quoted, step);
        last_logged = step;
      }
    }
    return true;
  };

  auto result = httpclient::StreamLines(ctx_, r, on_response, on_line, kMaxPullLineBytes);
  if (ctx_.Done()) return;  // shutting down
  if (!got_head) {
    log_.Warn("Downloading {} failed: {}", quoted, result ? std::string("no reply") : result.error().message());
    return;
  }
  if (status == 404) {
    {
      std::lock_guard<std::mutex> g(mu_);
      can_fetch_ = false;
    }
    log_.Log("{} is not an Ollama server (no /api/pull) - install {} there yourself, or set LLM_MODEL to something "
             "it already serves",
             shown_base, quoted);
    return;
  }
  if (!IsSuccess(status)) {
    log_.Warn("Could not start downloading {}: HTTP {}", quoted, status);
    return;
  }
  if (failed_line) return;
  // A broken transfer or an over-long line ends the reading like the end of
  // the reply.
  if (!success) {
    log_.Warn("Download of {} ended without reporting success - search stays on the deterministic parser", quoted);
    return;
  }
  log_.Log("Downloaded {}", quoted);
  {
    std::lock_guard<std::mutex> g(mu_);
    last_checked_.reset();
  }
  Refresh();
}

}  // namespace nuvra::llm
