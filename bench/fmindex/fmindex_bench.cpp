// scripts/bench fmindex: the FM-index on 8 MiB of real text (the machine's C
// headers) against sdsl-lite's csa_wt<wt_huff<>, 32, 32> on the same bytes:
// build (the fastest of three alternating runs each), count and locate over
// 1,000 patterns of 3-20 bytes taken from the text, size. Then Matches of the
// exact text index over the headers in one location against `rg -F -i -l` on
// the same files, 100 phrases.
#include <fmt/format.h>

#include <sdsl/suffix_arrays.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/experimental.h"
#include "core/search/exact_text_index.h"
#include "db/helpers.h"
#include "experimental/fmindex/fmindex.h"
#include "jsonobj/writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Header {
  fs::path path;
  std::string text;
};

// Headers in a fixed order until `cap` bytes.
std::vector<Header> Headers(std::size_t cap) {
  std::vector<fs::path> paths;
  for (const char* dir : {"/usr/include", "/usr/include/linux", "/usr/include/x86_64-linux-gnu/bits",
                          "/usr/include/c++/12/bits", "/usr/include/boost/asio/detail"}) {
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> here;
    for (const auto& e : fs::directory_iterator(dir)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".h" || ext == ".hpp" || ext == ".tcc")) here.push_back(e.path());
    }
    std::sort(here.begin(), here.end());
    paths.insert(paths.end(), here.begin(), here.end());
  }
  std::vector<Header> out;
  std::size_t total = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string t = std::move(buf).str();
    if (t.empty()) continue;
    if (total + t.size() > cap) break;
    total += t.size();
    out.push_back({p, std::move(t)});
  }
  return out;
}

}  // namespace

