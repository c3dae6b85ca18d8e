/*
 * Turns text into embedding vectors by posting a JSON list of inputs to the embedding server and
 * reading back one vector per input. Embed serves a single search query: it trims and shortens the
 * query, then notes when it ran, both in memory and, when a query clock path is set, as that
 * file's modification time. SinceQuery reads the later of the two, so query activity recorded in
 * the file also counts. EmbedPassages splits a document into passages and EmbedAll sends them all
 * in one request, placing the answers by their index. Every failure yields nullopt rather than an
 * error.
 */
#include "core/indexing/embedder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/indexing/passages.h"
#include "core/managed_servers.h"
#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsonobj/value.h"
#include "jsonobj/writer.h"
#include "jsutil/text.h"

namespace nuvra::core {

namespace {

// Bounds each embedding request, whether for one query or a document's passages.
constexpr auto kRequestTimeout = std::chrono::seconds(60);

constexpr int64_t kClockStampGap = 100'000'000;  // nanoseconds

// Sets the file's modification time to now, creating it; failures are
// ignored (the pause is a courtesy).
void StampFile(const std::filesystem::path& path) {
  // O_CREAT makes an empty file when missing; futimens with null sets both times to now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

// The file's modification time in nanoseconds since the epoch; 0 when it
// cannot be read.
int64_t FileTime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Produces {"input":[...]} with the texts in their given order.
std::string RequestBody(const std::vector<std::string>& texts) {
  jsonobj::Writer w;
  w.BeginObject().Key("input").BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray().EndObject();
  return w.Take();
}

// The entries of the answer as (index, embedding); none when the answer does
// not decode.
struct Entry {
  int64_t index = 0;
  Vector embedding;
  bool has_embedding = false;
};

// A missing or null "data" gives an empty list, which then fails EmbedAll's count check; any
// malformed item rejects the whole reply.
std::optional<std::vector<Entry>> DecodeEntries(std::string_view body) {
  auto parsed = jsonobj::ParseValue(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<Entry> entries;
  const jsonobj::Value* data = parsed->Find("data");
  if (!data || data->is_null()) return entries;
  if (!data->is_array()) return std::nullopt;
  entries.reserve(data->items().size());
  for (const jsonobj::Value& item : data->items()) {
    if (!item.is_object()) return std::nullopt;
    Entry e;
    // A missing index stays 0, and EmbedAll then places the entry by whatever slot index 0
    // selects.
    if (const jsonobj::Value* index = item.Find("index"); index && !index->is_null()) {
      auto i = index->AsInt64();
      if (!i) return std::nullopt;
      e.index = *i;
    }
    if (const jsonobj::Value* emb = item.Find("embedding"); emb && !emb->is_null()) {
      if (!emb->is_array()) return std::nullopt;
      e.embedding.reserve(emb->items().size());
      for (const jsonobj::Value& v : emb->items()) {
        if (!v.is_number()) return std::nullopt;
        e.embedding.push_back(v.number());
      }
      // An empty embedding array counts as no embedding.
      e.has_embedding = !e.embedding.empty();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

std::optional<Vector> Embedder::Embed(const base::Context& ctx, std::string_view query) {
  const int64_t now = NowNanos();
  // Recorded on every call, even when the query later trims to nothing.
  last_query_.store(now);
  // Stamped at most every 100 ms: a user typing sends a query per key.
  if (!query_clock_.empty() && now - clock_stamped_.load() >= kClockStampGap) {
    clock_stamped_.store(now);
    StampFile(query_clock_);
  }
  std::string text = jsutil::TrimJS(query);
  // A long query is cut to kQueryUnits through jsutil::Slice.
  if (text.size() > kQueryUnits) text = jsutil::Slice(text, 0, static_cast<int64_t>(kQueryUnits));
  if (text.empty()) return std::nullopt;
  auto vectors = EmbedAll(ctx, {text});
  // Exactly one vector is expected for the one text.
  if (!vectors || vectors->size() != 1) return std::nullopt;
  return std::move(vectors->front());
}

std::optional<std::vector<Vector>> Embedder::EmbedPassages(const base::Context& ctx, std::string_view text) {
  std::vector<std::string> passages = SplitPassages(text);
  // Text that splits into no passages sends no request.
  if (passages.empty()) return std::nullopt;
  return EmbedAll(ctx, passages);
}

std::optional<std::vector<Vector>> Embedder::EmbedAll(const base::Context& ctx, const std::vector<std::string>& texts) {
  // An empty list needs no request.
  if (texts.empty()) return std::vector<Vector>{};
  httpclient::Request req;
  req.method = "POST";
  req.url = EmbeddingServerURL() + "/v1/embeddings";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = RequestBody(texts);
  req.timeout = kRequestTimeout;
  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    log_.Warn("Embedding request failed: {}", resp.error().message());
    return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) {
    log_.Warn("Embedding request failed with status {}", resp->status);
    return std::nullopt;
  }
  auto entries = DecodeEntries(resp->body);
  const size_t n = texts.size();
  // The reply must carry one entry per text sent.
  if (!entries || entries->size() != n) return std::nullopt;
  std::vector<Vector> out(n);
  std::vector<bool> filled(n, false);
  for (size_t pos = 0; pos < n; ++pos) {
    Entry& e = (*entries)[pos];
    if (!e.has_embedding) return std::nullopt;
    // An index outside 0..n-1 falls back to the entry's position: with n = 3, index 7 at position
    // 1 fills slot 1.
    size_t slot = (e.index >= 0 && static_cast<uint64_t>(e.index) < n) ? static_cast<size_t>(e.index) : pos;
    out[slot] = std::move(e.embedding);
    filled[slot] = true;
  }
  // Two entries claiming one index leave another text without a vector; a
  // hole would reach the index as a vector of the wrong size.
  size_t missing = 0;
  for (bool f : filled) missing += f ? 0 : 1;
  if (missing > 0) {
    log_.Warn("Embedding reply left {} of {} text(s) without a vector", missing, n);
    return std::nullopt;
  }
  return out;
}

std::chrono::nanoseconds Embedder::SinceQuery() const {
  int64_t last = last_query_.load();
  if (!query_clock_.empty()) last = std::max(last, FileTime(query_clock_));
  // Never queried reads as the longest possible wait.
  if (last == 0) return std::chrono::nanoseconds::max();
  // A clock stamp later than now clamps to zero.
  return std::chrono::nanoseconds(std::max<int64_t>(0, NowNanos() - last));
}

}  // namespace nuvra::core
