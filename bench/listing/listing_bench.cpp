// Lists a tree of 50,000 small files twice with the local provider: first
// with every file hashed, then unchanged with the first listing as the known
// files, which must read no file content. `find -type f` over the same tree
// is the reference measured in the same run.
//
//   bench_listing [files, default 50000]
//
// Last line: "listing: first_files_per_s=N rescan_files_per_s=M rescan_bytes_read=B".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hashing/file_reader.h"
#include "helpers/resource_budget.h"
#include "storage/js_time.h"
#include "storage/local.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// 50 folders of 10 subfolders of files, each file 1 to 4 KiB.
void MakeTree(const fs::path& root, int files) {
  std::string block(4096, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const int per_folder = std::max(1, files / 500);
  for (int i = 0; i < files; ++i) {
    const int folder = i / per_folder;
    const fs::path dir = root / ("d" + std::to_string(folder / 10)) / ("s" + std::to_string(folder % 10));
    if (i % per_folder == 0) fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    block[0] = static_cast<char>(i);
    block[1] = static_cast<char>(i >> 8);
    out.write(block.data(), 1024 + (i * 37) % 3072);
  }
}

double FindFilesPerSecond(const fs::path& root, int files) {
  const std::string cmd = "find '" + root.string() + "' -type f > /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  return files / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  char tmpl[] = "/tmp/nuvra-bench-listing-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  MakeTree(root, files);

  nuvra::helpers::BudgetSettings settings;
  settings.share = "off";
  nuvra::helpers::ResourceBudget budget(settings);
  nuvra::storage::Local local(&budget);
  auto bytes = std::make_shared<std::atomic<uint64_t>>(0);
  nuvra::hashing::SetReadPacer([bytes](size_t n) { *bytes += n; });
  const auto ctx = nuvra::base::Context::Background();

  auto start = Clock::now();
  auto first = local.ListFiles(ctx, {root.string()}, {});
  const double first_s = Seconds(start);
  if (!first || static_cast<int>(first->size()) != files) {
    std::fprintf(stderr, "first listing failed or incomplete\n");
    return 1;
  }
  const uint64_t first_bytes = bytes->exchange(0);

  nuvra::storage::ListOptions options;
  for (const auto& f : *first) {
    options.KnownFiles[f.id] = {f.size, nuvra::storage::UnixMilli(f.modified_time), f.md5_checksum};
  }
  start = Clock::now();
  auto rescan = local.ListFiles(ctx, {root.string()}, options);
  const double rescan_s = Seconds(start);
  if (!rescan || rescan->size() != first->size()) {
    std::fprintf(stderr, "rescan failed or incomplete\n");
    return 1;
  }
  const uint64_t rescan_bytes = bytes->load();
  nuvra::hashing::SetReadPacer({});

  const double find_rate = FindFilesPerSecond(root, files);
  fs::remove_all(root);

  const double first_rate = files / first_s;
  const double rescan_rate = files / rescan_s;
  std::printf("reference: find_files_per_s=%.0f first_bytes_read=%llu\n", find_rate,
              static_cast<unsigned long long>(first_bytes));
  std::printf("ratios: first_vs_find=%.3f rescan_vs_find=%.3f\n", first_rate / find_rate, rescan_rate / find_rate);
  std::printf("listing: first_files_per_s=%.0f rescan_files_per_s=%.0f rescan_bytes_read=%llu\n", first_rate,
              rescan_rate, static_cast<unsigned long long>(rescan_bytes));
  return 0;
}
