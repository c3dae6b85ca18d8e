// From a saved file to a search hit: the built backend watches a connected
// folder of 10,000 small text files in 900 folders (resource budget off,
// quiet period INDEXING_IDLE_MS=500); each of 50 writes adds a new word to
// one file and is timed until "search.query" finds that file by the word.
// Then the backend's processes (api, worker, search server) are left idle
// for 60 s and their processor time measured. Recoll's real-time indexer
// (recollindex -m) watches a copy of the same tree and is timed alike with
// recollq as the reference.
//
//   bench_watch [writes, default 50] [idle seconds, default 60]
//               [Recoll writes, default 10: its real-time indexer takes
//               about half a minute per change]
//   BENCH_WATCH_LOG=<file> keeps the backend's log there.
//
// Last line: "watch: setup_ms=S write_to_search_p50_ms=A p95_ms=B
// idle_cpu_pct=C recoll_ratio=R" (R: Recoll's p50 over ours).
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nuvra::testing::Backend;

constexpr int kFiles = 10000;
constexpr int kFolders = 900;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

fs::path FilePath(const fs::path& root, int i) {
  const int folder = i % kFolders;
  return root / fmt::format("group{:02}", folder / 30) / fmt::format("folder{:03}", folder) /
         fmt::format("note{:05}.txt", i);
}

