// Search through the line protocol of the built nuvra-backend, as the
// desktop front end searches: the backend starts its indexing worker and, as
// managed servers, nuvra-searchd and nuvra-embedd of this build; a folder of
// 10,000 text files is connected as a local location and indexed by the
// worker (resource budget on at its default share with the app in front,
// load gate off); then a fixed mix of 200 queries (single words, word
// pairs, a typo, file-name parts, file-type words, date phrases) is sent one
// at a time and each reply timed from the written request to the read
// reply.
//
// Then the machine is made busy: a second folder of 5,000 other files is
// connected, and the same queries are sent in bursts of ten with 1.5 s
// between bursts (as a user types) while its job and its vector stage run;
// busy_p95_ms is the 95th percentile of those replies, and busy_ratio its
// ratio to the quiet p95.
//
// The reference, in the same run: recollindex indexes the same files into a
// temporary configuration, and recollq answers the same queries (in its own
// query language, with the same type and date bounds), one process per
// query, 20 results each, as a user runs it from a shell.
//
//   bench_search [files, default 10000] [queries, default 200]
//
// Last line: "search: p50_ms=A p99_ms=B recollq_ratio=R busy_p95_ms=P
// busy_ratio=Q", R being recollq's median time over ours.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/line_protocol.h"
#include "../common/loopback.h"
#include "../common/program_output.h"
#include "base/context.h"
#include "corpus.h"
#include "helpers/child_process.h"
#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"

namespace {

namespace fs = std::filesystem;
using nuvra::bench::BenchQuery;
using nuvra::bench::FreePort;
using nuvra::bench::Ran;
using nuvra::bench::RunProgram;
using nuvra::helpers::Stdio;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFileBytes = 32 * 1024;
constexpr int kWarmUpQueries = 20;
constexpr int kBusyFiles = 5000;
constexpr int kBusyBurst = 10;
constexpr auto kBusyGap = std::chrono::milliseconds(1500);
constexpr int kDimensions = 64;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

struct Reply {
  std::string line;
  nuvra::jsonobj::Value v;

  bool ok() const { return v.Find("ok") && v.Find("ok")->bool_value(); }
  const nuvra::jsonobj::Value* data() const { return v.Find("data"); }
};

// The built backend with its managed servers on free ports, its log kept in
// a file of the work folder.
class Backend {
 public:
  Backend(const fs::path& bin, const fs::path& work, const std::string& public_key, std::string token)
      : token_(std::move(token)), search_port_(FreePort()), search_key_(RandomHex(16)) {
    const fs::path model = work / "embedding-model.txt";
    std::ofstream(model) << "nuvra-embedd dimensions=" << kDimensions << "\n";
    auto started = nuvra::bench::StartBackend(
        bin / "nuvra-backend", work,
        {"OFFLINE_JWT_PUBLIC_KEY_PATH", "IS_INDEXING_WORKER", "NODE_ENV", "TOVK_TEAM_FEATURES",
         "TOVK_EXPERIMENTAL_FEATURES", "NUVRA_IDLE_BUDGET", "NUVRA_ACTIVE_BUDGET", "NUVRA_MAX_BUDGET",
         "NUVRA_ASSUME_ACTIVE", "NUVRA_ASSUME_IDLE", "NUVRA_PPROF_ADDR", "LLM_API_KEY", "LLM_MODEL"},
        {{"CLOUD_JWT_PUBLIC_KEY_PATH", public_key},
         {"DATABASE_PATH", (work / "data/tovk.sqlite").string()},
         {"PREVIEWS_PATH", (work / "data/previews").string()},
         {"ENCRYPTION_KEY", RandomHex(32)},
         {"MEILISEARCH_BINARY_PATH", (bin / "nuvra-searchd").string()},
         {"MEILISEARCH_URL", search_url()},
         {"MEILISEARCH_DATA_PATH", (work / "data/meilisearch").string()},
         {"MEILISEARCH_API_KEY", search_key_},
         {"EMBEDDING_BINARY_PATH", (bin / "nuvra-embedd").string()},
         {"EMBEDDING_URL", fmt::format("http://127.0.0.1:{}", FreePort())},
         {"EMBEDDING_MODEL_PATH", model.string()},
         {"EMBEDDING_DIMENSIONS", std::to_string(kDimensions)},
         {"LLM_URL", "http://127.0.0.1:9"},
         // The resource budget as users have it; the app is put in front
         // ("app.activity"), as while a user searches. No load gate: the
         // machine's other work would decide the figures.
         {"NUVRA_RESOURCE_BUDGET", "1.5%"},
         {"TOVK_HEADROOM", "off"}},
        Stdio::kPipe);
    if (!started) throw std::runtime_error("cannot start the backend: " + started.error().message());
    backend_ = std::move(*started);
    log_path_ = work / "backend.log";
    log_thread_ = std::thread([fd = backend_.child->TakeStderr(), path = log_path_]() mutable {
      std::ofstream log(path);
      // Flushed line by line: the bench reads the log while the backend runs.
      nuvra::helpers::ReadLines(fd.get(), 1 << 20, [&log](std::string_view line) { log << line << std::endl; });
    });
  }

