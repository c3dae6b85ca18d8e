// "files.storageSuggestions" over the line protocol of the built backend on
// a catalogue of 50,000 files written straight into its database: 5 % exact
// copies, pictures and texts whose hashes are often near another's, part
// numbers and numbered copies. One cold request (the catalogue read and
// grouped) and one warm request (the cached answer) are timed from the
// written request to the read reply. References from the same run: the
// round trip of "health", and the similarity grouping of the same hashes in
// this process by comparing every pair against the block index, and the
// time a line as long as the answer takes through a pipe between two threads
// here (the floor under any warm answer of that size).
//
// Last line: "suggestions: files=N cold_ms=A warm_ms=B".
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/line_protocol.h"
#include "../common/program_output.h"
#include "core/files/hamming_index.h"
#include "core/files/storage_suggestions.h"
#include "helpers/child_process.h"
#include "jsonobj/parse.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nuvra::bench::LinePipe;
using nuvra::helpers::Stdio;

constexpr int kFiles = 50'000;
constexpr const char* kUser = "bench-user";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median time, over five rounds after a first, for a line of `bytes` bytes written by one
// thread to reach another through a pipe and be read as the backend's
// answers are.
double PipeMs(size_t bytes) {
  std::string line(bytes, 'x');
  line.back() = '\n';
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  nuvra::helpers::UniqueFd read_end(fds[0]);
  nuvra::helpers::UniqueFd write_end(fds[1]);
  // One reader throughout, its buffer grown by the first round, as the
  // backend's reader is by the cold answer before the warm one.
  LinePipe reader(-1, read_end.get());
  LinePipe writer(write_end.get(), -1);
  std::vector<double> rounds;
  for (int round = 0; round < 6; ++round) {
    const auto start = Clock::now();
    std::thread write([&] { writer.Write(line); });
    const std::string got = reader.ReadLine();
    const double ms = Ms(Clock::now() - start);
    write.join();
    if (got.size() + 1 != bytes) throw std::runtime_error("the pipe lost bytes");
    if (round > 0) rounds.push_back(ms);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

std::string Hex(const nuvra::core::HashWords& h) {
  std::string out;
  for (std::uint32_t w : h) out += fmt::format("{:08x}", w);
  return out;
}

struct Catalogue {
  std::vector<nuvra::core::HashWords> pictures, texts;
};

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

// Writes the user's location and its files; returns their picture and text
// hashes in catalogue order.
Catalogue Fill(const fs::path& db_path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(db_path.c_str(), &db), db, "open");
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(db, sqlite3_close);
  sqlite3_busy_timeout(db, 30000);
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  Check(sqlite3_exec(db,
                     "INSERT OR IGNORE INTO users(id, email) VALUES ('bench-user', 'bench@localhost');"
                     "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
                     "VALUES ('bench-location', 'bench-user', 'local', '/nonexistent/bench', 'active')",
                     nullptr, nullptr, nullptr),
        db, "location");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, "
                           "file_size, content_hash, content_sha256, perceptual_hash, text_simhash, modified_at, "
                           "metadata) VALUES (?, 'bench-location', ?, ?, 'other', ?, ?, ?, ?, ?, "
                           "'2024-01-01 00:00:00.000', ?)",
                           -1, &st, nullptr),
        db, "prepare");
  std::mt19937 rng(2026);
  auto random_hash = [&](std::size_t words) {
    nuvra::core::HashWords h(words);
    for (auto& w : h) w = rng();
    return h;
  };
  auto near = [&](nuvra::core::HashWords h, int most) {
    const int flips = static_cast<int>(rng() % (most + 1));
    for (int f = 0; f < flips; ++f) {
      const unsigned bit = rng() % 256;
      h[bit / 32] ^= 1u << (bit % 32);
    }
    return h;
  };
  Catalogue out;
  struct Content {
    std::string hash, sha;
    long long size;
  };
  std::vector<Content> contents;
  for (int i = 0; i < kFiles; ++i) {
    const int kind = i % 20;
    Content c;
    if (kind == 0 && !contents.empty()) {
      c = contents[rng() % contents.size()];  // an exact copy
    } else {
      c = {Hex(random_hash(4)), Hex(random_hash(8)), 1000 + static_cast<long long>(rng() % 10'000'000)};
      contents.push_back(c);
    }
    std::string name = fmt::format("file-{}.dat", i);
    if (rng() % 50 == 0 && i > 0) name = fmt::format("file-{} (1).dat", rng() % i);
    std::string metadata = "{}";
    if (rng() % 50 == 0) metadata = fmt::format(R"({{"partNumber":"P-{}","revision":"{}"}})", rng() % 500, i % 3);
    std::string picture, text;
    if (kind >= 1 && kind <= 6) {
      auto h = out.pictures.empty() || rng() % 4 != 0 ? random_hash(8)
                                                      : near(out.pictures[rng() % out.pictures.size()], 16);
      picture = Hex(h);
      out.pictures.push_back(std::move(h));
    } else if (kind >= 7 && kind <= 14) {
      auto h = out.texts.empty() || rng() % 4 != 0 ? random_hash(8) : near(out.texts[rng() % out.texts.size()], 32);
      text = Hex(h);
      out.texts.push_back(std::move(h));
    }
    const std::string id = fmt::format("bench-{:06}", i);
    const std::string path = fmt::format("/nonexistent/bench/{}/{}", i, name);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, c.size);
    sqlite3_bind_text(st, 5, c.hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, c.sha.c_str(), -1, SQLITE_TRANSIENT);
    if (picture.empty()) {
      sqlite3_bind_null(st, 7);
    } else {
      sqlite3_bind_text(st, 7, picture.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (text.empty()) {
      sqlite3_bind_null(st, 8);
    } else {
      sqlite3_bind_text(st, 8, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(st, 9, metadata.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  return out;
}

// The time to read the columns the suggestions read, straight from SQLite.
double ReadCatalogue(const fs::path& db_path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(db, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  const auto start = Clock::now();
  Check(sqlite3_prepare_v2(db,
                           "SELECT id, filename, storage_location_id, file_size, content_hash, content_sha256, "
                           "perceptual_hash, text_simhash, modified_at, storage_file_id FROM indexed_files "
                           "WHERE storage_location_id IN ('bench-location')",
                           -1, &st, nullptr),
        db, "prepare");
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 10; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
  }
  sqlite3_finalize(st);
  if (bytes == 0) throw std::runtime_error("the catalogue read nothing");
  return Ms(Clock::now() - start);
}

// Both groupings of the hashes; the time of each, and whether they agree.
struct Grouping {
  double all_pairs_ms = 0, indexed_ms = 0;
  bool same = true;
};

Grouping GroupInProcess(const Catalogue& c) {
  Grouping g;
  for (const auto& [hashes, bits] : {std::pair{&c.pictures, nuvra::core::kSimilarImageBits},
                                     std::pair{&c.texts, nuvra::core::kSimilarTextBits}}) {
    auto start = Clock::now();
    const auto all = nuvra::core::HammingComponentsAllPairs(*hashes, bits);
    g.all_pairs_ms += Ms(Clock::now() - start);
    start = Clock::now();
    const auto indexed = nuvra::core::HammingComponents(*hashes, bits);
    g.indexed_ms += Ms(Clock::now() - start);
    // Same partition: the first member of each hash's group agrees.
    std::vector<std::size_t> first_all(all.size(), SIZE_MAX), first_indexed(all.size(), SIZE_MAX);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (first_all[all[i]] == SIZE_MAX) first_all[all[i]] = i;
      if (first_indexed[indexed[i]] == SIZE_MAX) first_indexed[indexed[i]] = i;
      g.same = g.same && first_all[all[i]] == first_indexed[indexed[i]];
    }
  }
  return g;
}

}  // namespace

int main(int, char** argv) {
  const fs::path bin = fs::canonical(fs::path(argv[0]).parent_path());
  char tmpl[] = "/tmp/nuvra-bench-suggestions-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  int code = 0;
  try {
    const std::string probe = (bin / "nuvra-probe").string();
    const nuvra::bench::Ran made =
        nuvra::bench::RunProgram(probe, {"dev-token", "--keys", (work / "keys").string(), "--sub", kUser});
    if (made.code != 0) throw std::runtime_error(probe + " failed");
    const std::string token = made.out.substr(0, made.out.find('\n'));

    auto settings = nuvra::bench::SettingsWithoutServers(work, work / "keys/cloud-jwt-public.pem");
    settings.insert(settings.end(), {{"EMBEDDING_BINARY_PATH", "/nonexistent/llama-server"},
                                     {"LLM_URL", "http://127.0.0.1:9"},
                                     {"NODE_ENV", "production"}});
    auto backend = nuvra::bench::StartBackend(bin / "nuvra-backend", work,
                                              {"OFFLINE_JWT_PUBLIC_KEY_PATH", "IS_INDEXING_WORKER",
                                               "TOVK_EXPERIMENTAL_FEATURES", "TOVK_TEAM_FEATURES", "NUVRA_PPROF_ADDR"},
                                              settings, Stdio::kNull);
    if (!backend) throw std::runtime_error("cannot start the backend: " + backend.error().message());
    uint64_t next_id = 0;
    auto ask = [&](const std::string& channel) {
      auto answer = backend->pipe.Exchange(nuvra::bench::RequestLine(++next_id, channel, token));
      const std::string& line = answer.first;
      if (line.find(R"("ok":true)") == std::string::npos) throw std::runtime_error(channel + ": " + line.substr(0, 300));
      return answer;
    };

    // The account exists once it has signed in; then its catalogue is written.
    ask("auth.me");
    const Catalogue catalogue = Fill(work / "data/tovk.sqlite");
    std::vector<double> health;
    for (int i = 0; i < 21; ++i) health.push_back(ask("health").second);
    std::sort(health.begin(), health.end());

    const auto [cold_line, cold_ms] = ask("files.storageSuggestions");
    const auto [warm_line, warm_ms] = ask("files.storageSuggestions");
    if (cold_line.substr(cold_line.find(',')) != warm_line.substr(warm_line.find(','))) {
      throw std::runtime_error("the warm answer differs from the cold one");
    }
    auto reply = nuvra::jsonobj::ParseValue(cold_line);
    if (!reply) throw std::runtime_error("the answer is not JSON");
    const auto* data = reply->Find("data");
    std::fprintf(stderr, "%zu pictures, %zu texts; groups: %zu exact, %zu revisions, %zu numbered, %zu pictures, "
                 "%zu texts, %zu outdated; answer %zu bytes\n",
                 catalogue.pictures.size(), catalogue.texts.size(), data->Find("duplicateGroups")->items().size(),
                 data->Find("revisionGroups")->items().size(), data->Find("filenameCopyGroups")->items().size(),
                 data->Find("similarImageGroups")->items().size(), data->Find("similarTextGroups")->items().size(),
                 data->Find("outdatedCopyGroups")->items().size(), cold_line.size());
    std::fflush(stderr);

    const Grouping g = GroupInProcess(catalogue);
    const double read_ms = ReadCatalogue(work / "data/tovk.sqlite");
    const double pipe_ms = PipeMs(warm_line.size() + 1);
    if (!g.same) throw std::runtime_error("the block index grouped differently from every pair");
    backend->in.Reset();
    backend->child->Wait();
    std::printf("reference: health_ms=%.2f pipe_ms=%.1f sqlite_read_ms=%.1f all_pairs_grouping_ms=%.1f "
                "indexed_grouping_ms=%.1f\n",
                health[10], pipe_ms, read_ms, g.all_pairs_ms, g.indexed_ms);
    std::printf("ratio: cold_to_all_pairs_grouping=%.2f warm_to_pipe=%.2f\n", cold_ms / g.all_pairs_ms,
                warm_ms / pipe_ms);
    std::printf("goal: cold_ms<=1000 warm_ms<=20\n");
    std::printf("suggestions: files=%d cold_ms=%.0f warm_ms=%.1f\n", kFiles, cold_ms, warm_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "suggestions bench: %s\n", e.what());
    code = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return code;
}
