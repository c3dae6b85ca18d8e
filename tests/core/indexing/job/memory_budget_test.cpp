#include "core/indexing/job/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "office/zip_archive.h"
#include "office/zip_writer.h"

namespace nuvra::core::indexing {
namespace {

TEST(MemoryBudget, HeldBytesNeverExceedTheCapAndOversizedGoAlone) {
  MemoryBudget budget([] { return int64_t{100}; });
  std::atomic<int64_t> over{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const int64_t size = i == 7 ? 500 : 30;  // one file larger than the cap
      for (int k = 0; k < 50; ++k) {
        auto r = budget.Reserve(base::Context::Background(), size);
        ASSERT_TRUE(r);
        const int64_t held = budget.held();
        if (held > 100 && held != size) over = held;
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(budget.held(), 0);
  EXPECT_EQ(budget.peak(), 500);
}

TEST(MemoryBudget, AWaitingReservationEndsWithItsContext) {
  MemoryBudget budget([] { return int64_t{10}; });
  auto first = budget.Reserve(base::Context::Background(), 10);
  ASSERT_TRUE(first);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  auto second = budget.Reserve(ctx, 5);
  canceller.join();
  EXPECT_FALSE(second);
  first->Release();
  EXPECT_EQ(budget.held(), 0);
}

TEST(MemoryBudget, OfficePackagesReserveWhatTheirPartsExpandTo) {
  using office::testing::MakeZip;
  using office::testing::ZipEntry;
  const std::string package = MakeZip({ZipEntry("word/document.xml", std::string(1000, 'a')),
                                       ZipEntry("[Content_Types].xml", std::string(200, 'b'))});
  // A part that claims 2 GiB counts as much as one part may expand to.
  const std::string bomb = MakeZip({ZipEntry("xl/sharedStrings.xml", "<sst/>").DeclaredSize(0x7FFFFFFFu)});
  constexpr auto kPart = static_cast<int64_t>(office::ZipArchive::kMaxEntrySize);
  struct Case {
    std::string type, bytes;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"word", package, 2 * 1200},
      {"excel", package, 2 * 1200},
      {"powerpoint", package, 2 * 1200},
      {"excel", bomb, 2 * kPart},
      {"plaintext", package, 0},                         // not an office package
      {"word", "\xD0\xCF\x11\xE0 a legacy document", 0},  // no zip
      {"word", std::string("PK\x03\x04", 4) + "cut short", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaredExpansion(c.type, c.bytes), c.want) << c.type << " " << c.bytes.size();
}

}  // namespace
}  // namespace nuvra::core::indexing
