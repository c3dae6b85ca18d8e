// Embedder: the client of the embedding server (llama-server's
// OpenAI-compatible POST <EMBEDDING_URL>/v1/embeddings, or nuvra-embedd).
// One per process, held by the App: search embeds query texts with Embed,
// the embedding back-fill, the vector stage and the AI enrichment embed
// passages with EmbedPassages and EmbedAll.
//
// Every failure of the server gives "none" (an empty optional) after at most
// one warning; nothing is retried, and callers carry on without vectors. The
// server's address is read from the environment at every request.
//
// The time of the last query embedding is also kept, when a query clock
// file is given, as that file's modification time: the api process embeds
// the queries and the indexing worker's vector stage, which must leave the
// embedding server to them, reads it (both processes use the same file
// beside the database).
//
// Thread-safe: shared by every task of its process. Its only mutable state
// is the time of the last query embedding, read and written atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "logx/logger.h"

namespace nuvra::core {

// One embedding as the server returned it.
using Vector = std::vector<double>;

class Embedder {
 public:
  Embedder() = default;
  // With a query clock file shared with the other processes of the backend.
  explicit Embedder(std::filesystem::path query_clock) : query_clock_(std::move(query_clock)) {}
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The vector of a search query: white space trimmed, cut to its first 500
  // UTF-16 code units. Stamps the query clock first, also for a blank query
  // (which gives none).
  std::optional<Vector> Embed(const base::Context& ctx, std::string_view query);
  // One vector per passage of the text (SplitPassages), in passage order, in
  // one request; none when the text has no passage or the server failed.
  std::optional<std::vector<Vector>> EmbedPassages(const base::Context& ctx, std::string_view text);
  // One vector per text, in the texts' order, in one request; none on any
  // failure: transport, status, an undecodable answer, a count other than
  // the texts', an entry without an embedding, or a text left without one.
  std::optional<std::vector<Vector>> EmbedAll(const base::Context& ctx, const std::vector<std::string>& texts);
  // Time since the last query embedding of this process or, with a query
  // clock file, of any process that shares it; the largest duration before
  // the first.
  std::chrono::nanoseconds SinceQuery() const;

 private:
  logx::Logger log_{"EmbeddingService"};
  std::atomic<int64_t> last_query_{0};  // nanoseconds since the epoch; 0 before the first
  const std::filesystem::path query_clock_;
  std::atomic<int64_t> clock_stamped_{0};  // when this process last stamped the file
};

// The most UTF-16 code units of a query that are embedded.
inline constexpr size_t kQueryUnits = 500;

}  // namespace nuvra::core
