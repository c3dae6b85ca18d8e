// One chunk-sketch back-fill pass over a real folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/app.h"
#include "core/files/chunk_sketches.h"
#include "core/test_app.h"
#include "experimental/cdc/sketch.h"
#include "hashing/file_reader.h"
#include "testutil/testutil.h"

namespace nuvra::core::files {
namespace {

using core::testing::Exec;
using core::testing::QueryInt;
using core::testing::QueryText;
using core::testing::TestApp;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

class ChunkBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = app_.dir() / "tree";
    std::filesystem::create_directories(root_);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'u1@example.com')");
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES ('loc', 'u1', 'local', ?)",
         {root_.string()});
    Exec(*app_, "INSERT INTO experimental_flags(id, enabled) VALUES ('chunk-dedup', 1)");
  }

  void AddFile(const std::string& id, const std::string& location, const std::string& path, int64_t size,
               const std::string& hash) {
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, file_size, "
         "content_hash, indexed_at, modified_at, metadata) VALUES (?, ?, ?, ?, 'other', ?, ?, datetime('now'), "
         "datetime('now'), jsonb('{}'))",
         {id, location, path, std::filesystem::path(path).filename().string(), size, hash});
  }

  std::string Sketch(const std::string& id) {
    return QueryText(*app_, "SELECT hex(sketch) || '/' || content_hash FROM file_chunk_sketches WHERE file_id = ?",
                     {id});
  }

  testutil::ScopedEnv env_{"TOVK_EXPERIMENTAL_FEATURES", std::optional<std::string>("1")};
  TestApp app_;
  std::filesystem::path root_;
  helpers::ResourceBudget budget_{helpers::BudgetSettings{.share = "off"}};
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST_F(ChunkBackfillTest, PassSketchesWhatLacksACurrentRowAndLeavesUnmountedDrivesAlone) {
  const std::string big = RandomBytes(1 << 20, 1);
  std::ofstream(root_ / "big.bin", std::ios::binary) << big;
  const auto outside = app_.dir() / "outside.bin";
  std::ofstream(outside, std::ios::binary) << big;
  AddFile("f-big", "loc", (root_ / "big.bin").string(), 1 << 20, "h1");
  AddFile("f-small", "loc", (root_ / "small.bin").string(), (1 << 20) - 1, "h2");
  AddFile("f-missing", "loc", (root_ / "missing.bin").string(), 1 << 21, "h3");
  AddFile("f-outside", "loc", outside.string(), 1 << 20, "h4");
  Exec(*app_,
       "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, volume_uuid) "
       "VALUES ('usb', 'u1', 'local', ?, 'vol-1')",
       {(app_.dir() / "not-mounted").string()});
  AddFile("f-usb", "usb", (app_.dir() / "not-mounted" / "a.bin").string(), 1 << 21, "h5");
  Exec(*app_, "INSERT INTO file_chunk_sketches VALUES ('gone', 'h', 0, x'')");
  Exec(*app_, "INSERT INTO file_chunk_sketches VALUES ('f-big', 'old-hash', 0, x'')");

  ASSERT_FALSE(budget_.Enabled());
  auto saved = BackfillChunkSketches(app_->ctx, *app_, budget_);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, 3);
  EXPECT_EQ(Sketch("f-big"), Hex(cdc::EncodeSketch(cdc::SketchBytes(big).hashes)) + "/h1");
  EXPECT_EQ(Sketch("f-missing"), "/h3");
  EXPECT_EQ(Sketch("f-outside"), "/h4");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM file_chunk_sketches WHERE file_id IN ('gone', 'f-small', 'f-usb')"),
            0);

  // Everything current: the next pass has nothing to do.
  auto again = BackfillChunkSketches(app_->ctx, *app_, budget_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(ChunkBackfillTest, PassStopsWhenTheFlagIsOff) {
  AddFile("f1", "loc", (root_ / "a.bin").string(), 1 << 20, "h1");
  Exec(*app_, "UPDATE experimental_flags SET enabled = 0");
  testutil::ScopedEnv off("TOVK_EXPERIMENTAL_FEATURES", std::optional<std::string>("0"));
  auto saved = BackfillChunkSketches(app_->ctx, *app_, budget_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, 0);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM file_chunk_sketches"), 0);
}

// The process's peak resident memory in KiB (VmHWM), -1 when unknown; not
// read under the address sanitizer.
[[maybe_unused]] long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (libasan exports it; GCC ships no
// header for it).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}

// Heap bytes allocated and not yet freed while counting, and their peak.
struct HeapCount {
  static inline std::atomic<bool> on{false};
  static inline std::atomic<int64_t> live{0}, peak{0};
  static void OnMalloc(const volatile void*, std::size_t n) {
    if (!on.load(std::memory_order_relaxed)) return;
    const int64_t now = live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  // Called before the block is released, while its size is still known.
  static void OnFree(const volatile void* p) {
    if (p == nullptr || !on.load(std::memory_order_relaxed)) return;
    live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
  }
};
#endif

// How much more memory the process held at its peak while measuring than
// when it began, in KiB. Normally the resident peak; under the address
// sanitizer resident memory is mostly the sanitizer's own (freed blocks held
// in quarantine, red zones, shadow), so the heap bytes the code itself holds
// are counted instead, through the sanitizer's allocation hooks.
class MemoryGrowth {
 public:
  MemoryGrowth() = default;
  MemoryGrowth(const MemoryGrowth&) = delete;
  MemoryGrowth& operator=(const MemoryGrowth&) = delete;
  ~MemoryGrowth() {
#if defined(__SANITIZE_ADDRESS__)
    HeapCount::on = false;
#endif
  }
  // False when the peak cannot be measured here.
  bool Start() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(HeapCount::OnMalloc, HeapCount::OnFree) != 0;
    if (!hooked) return false;
    HeapCount::live = 0;
    HeapCount::peak = 0;
    HeapCount::on = true;
    return true;
#else
    if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return false;
    before_ = PeakResidentKiB();
    return before_ > 0;
#endif
  }
  long GrownKiB() {
#if defined(__SANITIZE_ADDRESS__)
    HeapCount::on = false;
    return static_cast<long>(HeapCount::peak.load() / 1024);
#else
    return PeakResidentKiB() - before_;
#endif
  }

 private:
  long before_ = 0;
};

// Two 1 GiB files sketched by a pass while a job streams a 1 GiB video
// through the sketcher as well: each stream holds a small window, never a
// 64 MiB block, so the process grows by a few MiB at most.
TEST_F(ChunkBackfillTest, LargeFilesAreSketchedInLittleMemory) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  for (const char* name : {"one.bin", "two.bin", "video.mp4"}) {
    std::ofstream(root_ / name, std::ios::binary).put('x');
    std::filesystem::resize_file(root_ / name, kGiB);  // sparse: no disk space, read as zeros
  }
  AddFile("f-one", "loc", (root_ / "one.bin").string(), static_cast<int64_t>(kGiB), "h1");
  AddFile("f-two", "loc", (root_ / "two.bin").string(), static_cast<int64_t>(kGiB), "h2");
  // From here on the peak is measured afresh.
  MemoryGrowth growth;
  if (!growth.Start()) GTEST_SKIP() << "cannot measure the peak";

  std::optional<cdc::ChunkSketch> video;
  std::thread job([&] {
    auto file = hashing::FileReader::Open(root_ / "video.mp4", hashing::FileReader::Pacing::kPaced);
    if (!file) return;
    auto sketch = cdc::SketchReader([&](std::span<char> buffer) { return file->Read(buffer); });
    if (sketch) video = std::move(*sketch);
  });
  auto saved = BackfillChunkSketches(app_->ctx, *app_, budget_);
  job.join();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, 2);
  ASSERT_TRUE(video);
  EXPECT_GT(video->chunks, static_cast<int64_t>(kGiB / 65536));  // the whole file was cut
  const long grown = growth.GrownKiB();
  EXPECT_LT(grown, 24 * 1024) << "KiB";
}

}  // namespace
}  // namespace nuvra::core::files
