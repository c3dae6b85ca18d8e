#include "core/indexing/job/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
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

// Runs one call on a thread of its own and tells when it has returned.
class Asker {
 public:
  explicit Asker(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          call();
          done_ = true;
        }) {}
  ~Asker() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits for an event that another thread brings about (no clock involved).
template <class Pred>
void Await(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// A reservation waiting in line is not overtaken by a later one that would
// fit, and one larger than the whole cap goes once the bytes ahead of it
// come back, however many small ones keep asking.
TEST(MemoryBudget, ReservationsAreGrantedInTheOrderAsked) {
  struct Case {
    const char* name;
    int64_t held, first, later;
  };
  const Case cases[] = {
      {"larger than the room left", 50, 60, 10},
      {"larger than the whole cap", 30, 500, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget([] { return int64_t{100}; });
    auto running = budget.Reserve(base::Context::Background(), c.held);
    ASSERT_TRUE(running);
    MemoryBudget::Reservation first_r, later_r;
    {
      Asker first([&] { first_r = *budget.Reserve(base::Context::Background(), c.first); });
      Await([&] { return budget.waiting() == 1; });
      Asker later([&] { later_r = *budget.Reserve(base::Context::Background(), c.later); });
      // The later one would fit beside what runs, yet it waits its turn.
      Await([&] { return budget.waiting() == 2 || later.done(); });
      EXPECT_FALSE(later.done());
      EXPECT_EQ(budget.held(), c.held);
      running->Release();
      Await([&] { return first.done(); });
      EXPECT_EQ(first_r.bytes(), c.first);
      // The later one goes beside the first only when both fit.
      if (c.first + c.later <= 100) {
        Await([&] { return later.done(); });
      } else {
        EXPECT_FALSE(later.done());
        EXPECT_EQ(budget.held(), c.first);
        first_r.Release();
      }
    }
    EXPECT_EQ(later_r.bytes(), c.later);
    later_r.Release();
    first_r.Release();
    EXPECT_EQ(budget.held(), 0);
  }
}

// Growing keeps the bytes already held while waiting (nobody slips into
// their room), and two readers that each hold bytes and each grow past the
// cap both get through, one after the other.
TEST(MemoryBudget, GrowingKeepsWhatIsHeldAndTwoGrowersBothGetThrough) {
  MemoryBudget budget([] { return int64_t{100}; });
  const base::Context bg = base::Context::Background();
  auto a = budget.Reserve(bg, 50);
  auto b = budget.Reserve(bg, 40);
  ASSERT_TRUE(a && b);
  Status a_grown = Fail(Error("not yet")), b_grown = Fail(Error("not yet"));
  MemoryBudget::Reservation small;
  {
    Asker grow_a([&] { a_grown = budget.Grow(bg, *a, 60); });
    Await([&] { return budget.waiting() == 1; });
    EXPECT_EQ(budget.held(), 90);  // a's 50 still counted while it waits
    Asker slip([&] { small = *budget.Reserve(bg, 10); });
    Await([&] { return budget.waiting() == 2 || slip.done(); });
    EXPECT_FALSE(slip.done());
    // b now waits too, behind both: only waiters hold bytes, so the first
    // in line goes ahead over the cap rather than all waiting forever.
    Asker grow_b([&] { b_grown = budget.Grow(bg, *b, 60); });
    Await([&] { return grow_a.done(); });
    ASSERT_TRUE(a_grown);
    EXPECT_EQ(a->bytes(), 110);
    EXPECT_EQ(budget.held(), 150);
    EXPECT_FALSE(slip.done());
    EXPECT_FALSE(grow_b.done());
    a->Release();
    Await([&] { return slip.done(); });
    EXPECT_FALSE(grow_b.done());  // 40 + 60 fits only once the small one is back
    small.Release();
    Await([&] { return grow_b.done(); });
  }
  ASSERT_TRUE(b_grown);
  EXPECT_EQ(b->bytes(), 100);
  EXPECT_EQ(budget.held(), 100);
  b->Release();
  EXPECT_EQ(budget.held(), 0);
}

// A grow that gives up keeps the reservation as it was.
TEST(MemoryBudget, AGrowThatEndsWithItsContextKeepsWhatWasHeld) {
  MemoryBudget budget([] { return int64_t{100}; });
  auto other = budget.Reserve(base::Context::Background(), 60);
  auto mine = budget.Reserve(base::Context::Background(), 30);
  ASSERT_TRUE(other && mine);
  base::Context ctx = base::Context::Background().WithCancel();
  Status grown;
  {
    Asker grow([&] { grown = budget.Grow(ctx, *mine, 20); });
    Await([&] { return budget.waiting() == 1 || grow.done(); });
    ctx.Cancel();
  }
  EXPECT_FALSE(grown);
  EXPECT_EQ(mine->bytes(), 30);
  EXPECT_EQ(budget.held(), 90);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A reader gives back what one step grew its reservation by when that step
// ends, keeping the rest; the line is judged again at once.
TEST(MemoryBudget, ShrinkingGivesBackOneStepAndWakesTheLine) {
  MemoryBudget budget([] { return int64_t{100}; });
  const base::Context bg = base::Context::Background();
  auto file = budget.Reserve(bg, 30);
  ASSERT_TRUE(file);
  ASSERT_TRUE(budget.Grow(bg, *file, 60));  // a decode of the file
  MemoryBudget::Reservation other;
  {
    Asker ask([&] { other = *budget.Reserve(bg, 50); });
    Await([&] { return budget.waiting() == 1; });
    budget.Shrink(*file, 60);  // the decode ends; the file goes on
    Await([&] { return ask.done(); });
  }
  EXPECT_EQ(file->bytes(), 30);
  EXPECT_EQ(budget.held(), 80);
  budget.Shrink(*file, 1000);  // never more than it holds
  EXPECT_EQ(file->bytes(), 0);
  EXPECT_EQ(budget.held(), 50);
  file->Release();
  other.Release();
  EXPECT_EQ(budget.held(), 0);
}

// A cap that rises lets the line go without waiting for a give-back.
TEST(MemoryBudget, ARisingCapWakesTheWaiters) {
  std::atomic<int64_t> cap{100};
  MemoryBudget budget([&] { return cap.load(); });
  const base::Context bg = base::Context::Background();
  auto held = budget.Reserve(bg, 80);
  ASSERT_TRUE(held);
  MemoryBudget::Reservation more;
  {
    Asker ask([&] { more = *budget.Reserve(bg, 50); });
    Await([&] { return budget.waiting() == 1; });
    cap = 200;
    budget.CapChanged();
    Await([&] { return ask.done(); });
  }
  EXPECT_EQ(budget.held(), 130);
}

// What the readers measure against this is in the reservation tests; here,
// which files reserve and how the parts' claims are bounded.
TEST(MemoryBudget, OfficeFilesReserveWhatTheirPartsExpandTo) {
  using office::testing::MakeZip;
  using office::testing::ZipEntry;
  const std::string package = MakeZip({ZipEntry("word/document.xml", std::string(1000, 'a')),
                                       ZipEntry("[Content_Types].xml", std::string(200, 'b'))});
  const std::string twice = MakeZip({ZipEntry("word/document.xml", std::string(2000, 'a')),
                                     ZipEntry("[Content_Types].xml", std::string(400, 'b'))});
  for (const char* type : {"word", "excel", "powerpoint"}) {
    SCOPED_TRACE(type);
    EXPECT_GE(DeclaredExpansion(type, package), 1200);  // at least the parts themselves
    EXPECT_EQ(DeclaredExpansion(type, twice), 2 * DeclaredExpansion(type, package));
  }
  // A part that claims 2 GiB counts as much as one part may expand to.
  constexpr auto kPart = static_cast<uint32_t>(office::ZipArchive::kMaxEntrySize);
  const std::string bomb = MakeZip({ZipEntry("xl/sharedStrings.xml", "<sst/>").DeclaredSize(0x7FFFFFFFu)});
  const std::string at_limit = MakeZip({ZipEntry("xl/sharedStrings.xml", "<sst/>").DeclaredSize(kPart)});
  EXPECT_EQ(DeclaredExpansion("excel", bomb), DeclaredExpansion("excel", at_limit));
  EXPECT_GE(DeclaredExpansion("excel", bomb), int64_t{kPart});
  // A legacy compound file reserves with its size.
  const std::string legacy = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4096, '\0');
  EXPECT_GT(DeclaredExpansion("word", legacy), static_cast<int64_t>(legacy.size()));
  EXPECT_GT(DeclaredExpansion("excel", legacy + std::string(4096, '\0')), DeclaredExpansion("excel", legacy));
  // Nothing for other files, other kinds, or what is neither.
  EXPECT_EQ(DeclaredExpansion("plaintext", package), 0);
  EXPECT_EQ(DeclaredExpansion("plaintext", legacy), 0);
  EXPECT_EQ(DeclaredExpansion("word", "{\\rtf1 a document}"), 0);
  EXPECT_EQ(DeclaredExpansion("word", std::string("PK\x03\x04", 4) + "cut short"), 0);
}

}  // namespace
}  // namespace nuvra::core::indexing