  ~Backend() {
    backend_.in.Reset();
    auto ended = backend_.child->Wait(nuvra::base::Context::Background().WithTimeout(std::chrono::seconds(60)));
    if (!ended) {
      (void)backend_.child->Signal(SIGKILL);
      backend_.child->Wait();
    }
    if (log_thread_.joinable()) log_thread_.join();
  }

  Reply Ask(const std::string& channel, const std::string& args) { return TimedAsk(channel, args).first; }

  // One query, timed from the written request to the read reply.
  std::pair<Reply, double> TimedQuery(const std::string& q) {
    return TimedAsk("search.query", "[" + nuvra::jsonobj::QuoteString(q) + "]");
  }

  std::string search_url() const { return fmt::format("http://127.0.0.1:{}", search_port_); }
  const std::string& search_key() const { return search_key_; }
  const fs::path& log_path() const { return log_path_; }

 private:
  std::pair<Reply, double> TimedAsk(const std::string& channel, const std::string& args) {
    auto [line, ms] = backend_.pipe.Exchange(nuvra::bench::RequestLine(++next_id_, channel, token_, args));
    Reply r;
    r.line = std::move(line);
    if (auto parsed = nuvra::jsonobj::ParseValue(r.line)) r.v = std::move(*parsed);
    return {std::move(r), ms};
  }