void MakeTree(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = FilePath(root, i);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << fmt::format("Meeting note {} about topic{} and item{}.\n", i, i % 97, i);
  }
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// Processor ticks of a process and every process below it.
long long TreeTicks(pid_t root) {
  long long total = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string s; rest >> s;) fields.push_back(s);
    if (fields.size() > 12) total += std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream s("/proc/" + name + "/stat");
      std::string line((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
      const size_t c = line.rfind(')');
      if (c == std::string::npos) continue;
      std::istringstream r(line.substr(c + 2));
      char state = 0;
      pid_t ppid = 0;
      r >> state >> ppid;
      if (ppid == pid) pending.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return total;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
  return nuvra::e2e::PollUntil(done, bound, std::chrono::milliseconds(10));
}

// Times each write until the query finds the file; the answers in ms.
std::vector<double> TimeWrites(const fs::path& root, int writes, const std::function<bool(const std::string&, const std::string&)>& found) {
  std::vector<double> out;
  for (int k = 0; k < writes; ++k) {
    const int i = (k * 197 + 13) % kFiles;
    const std::string word = fmt::format("quillon{}zebu", k);
    const fs::path p = FilePath(root, i);
    const auto start = Clock::now();
    std::ofstream(p, std::ios::app) << "Added " << word << " today.\n";
    if (!PollUntil([&] { return found(word, p.filename().string()); }, std::chrono::seconds(120))) {
      std::fprintf(stderr, "write %d: %s never found\n", k, word.c_str());
      continue;
    }
    out.push_back(Ms(start));
    std::fprintf(stderr, "write %d: %.0f ms\n", k, out.back());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 50;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const int recoll_writes = argc > 3 ? std::atoi(argv[3]) : 10;
  nuvra::testutil::TempDir work;
  const fs::path tree = work.path() / "tree";
  const fs::path recoll_tree = work.path() / "recoll-tree";
  MakeTree(tree);
  MakeTree(recoll_tree);
  std::fprintf(stderr, "made %d files in %d folders, twice\n", kFiles, kFolders);

  const fs::path bin = nuvra::testutil::BinDir();
  const fs::path model = work.Write("model.txt", "nuvra-embedd dimensions=64\n");
  Backend backend({}, {"MEILISEARCH_BINARY_PATH=" + (bin / "nuvra-searchd").string(),
                       fmt::format("MEILISEARCH_URL=http://127.0.0.1:{}", nuvra::e2e::FreeLoopbackPort()),
                       "MEILISEARCH_API_KEY", "LLM_URL=http://127.0.0.1:9",
                       "EMBEDDING_BINARY_PATH=" + (bin / "nuvra-embedd").string(),
                       fmt::format("EMBEDDING_URL=http://127.0.0.1:{}", nuvra::e2e::FreeLoopbackPort()),
                       "EMBEDDING_MODEL_PATH=" + model.string(), "EMBEDDING_DIMENSIONS=64",
                       "NUVRA_RESOURCE_BUDGET=off", "TOVK_HEADROOM=off", "INDEXING_IDLE_MS=500",
                       "NODE_ENV=production"});
  int next = 0;
  auto ask = [&](std::string_view channel, const std::string& args) {
    return backend.Ask(fmt::format("b{}", ++next), channel, args);
  };
  auto hits = [&](const std::string& q) {
    std::vector<std::string> names;
    auto v = nuvra::jsonobj::ParseValue(ask("search.query", "[" + nuvra::jsonobj::QuoteString(q) + "]"));
    const nuvra::jsonobj::Value* data = v ? v->Find("data") : nullptr;
    const nuvra::jsonobj::Value* list = data ? data->Find("hits") : nullptr;
    if (list) {
      for (const auto& h : list->items()) {
        if (const auto* f = h.Find("filename")) names.push_back(f->string_value());
      }
    }
    return names;
  };
  auto ours_found = [&](const std::string& word, const std::string& name) {
    const auto names = hits(word);
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  const auto setup_start = Clock::now();
  const std::string connected =
      ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + nuvra::jsonobj::QuoteString(tree.string()) + "}]");
  if (connected.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "connect failed: %s\n", connected.c_str());
    return 1;
  }
  const std::string last = FilePath(tree, kFiles - 1).filename().string();
  // Set up: the first scan has completed (its vector stage included) and
  // search finds the last file.
  auto scan_done = [&] {
    return nuvra::e2e::QueryRows(backend.db_path(),
                                 "SELECT count(*) FROM indexing_jobs WHERE status = 'completed'") == "1\n" &&
           nuvra::e2e::QueryRows(backend.db_path(), "SELECT count(*) FROM queued_tasks") == "0\n";
  };
  if (!PollUntil([&] { return scan_done() && ours_found(fmt::format("item{}", kFiles - 1), last); },
                 std::chrono::seconds(600))) {
    std::fprintf(stderr, "the first scan never finished\n");
    return 1;
  }
  const double setup_ms = Ms(setup_start);
  std::fprintf(stderr, "setup %.0f ms\n", setup_ms);

  const std::vector<double> ours = TimeWrites(tree, writes, ours_found);
  std::fprintf(stderr, "ours: p50 %.0f ms p95 %.0f ms (%zu found)\n", Percentile(ours, 0.5), Percentile(ours, 0.95),
               ours.size());

  // Idle: no request, no change; the last job's tail is over.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long hz = sysconf(_SC_CLK_TCK);
  const long long before = TreeTicks(backend.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const long long after = TreeTicks(backend.process().pid());
  const double idle_pct = 100.0 * static_cast<double>(after - before) / static_cast<double>(hz) / idle_s;
  std::fprintf(stderr, "idle: %lld ticks over %d s\n", after - before, idle_s);

  // Recoll's real-time indexer over its own copy.
  double recoll_p50 = 0;
  if (std::system("command -v recollindex > /dev/null 2>&1 && command -v recollq > /dev/null 2>&1") == 0) {
    const fs::path conf = work.path() / "recoll";
    fs::create_directories(conf);
    std::ofstream(conf / "recoll.conf") << "topdirs = " << recoll_tree.string() << "\nloglevel = 1\n";
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("recollindex", "recollindex", "-c", conf.c_str(), "-m", "-x", "-D", "-w", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto recoll_found = [&](const std::string& word, const std::string& name) {
      const std::string cmd = "recollq -c '" + conf.string() + "' -b " + word + " 2>/dev/null";
      std::string out;
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        pclose(f);
      }
      return out.find(name) != std::string::npos;
    };
    const std::string last_recoll = FilePath(recoll_tree, kFiles - 1).filename().string();
    if (PollUntil([&] { return recoll_found(fmt::format("item{}", kFiles - 1), last_recoll); },
                  std::chrono::seconds(600))) {
      const std::vector<double> theirs = TimeWrites(recoll_tree, recoll_writes, recoll_found);
      recoll_p50 = Percentile(theirs, 0.5);
      std::fprintf(stderr, "recoll: p50 %.0f ms p95 %.0f ms (%zu found)\n", recoll_p50, Percentile(theirs, 0.95),
                   theirs.size());
    } else {
      std::fprintf(stderr, "recollindex never finished its first pass\n");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  } else {
    std::fprintf(stderr, "recollindex or recollq missing: no reference\n");
  }

  if (const char* log = std::getenv("BENCH_WATCH_LOG")) std::ofstream(log) << backend.process().Stderr();
  const double p50 = Percentile(ours, 0.5);
  std::printf("watch: setup_ms=%.0f write_to_search_p50_ms=%.0f p95_ms=%.0f idle_cpu_pct=%.3f recoll_ratio=%.2f\n",
              setup_ms, p50, Percentile(ours, 0.95), idle_pct, p50 > 0 ? recoll_p50 / p50 : 0.0);
  // Ended as the front end ends it, so that it stops its search and
  // embedding servers (a killed backend would leave them running).
  backend.process().CloseStdin();
  backend.process().Wait(std::chrono::seconds(60));
  return 0;
}