int main() {
  using namespace nuvra;
  const std::vector<Header> shard_files = Headers(8u << 20);
  std::vector<std::string_view> docs;
  for (const auto& h : shard_files) docs.push_back(h.text);
  std::vector<int32_t> starts;
  const std::string laid = *fmindex::LayOut(docs, &starts);
  const double text_bytes = static_cast<double>(laid.size());

  // Builds alternate, and each side keeps its fastest of a few: other work
  // on the machine then slows both alike instead of deciding the ratio.
  constexpr int kBuildRuns = 3;
  double ours_build = 1e300, sdsl_build = 1e300;
  std::optional<fmindex::Index> ix;
  // sdsl indexes the same laid-out bytes (it adds its own terminator).
  sdsl::csa_wt<sdsl::wt_huff<>, 32, 32> csa;
  const std::string sdsl_text = laid.substr(0, laid.size() - 1);
  Clock::time_point t0;
  for (int run = 0; run < kBuildRuns; ++run) {
    ix.reset();
    t0 = Clock::now();
    auto built = fmindex::Index::Build(docs, 32);
    ours_build = std::min(ours_build, Seconds(t0));
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().message().c_str());
      return 1;
    }
    ix.emplace(std::move(*built));

    csa = {};
    t0 = Clock::now();
    sdsl::construct_im(csa, sdsl_text, 1);
    sdsl_build = std::min(sdsl_build, Seconds(t0));
  }

  std::mt19937 rng(11);
  std::vector<std::string> patterns;
  while (patterns.size() < 1000) {
    const std::size_t len = 3 + rng() % 18;
    const std::size_t at = rng() % (laid.size() - len - 1);
    std::string p = laid.substr(at, len);
    if (p.find('\1') != std::string::npos || p.find('\0') != std::string::npos) continue;
    patterns.push_back(std::move(p));
  }

  int64_t sink = 0;
  t0 = Clock::now();
  for (const auto& p : patterns) sink += ix->Count(p);
  const double ours_count = Seconds(t0);
  t0 = Clock::now();
  for (const auto& p : patterns) sink -= static_cast<int64_t>(sdsl::count(csa, p.begin(), p.end()));
  const double sdsl_count = Seconds(t0);
  if (sink != 0) std::fprintf(stderr, "count mismatch: %lld\n", static_cast<long long>(sink));

  t0 = Clock::now();
  for (const auto& p : patterns) sink += static_cast<int64_t>(ix->Find(p, 0).size());
  const double ours_locate = Seconds(t0);
  t0 = Clock::now();
  for (const auto& p : patterns) sink -= static_cast<int64_t>(sdsl::locate(csa, p.begin(), p.end()).size());
  const double sdsl_locate = Seconds(t0);
  if (sink != 0) std::fprintf(stderr, "locate mismatch: %lld\n", static_cast<long long>(sink));

  const auto stats = ix->Stats();
  const double sdsl_bytes = static_cast<double>(sdsl::size_in_bytes(csa));

  // Matches over every header of the set (several shards) in one location.
  const std::vector<Header> all = Headers(24u << 20);
  const fs::path tmp = fs::temp_directory_path() / fmt::format("nuvra-bench-fmindex-{}", ::getpid());
  fs::create_directories(tmp);
  setenv("DATABASE_PATH", (tmp / "tovk.sqlite").c_str(), 1);
  setenv("TOVK_EXPERIMENTAL_FEATURES", "1", 1);
  auto app = core::App::New("worker");
  if (!app) {
    std::fprintf(stderr, "App::New: %s\n", app.error().message().c_str());
    return 1;
  }
  auto& a = **app;
  (void)a.db.Exec(a.ctx, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
  (void)a.db.Exec(a.ctx,
                  "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
                  "VALUES ('L', 'u1', 'local', '/acct', 'active')");
  for (const auto& h : all) {
    (void)a.db.Exec(a.ctx,
                    "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, "
                    "content_hash, metadata) VALUES (?, 'L', ?, 'f', 'code', 'h', jsonb(?))",
                    {db::NewID(), h.path.string(),
                     "{\"fullTextContent\":" + jsonobj::QuoteString(h.text) + "}"});
  }
  (void)a.experimental->Set(a.ctx, {{"exact-text-index", true}});
  core::ExactTextIndex exact(&a);
  exact.SetBudgetWait([](const base::Context&) {});
  if (auto st = exact.Sync(a.ctx, nullptr); !st) {
    std::fprintf(stderr, "sync: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<std::string> phrases;
  while (phrases.size() < 100) {
    const auto& h = all[rng() % all.size()].text;
    const std::size_t len = 8 + rng() % 12;
    if (h.size() <= len) continue;
    std::string p = h.substr(rng() % (h.size() - len), len);
    if (std::any_of(p.begin(), p.end(), [](unsigned char c) { return c < 32 || c > 126 || c == '\'' || c == '\\'; }))
      continue;
    phrases.push_back(p);
  }
  t0 = Clock::now();
  int answered = 0;
  for (const auto& p : phrases) answered += exact.Matches(p, {"L"}).second ? 1 : 0;
  const double ours_matches = Seconds(t0);
  const fs::path list = tmp / "files.txt";
  {
    std::ofstream out(list);
    for (const auto& h : all) out << h.path.string() << "\n";
  }
  t0 = Clock::now();
  for (const auto& p : phrases) {
    const std::string cmd =
        fmt::format("xargs -d '\\n' rg -F -i -l -e '{}' < '{}' > /dev/null 2>&1", p, list.string());
    if (std::system(cmd.c_str()) < 0) return 1;
  }
  const double rg_time = Seconds(t0);
  a.Shutdown();
  fs::remove_all(tmp);

  std::printf("text %.1f MB; build ours %.2f s, sdsl %.2f s; count ours %.4f s, sdsl %.4f s; locate ours %.3f s, "
              "sdsl %.3f s; size ours %.0f, sdsl %.0f bytes; matches over %zu files (%d answered) ours %.4f s, rg %.3f s\n",
              text_bytes / 1e6, ours_build, sdsl_build, ours_count, sdsl_count, ours_locate, sdsl_locate,
              static_cast<double>(stats.total_bytes), sdsl_bytes, all.size(), answered, ours_matches, rg_time);
  std::printf("fmindex: build_mb_per_s=%.2f sdsl_build_ratio=%.2f count_ratio=%.2f locate_ratio=%.2f "
              "index_per_text=%.3f sdsl_size_ratio=%.3f rg_ratio=%.1f\n",
              text_bytes / 1e6 / ours_build, sdsl_build / ours_build, sdsl_count / ours_count,
              sdsl_locate / ours_locate, static_cast<double>(stats.total_bytes) / text_bytes,
              static_cast<double>(stats.total_bytes) / sdsl_bytes, rg_time / ours_matches);
  return 0;
}