  std::string token_;
  int search_port_;
  std::string search_key_;
  nuvra::bench::PipedBackend backend_;
  fs::path log_path_;
  std::thread log_thread_;
  uint64_t next_id_ = 0;
};

bool PollUntil(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

std::string Text(const nuvra::jsonobj::Value* v, const char* key) {
  const nuvra::jsonobj::Value* f = v ? v->Find(key) : nullptr;
  if (!f) return "";
  return f->is_string() ? f->string_value() : f->number_text();
}

// The search server's answer to a request of its API.
std::optional<nuvra::jsonobj::Value> SearchServer(const Backend& b, const std::string& method,
                                                  const std::string& path) {
  nuvra::httpclient::Request req;
  req.method = method;
  req.url = b.search_url() + path;
  req.headers = {{"Authorization", "Bearer " + b.search_key()}};
  req.timeout = std::chrono::seconds(30);
  auto resp = nuvra::httpclient::Do(nuvra::base::Context::Background(), req);
  if (!resp || resp->status >= 300) return std::nullopt;
  auto v = nuvra::jsonobj::ParseValue(resp->body);
  return v ? std::optional(std::move(*v)) : std::nullopt;
}

// Waits until the search server has applied every write the worker sent:
// it works through its tasks in order, so a task queued now finishing means
// all earlier ones have.
bool SearchIndexSettled(const Backend& b) {
  auto task = SearchServer(b, "DELETE", "/indexes/files/documents/bench-sync-marker");
  const std::string uid = Text(task ? &*task : nullptr, "taskUid");
  if (uid.empty()) return false;
  return PollUntil(std::chrono::seconds(600), [&] {
    auto t = SearchServer(b, "GET", "/tasks/" + uid);
    const std::string status = Text(t ? &*t : nullptr, "status");
    return status == "succeeded" || status == "failed";
  });
}

// Connects a folder as a local location; its id, empty on a failure.
std::string Connect(Backend& b, const fs::path& root) {
  const Reply connected = b.Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" +
                                                       nuvra::jsonobj::QuoteString(root.string()) + "}]");
  if (!connected.ok()) {
    std::fprintf(stderr, "storage.connect: %s\n", connected.line.c_str());
    return "";
  }
  return Text(connected.data() ? connected.data()->Find("location") : nullptr, "id");
}

// Whether the location's newest job has ended; its row in state.
bool JobDone(Backend& b, const std::string& location, std::string& state) {
  const Reply jobs = b.Ask("storage.jobs", "[" + nuvra::jsonobj::QuoteString(location) + "]");
  if (!jobs.ok() || !jobs.data() || jobs.data()->items().empty()) return false;
  const auto& newest = jobs.data()->items().front();
  state = nuvra::jsonobj::ToJSON(newest);
  const std::string status = Text(&newest, "status");
  return status == "completed" || status == "failed";
}

// Lines of the log that hold the text.
size_t CountInLog(const fs::path& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Copies of the first files of the corpus below another root, each with a
// line of its own so that no copy repeats a catalogued file's content.
nuvra::bench::Corpus MakeBusyCorpus(const nuvra::bench::Corpus& from, const fs::path& root, int count) {
  nuvra::bench::Corpus c{root, {}};
  for (int i = 0; i < count && i < static_cast<int>(from.files.size()); ++i) {
    const fs::path& rel = from.files[static_cast<size_t>(i)];
    fs::create_directories((root / rel).parent_path());
    std::ifstream in(from.root / rel, std::ios::binary);
    std::ofstream out(root / rel, std::ios::binary);
    out << in.rdbuf() << "\nbusy copy " << i << "\n";
    c.files.push_back(rel);
  }
  return c;
}

struct Measured {
  std::vector<double> ms;  // sorted
  std::map<std::string, std::vector<double>> by_kind;
  int with_hits = 0;
  int failures = 0;

  double At(double q) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; }
};

Measured RunOurs(Backend& b, const std::vector<BenchQuery>& queries) {
  for (int i = 0; i < kWarmUpQueries && i < static_cast<int>(queries.size()); ++i) (void)b.TimedQuery(queries[i].typed);
  Measured m;
  for (const BenchQuery& q : queries) {
    auto [reply, ms] = b.TimedQuery(q.typed);
    m.ms.push_back(ms);
    m.by_kind[q.kind].push_back(ms);
    if (!reply.ok()) {
      if (++m.failures <= 3) std::fprintf(stderr, "query %s failed: %.300s\n", q.typed.c_str(), reply.line.c_str());
      continue;
    }
    const auto* hits = reply.data() ? reply.data()->Find("hits") : nullptr;
    if (hits && !hits->items().empty()) ++m.with_hits;
  }
  std::sort(m.ms.begin(), m.ms.end());
  return m;
}

// recollindex over the tree into a fresh configuration; its seconds.
double RecollIndex(const fs::path& tree, const fs::path& conf) {
  fs::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << tree.string() << "\nloglevel = 1\n";
  const auto start = Clock::now();
  const Ran r = RunProgram("recollindex", {"-c", conf.string()});
  if (r.code != 0) throw std::runtime_error("recollindex failed");
  return Seconds(start);
}

Measured RunRecoll(const fs::path& conf, const std::vector<BenchQuery>& queries) {
  auto one = [&](const BenchQuery& q, Measured* m) {
    const auto start = Clock::now();
    const Ran r = RunProgram("recollq", {"-c", conf.string(), "-b", "-n", "20", q.recoll});
    const double ms = Ms(Clock::now() - start);
    if (!m) return;
    m->ms.push_back(ms);
    m->by_kind[q.kind].push_back(ms);
    if (r.code != 0) ++m->failures;
    if (!r.out.empty()) ++m->with_hits;
  };
  for (int i = 0; i < kWarmUpQueries && i < static_cast<int>(queries.size()); ++i) one(queries[i], nullptr);
  Measured m;
  for (const BenchQuery& q : queries) one(q, &m);
  std::sort(m.ms.begin(), m.ms.end());
  return m;
}

std::string Tail(const fs::path& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

int Bench(const fs::path& bin, const fs::path& work, int file_count, int query_count) {
  const auto corpus = nuvra::bench::MakeCorpus(work / "Files", file_count, kMaxFileBytes);
  const auto queries = nuvra::bench::MakeQueries(corpus, query_count);
  std::fprintf(stderr, "%zu files, %zu queries\n", corpus.files.size(), queries.size());

  const Ran token = RunProgram((bin / "nuvra-probe").string(), {"dev-token", "--keys", (work / "keys").string()});
  if (token.code != 0) throw std::runtime_error("nuvra-probe dev-token failed");

  Measured ours;
  Measured busy;
  {
    Backend b(bin, work, (work / "keys/cloud-jwt-public.pem").string(), token.out.substr(0, token.out.find('\n')));
    auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "%s\nbackend log (end):\n%s\n", what.c_str(), Tail(b.log_path(), 4000).c_str());
      return 1;
    };
    // The clock starts once search answers: the figure is the indexing,
    // not the search server's start.
    if (!PollUntil(std::chrono::seconds(120), [&] { return b.Ask("search.query", "[\"x\"]").ok(); })) {
      return fail("search did not become ready: " + b.Ask("search.query", "[\"x\"]").line);
    }
    if (!b.Ask("app.activity", "[true]").ok()) return fail("app.activity failed");
    const auto start = Clock::now();
    const std::string location = Connect(b, corpus.root);
    if (location.empty()) return fail("storage.connect failed");
    std::string job_state;
    const bool indexed = PollUntil(std::chrono::seconds(1800), [&] { return JobDone(b, location, job_state); });
    if (!indexed || job_state.find("\"completed\"") == std::string::npos) return fail("indexing job: " + job_state);
    const double catalogued_s = Seconds(start);
    // Quiet means the job's vector stage has finished too.
    if (!PollUntil(std::chrono::seconds(1800),
                   [&] { return CountInLog(b.log_path(), "Meaning vectors ready for ") > 0; })) {
      return fail("the vector stage did not finish");
    }
    if (!SearchIndexSettled(b)) return fail("the search server did not settle");
    const double indexed_s = Seconds(start);
    auto stats = SearchServer(b, "GET", "/indexes/files/stats");
    std::fprintf(stderr, "job: %s\ncatalogued in %.1f s, searchable with vectors in %.1f s, %s documents in the index\n",
                 job_state.c_str(), catalogued_s, indexed_s,
                 Text(stats ? &*stats : nullptr, "numberOfDocuments").c_str());
    ours = RunOurs(b, queries);
    if (ours.failures) return fail(fmt::format("{} queries failed", ours.failures));
    // Timing empty answers would flatter us.
    if (ours.with_hits * 2 < static_cast<int>(queries.size())) {
      return fail(fmt::format("only {} of {} queries found anything", ours.with_hits, queries.size()));
    }

    // The busy machine: a second folder's job and its vector stage run
    // while the same queries are asked again and again.
    const auto busy_corpus = MakeBusyCorpus(corpus, work / "Busy", kBusyFiles);
    const size_t vectors_before = CountInLog(b.log_path(), "Meaning vectors ready for ");
    const auto busy_start = Clock::now();
    const std::string busy_location = Connect(b, busy_corpus.root);
    if (busy_location.empty()) return fail("storage.connect of the busy folder failed");
    bool job_done = false;
    bool vectors_done = false;
    // Queries come in bursts, as a user types them: the vector stage
    // leaves the embedding server to them and goes on in the gaps.
    size_t next_query = 0;
    while (!(job_done && vectors_done) && Seconds(busy_start) < 1800) {
      for (int i = 0; i < kBusyBurst; ++i) {
        const BenchQuery& q = queries[next_query++ % queries.size()];
        auto [reply, ms] = b.TimedQuery(q.typed);
        if (!reply.ok()) return fail("query while busy: " + reply.line);
        busy.ms.push_back(ms);
      }
      std::this_thread::sleep_for(kBusyGap);
      job_done = job_done || JobDone(b, busy_location, job_state);
      vectors_done = job_done && CountInLog(b.log_path(), "Meaning vectors ready for ") > vectors_before;
    }
    if (!job_done || !vectors_done) return fail("the busy job did not finish: " + job_state);
    std::sort(busy.ms.begin(), busy.ms.end());
    std::fprintf(stderr, "busy: %zu files indexed and embedded in %.1f s; %zu queries meanwhile, p50 %.2f ms, "
                 "p95 %.2f ms, max %.2f ms\n", busy_corpus.files.size(), Seconds(busy_start), busy.ms.size(),
                 busy.At(0.5), busy.At(0.95), busy.ms.back());
  }

