// Plain-text extraction (with the code-symbol summary) and the text
// fingerprint over the C headers of this machine, read into memory first.
// Reports megabytes of file per second on one thread, on as many threads as
// the indexing worker could use (files shared out as its file workers do),
// and the one-thread figure over SHA-256 of the same bytes measured in this
// run (sha256_ratio: the fraction of plain hashing speed we reach). The
// extractor and the fingerprint are also timed apart, to see which costs.
//
//   bench_extract [folder, default /usr/include] [rounds, default 3]
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extract/simhash.h"
#include "extract/text_extractors.h"
#include "testutil_free_read.h"

namespace {

using Clock = std::chrono::steady_clock;

struct File {
  std::string name;
  std::string bytes;
};

std::vector<File> LoadHeaders(const std::filesystem::path& root, size_t max_total) {
  std::vector<File> files;
  size_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path().extension() != ".h") continue;
    std::string bytes = nuvra::bench::ReadWhole(it->path());
    if (bytes.empty()) continue;
    total += bytes.size();
    files.push_back({it->path().filename().string(), std::move(bytes)});
    if (total >= max_total) break;
  }
  return files;
}

double ExtractAll(const std::vector<File>& files, size_t* fingerprints) {
  const auto ctx = nuvra::base::Context::Background();
  auto start = Clock::now();
  size_t n = 0;
  for (const auto& f : files) {
    auto m = nuvra::extract::ExtractPlainText(ctx, f.bytes, f.name);
    auto [text, ok] = m.String("fullTextContent");
    if (ok && nuvra::extract::TextSimHash(text)) ++n;
  }
  *fingerprints = n;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The files shared out among threads, each taking the next file in turn.
double ExtractParallel(const std::vector<File>& files, unsigned threads) {
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        const auto ctx = nuvra::base::Context::Background();
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          auto m = nuvra::extract::ExtractPlainText(ctx, files[i].bytes, files[i].name);
          (void)nuvra::extract::TextSimHash(m.String("fullTextContent").first);
        }
      });
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two halves of ExtractAll timed apart: the extractor alone (its text
// read back from the metadata object), and the fingerprint alone over texts
// extracted beforehand.
double ExtractOnly(const std::vector<File>& files, std::vector<std::string>* texts) {
  const auto ctx = nuvra::base::Context::Background();
  texts->clear();
  texts->reserve(files.size());
  auto start = Clock::now();
  for (const auto& f : files) {
    auto m = nuvra::extract::ExtractPlainText(ctx, f.bytes, f.name);
    texts->push_back(m.String("fullTextContent").first);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double SimHashOnly(const std::vector<std::string>& texts) {
  size_t n = 0;
  auto start = Clock::now();
  for (const auto& t : texts) n += nuvra::extract::TextSimHash(t).has_value();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (n == size_t(-1)) std::printf(" ");
  return s;
}

double HashAll(const std::vector<File>& files) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned sink = 0;
  auto start = Clock::now();
  for (const auto& f : files) {
    SHA256(reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), digest);
    sink += digest[0];
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink == 0xFFFFFFFF) std::printf(" ");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "/usr/include";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto files = LoadHeaders(root, size_t{512} << 20);
  size_t bytes = 0;
  for (const auto& f : files) bytes += f.bytes.size();
  if (files.empty()) {
    std::fprintf(stderr, "no .h files under %s\n", root.c_str());
    return 1;
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  double best = 1e30, best_hash = 1e30, best_parallel = 1e30, best_extract = 1e30, best_simhash = 1e30;
  std::vector<std::string> texts;
  size_t fingerprints = 0;
  for (int i = 0; i < rounds; ++i) {
    best = std::min(best, ExtractAll(files, &fingerprints));
    best_hash = std::min(best_hash, HashAll(files));
    best_parallel = std::min(best_parallel, ExtractParallel(files, threads));
    best_extract = std::min(best_extract, ExtractOnly(files, &texts));
    best_simhash = std::min(best_simhash, SimHashOnly(texts));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("files: %zu headers, %.1f MB from %s; %zu fingerprints; best of %d rounds\n", files.size(), mb,
              root.c_str(), fingerprints, rounds);
  std::printf("extract + simhash: %.3f s (%.0f MB/s) on 1 thread, %.3f s (%.0f MB/s) on %u; sha256: %.3f s (%.0f MB/s)\n",
              best, mb / best, best_parallel, mb / best_parallel, threads, best_hash, mb / best_hash);
  std::printf("parts on 1 thread: extract %.3f s (%.0f MB/s), simhash %.3f s (%.0f MB/s)\n", best_extract,
              mb / best_extract, best_simhash, mb / best_simhash);
  std::printf("extract: mb_per_s=%.0f threads=%u mb_per_s_threads=%.0f sha256_ratio=%.3f\n", mb / best, threads,
              mb / best_parallel, best_hash / best);
  return 0;
}