  const fs::path conf = work / "recoll";
  const double recoll_index_s = RecollIndex(corpus.root, conf);
  Measured recoll = RunRecoll(conf, queries);
  std::fprintf(stderr, "recollindex: %.1f s; queries with hits: ours %d, recollq %d of %zu\n", recoll_index_s,
               ours.with_hits, recoll.with_hits, queries.size());
  for (auto& [kind, ms] : ours.by_kind) {
    auto& theirs = recoll.by_kind[kind];
    std::sort(ms.begin(), ms.end());
    std::sort(theirs.begin(), theirs.end());
    std::fprintf(stderr, "%-10s %3zu queries: ours p50 %.2f ms max %.2f ms; recollq p50 %.2f ms\n", kind.c_str(),
                 ms.size(), ms[ms.size() / 2], ms.back(), theirs.empty() ? 0.0 : theirs[theirs.size() / 2]);
  }
  std::printf("reference: recollq_p50_ms=%.2f recollq_p99_ms=%.2f\n", recoll.At(0.5), recoll.At(0.99));
  std::printf("search: p50_ms=%.2f p99_ms=%.2f recollq_ratio=%.2f busy_p95_ms=%.2f busy_ratio=%.2f\n",
              ours.At(0.5), ours.At(0.99), recoll.At(0.5) / ours.At(0.5), busy.At(0.95),
              busy.At(0.95) / ours.At(0.95));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = fs::canonical(fs::path(argv[0]).parent_path());
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  if (std::system("command -v recollindex > /dev/null 2>&1 && command -v recollq > /dev/null 2>&1") != 0) {
    std::fprintf(stderr, "recollindex and recollq are needed (recollcmd; scripts/setup-deps installs it)\n");
    return 1;
  }
  char tmpl[] = "/tmp/nuvra-bench-search-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  int code = 1;
  try {
    code = Bench(bin, work, files, queries);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench search: %s\n", e.what());
  }
  std::error_code ec;
  if (code == 0) fs::remove_all(work, ec);
  else std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
  return code;
}
