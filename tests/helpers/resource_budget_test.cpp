#include "helpers/resource_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>

#include "config/env.h"
#include "fake_probe.h"
#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testutil::ScopedEnv;
using Clock = SystemProbe::Clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- reading a share ---

struct ShareCase {
  const char* text;
  bool valid;
  double value;
};

class ParseShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ParseShareTest, Reads) {
  const ShareCase& c = GetParam();
  ShareValue v = ParseShare(c.text);
  EXPECT_EQ(v.valid, c.valid) << '"' << c.text << '"';
  EXPECT_DOUBLE_EQ(v.value, c.value) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, ParseShareTest,
                         ::testing::Values(ShareCase{"", true, 0.015}, ShareCase{"  \t", true, 0.015},
                                           ShareCase{"5", true, 0.05}, ShareCase{"5%", true, 0.05},
                                           ShareCase{" 5% ", true, 0.05}, ShareCase{"0.5", true, 0.5},
                                           ShareCase{"0.3", true, 0.3}, ShareCase{"1", true, 1},
                                           ShareCase{"2.5%", true, 0.025}, ShareCase{"150", true, 1.5},
                                           ShareCase{"150%", true, 1.5}, ShareCase{"+5", true, 0.05},
                                           ShareCase{"1.5e-2", true, 0.015}, ShareCase{"off", false, 0},
                                           ShareCase{"OFF", false, 0}, ShareCase{" Off ", false, 0},
                                           ShareCase{"0", false, 0}, ShareCase{"none", false, 0},
                                           ShareCase{"FALSE", false, 0}, ShareCase{"0.0", true, 0.015},
                                           ShareCase{"0%", true, 0.015}, ShareCase{"00", true, 0.015},
                                           ShareCase{"abc", true, 0.015}, ShareCase{"-5", true, 0.015},
                                           ShareCase{"%", true, 0.015}, ShareCase{"5 %", true, 0.015},
                                           ShareCase{"nan", true, 0.015}, ShareCase{"inf", true, 0.015},
                                           ShareCase{"1e400", true, 0.015}, ShareCase{"++5", true, 0.015},
                                           ShareCase{"5%%", true, 0.015}));

// --- construction ---

struct ConstructCase {
  const char* name;
  BudgetSettings settings;
  int cores;
  bool enabled;
  double share;
  double io_mib;  // disk-read rate in MiB/s
  bool fast;
  int helper_threads;
};

class ConstructTest : public ::testing::TestWithParam<ConstructCase> {};

TEST_P(ConstructTest, Builds) {
  const ConstructCase& c = GetParam();
  FakeProbe probe(c.cores);
  ResourceBudget b(c.settings, probe);
  EXPECT_EQ(b.Enabled(), c.enabled);
  EXPECT_DOUBLE_EQ(b.Share(), c.share);
  EXPECT_DOUBLE_EQ(b.Cores(), c.cores);
  EXPECT_NEAR(b.IORate() / 1048576, c.io_mib, 1e-9);
  EXPECT_EQ(b.Fast(), c.fast);
  EXPECT_EQ(b.HelperThreads(), c.helper_threads);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConstructTest,
    ::testing::Values(ConstructCase{"Unset", {}, 8, true, 0.015, 64, false, 1},
                      ConstructCase{"FivePercent", {.share = "5"}, 8, true, 0.05, 64 * 0.05 / 0.015, false, 1},
                      ConstructCase{"OffSixteenCores", {.share = "off"}, 16, false, 0, 0, false, 2},
                      ConstructCase{"OffEightCores", {.share = "0"}, 8, false, 0, 0, false, 2},
                      ConstructCase{"OffFourCores", {.share = "none"}, 4, false, 0, 0, false, 1},
                      ConstructCase{"OffTwoCores", {.share = "false"}, 2, false, 0, 0, false, 1},
                      ConstructCase{"AssumeActive", {.assume_active = true}, 8, true, 0.015, 64, true, 1},
                      ConstructCase{"OffStillReportsActive", {.share = "off", .assume_active = true}, 8, false, 0, 0,
                                    true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- effective share ---

struct EffectiveCase {
  const char* name;
  BudgetSettings settings;
  bool in_front;
  bool assume_idle;
  double others;  // other programs' load during the measured interval
  bool list;      // the process list can be read
  double want;
};

class EffectiveTest : public ::testing::TestWithParam<EffectiveCase> {};

TEST_P(EffectiveTest, Computes) {
  const EffectiveCase& c = GetParam();
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", c.assume_idle ? std::optional<std::string>("1") : std::nullopt);
  FakeProbe probe(8);
  probe.list_available = c.list;
  ResourceBudget b(c.settings, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);  // first sample
  if (c.in_front) b.SetAppActive(true);
  probe.SetOthersLoad(c.others);
  probe.Advance(2s);
  b.Wait(ctx);  // second sample: others' load and the first idle check
  EXPECT_NEAR(b.Stats().effective_share, c.want, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectiveTest,
    ::testing::Values(
        EffectiveCase{"Base", {}, false, false, 0, true, 0.015},
        EffectiveCase{"InFrontOthersIdle", {}, true, false, 0, true, 0.8},
        EffectiveCase{"InFrontOthersHalf", {}, true, false, 0.5, true, 0.3},
        EffectiveCase{"InFrontOthersBusy", {}, true, false, 0.9, true, 0.05},
        EffectiveCase{"InFrontActiveFloor", {.active_share = "30%"}, true, false, 0.9, true, 0.3},
        EffectiveCase{"InFrontNotCappedByMax", {.max_share = "0.1"}, true, false, 0, true, 0.8},
        EffectiveCase{"InFrontWithoutList", {}, true, false, 0, false, 0.05},
        EffectiveCase{"IdleBoost", {}, false, true, 0, true, 0.05},
        EffectiveCase{"IdleBoostNeedsQuietOthers", {}, false, true, 0.25, true, 0.015},
        EffectiveCase{"IdleBoostCappedByMax", {.idle_share = "20%", .max_share = "3%"}, false, true, 0, true, 0.03},
        EffectiveCase{"IdleShareAboveDefaultMax", {.idle_share = "0.2"}, false, true, 0, true, 0.05},
        EffectiveCase{"IdleShareBelowBase", {.share = "5", .idle_share = "4"}, false, true, 0, true, 0.05},
        EffectiveCase{"IdleShareEqualsBase", {.idle_share = "1.5%"}, false, true, 0, true, 0.015},
        EffectiveCase{"IdleShareOff", {.idle_share = "off"}, false, true, 0, true, 0.015},
        EffectiveCase{"MaxOffKeepsDefault", {.idle_share = "0.2", .max_share = "off"}, false, true, 0, true, 0.05},
        EffectiveCase{"NoBoostWithoutList", {}, false, true, 0, false, 0.015},
        EffectiveCase{"BoostAndFront", {}, true, true, 0, true, 0.8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceBudget, NoIdleBoostWhenIdleTimeIsUnknown) {
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", std::nullopt);
  FakeProbe probe;
  probe.mains = true;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  b.Wait(ctx);
  EXPECT_FALSE(b.Stats().boosted);
  EXPECT_EQ(probe.idle_reads, 1);
}

struct IdleSourceCase {
  const char* name;
  IdleTime idle;
  bool mains;
  bool boosted;
};

class IdleSourceTest : public ::testing::TestWithParam<IdleSourceCase> {};

TEST_P(IdleSourceTest, DecidesBoost) {
  const IdleSourceCase& c = GetParam();
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", std::nullopt);
  FakeProbe probe;
  probe.idle = c.idle;
  probe.mains = c.mains;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  b.Wait(ctx);
  EXPECT_EQ(b.Stats().boosted, c.boosted);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleSourceTest,
                         ::testing::Values(IdleSourceCase{"IdleOnMains", {180s, true}, true, true},
                                           IdleSourceCase{"IdleOnBattery", {600s, true}, false, false},
                                           IdleSourceCase{"NotIdleLongEnough", {179s, true}, true, false},
                                           IdleSourceCase{"Unknown", {600s, false}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the idle boost over time ---

TEST(ResourceBudget, IdleBoostStartsAndEndsAtChecksFiveSecondsApart) {
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", "1");
  FakeProbe probe;
  ResourceBudget b({}, probe);
  std::vector<std::pair<bool, double>> told;
  b.OnBoostChange([&](bool fast, double share) { told.emplace_back(fast, share); });
  std::vector<bool> applied;
  b.AddPriorityFollower([&](bool fast) { applied.push_back(fast); });
  auto ctx = base::Context::Background();
  b.Wait(ctx);  // first sample: no idle check
  EXPECT_FALSE(b.Fast());
  probe.Advance(2s);
  b.Wait(ctx);  // first check
  EXPECT_TRUE(b.Fast());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].first);
  EXPECT_DOUBLE_EQ(told[0].second, 0.05);
  // The followers of the priority state are told it is fast.
  EXPECT_THAT(applied, ::testing::ElementsAre(true));

  probe.SetOthersLoad(0.3);
  probe.Advance(2s);
  b.Wait(ctx);  // only 2 s after the check: no new check
  EXPECT_TRUE(b.Fast());
  probe.Advance(3s);
  b.Wait(ctx);  // 5 s after the check: others at 30 % end the boost
  EXPECT_FALSE(b.Fast());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].first);
  EXPECT_DOUBLE_EQ(told[1].second, 0.015);
  EXPECT_THAT(applied, ::testing::ElementsAre(true, false));
}

TEST(ResourceBudget, EnteringTheBoostForgivesADebt) {
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", std::nullopt);
  FakeProbe probe;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  probe.Burst(FakeProbe::kSelf, 50);  // far over budget: minutes of sleep at 1.5 %
  // The computer turns idle during the first sleep; the check after it (10 s
  // after the previous one) starts the boost and forgives the debt.
  probe.on_sleep = [] { ::setenv("NUVRA_ASSUME_IDLE", "1", 1); };
  Clock::duration waited = b.Wait(ctx);
  EXPECT_TRUE(b.Stats().boosted);
  EXPECT_EQ(probe.sleeps.size(), 1u);
  EXPECT_EQ(waited, 10s);
  EXPECT_GE(b.Stats().credit, 0);
}

TEST(ResourceBudget, IdleEndingWhileInFrontTellsTheIdleStateAlone) {
  ScopedEnv idle_env("NUVRA_ASSUME_IDLE", "1");
  FakeProbe probe;
  ResourceBudget b({}, probe);
  std::vector<bool> told;
  b.OnBoostChange([&](bool fast, double) { told.push_back(fast); });
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  b.Wait(ctx);  // boosted
  b.SetAppActive(true);
  probe.SetOthersLoad(0.5);
  probe.Advance(5s);
  b.Wait(ctx);  // boost ends while the app is in front
  EXPECT_THAT(told, ::testing::ElementsAre(true, true, false));
  EXPECT_TRUE(b.Fast());
}

// --- app in front ---

TEST(ResourceBudget, SetAppActiveNotifiesAndTellsThePriorityFollowers) {
  FakeProbe probe;
  ResourceBudget b({.is_worker = true}, probe);
  std::vector<std::pair<bool, double>> told;
  b.OnBoostChange([&](bool fast, double share) { told.emplace_back(fast, share); });
  std::vector<bool> applied;
  const int follower = b.AddPriorityFollower([&](bool fast) { applied.push_back(fast); });

  // Before any sample: the followers and the notification are told at once.
  b.SetAppActive(true);
  EXPECT_THAT(applied, ::testing::ElementsAre(true));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].first);
  EXPECT_DOUBLE_EQ(told[0].second, 0.8);

  b.SetAppActive(true);  // no change: nothing happens
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(applied.size(), 1u);

  auto ctx = base::Context::Background();
  b.Wait(ctx);  // first sample: the worker's tree is its parent (50) and below
  probe.Advance(2s);
  b.Wait(ctx);  // fast and never applied to this tree: applied again
  EXPECT_THAT(applied, ::testing::ElementsAre(true, true));

  probe.Add(101, FakeProbe::kSelf);  // a tool starts: the tree grew, apply again
  probe.Advance(2s);
  b.Wait(ctx);
  EXPECT_THAT(applied, ::testing::ElementsAre(true, true, true));

  b.SetAppActive(false);
  EXPECT_THAT(applied, ::testing::ElementsAre(true, true, true, false));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].first);
  EXPECT_DOUBLE_EQ(told[1].second, 0.015);

  // A removed follower hears nothing more.
  b.RemovePriorityFollower(follower);
  b.SetAppActive(true);
  EXPECT_EQ(applied.size(), 4u);
}

TEST(ResourceBudget, NotificationIsReplaced) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  int first = 0, second = 0;
  b.OnBoostChange([&](bool, double) { ++first; });
  b.OnBoostChange([&](bool, double) { ++second; });
  b.SetAppActive(true);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// --- Wait ---

TEST(ResourceBudget, WaitSleepsInClampedStepsAfterABurst) {
  FakeProbe probe(8);
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  EXPECT_EQ(b.Wait(ctx), Clock::duration::zero());  // first sample, credit 4 × 0.015 × 8
  EXPECT_NEAR(b.Stats().credit, 0.48, 1e-12);
  probe.Advance(2s);
  probe.Burst(FakeProbe::kSelf, 5);  // 5 processor-seconds of work
  Clock::duration waited = b.Wait(ctx);
  // Debt 0.48 + 2 × 0.12 − 5 = −4.28 s; allowance 0.12 s per second.
  ASSERT_GE(probe.sleeps.size(), 4u);
  EXPECT_EQ(probe.sleeps[0], 10s);
  EXPECT_EQ(probe.sleeps[1], 10s);
  EXPECT_EQ(probe.sleeps[2], 10s);
  EXPECT_NEAR(Secs(probe.sleeps[3]), 0.68 / 0.12, 1e-6);
  for (auto s : probe.sleeps) {
    EXPECT_GE(s, 250ms);
    EXPECT_LE(s, 10s);
  }
  Clock::duration total = std::accumulate(probe.sleeps.begin(), probe.sleeps.end(), Clock::duration::zero());
  EXPECT_EQ(waited, total);
  EXPECT_GE(b.Stats().credit, 0);
  EXPECT_EQ(b.Stats().waited, waited);
}

struct DebtCase {
  const char* name;
  double burst;  // processor-seconds used in the 2 s before the call
  std::vector<Clock::duration> sleeps;
};

class WaitDebtTest : public ::testing::TestWithParam<DebtCase> {};

TEST_P(WaitDebtTest, Sleeps) {
  const DebtCase& c = GetParam();
  FakeProbe probe(8);
  // 1/64 of 8 processors: 0.125 processor-seconds per second, exact in binary.
  ResourceBudget b({.share = "0.015625"}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);  // credit 4 × 0.125 = 0.5
  probe.Advance(2s);
  probe.Burst(FakeProbe::kSelf, c.burst);
  b.Wait(ctx);
  ASSERT_EQ(probe.sleeps.size(), c.sleeps.size());
  for (size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_EQ(probe.sleeps[i], c.sleeps[i]) << i;
  EXPECT_GE(b.Stats().credit, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitDebtTest,
    ::testing::Values(DebtCase{"WithinCredit", 0.75, {}},                       // credit exactly 0
                      DebtCase{"SmallDebtSleepsAtLeast250ms", 0.765625, {250ms}},  // 125 ms raised
                      DebtCase{"OneSecondOfDebt", 0.875, {1s}},
                      DebtCase{"LongDebtCappedAt10s", 2.25, {10s, 2s}},
                      DebtCase{"VeryLongDebt", 30.75, {10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s,
                                                       10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceBudget, WaitFastPathDoesNotMeasure) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  EXPECT_EQ(probe.process_reads, 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.Wait(ctx), Clock::duration::zero());
  probe.Advance(1999ms);
  b.Wait(ctx);
  EXPECT_EQ(probe.process_reads, 1);  // still within 2 s of the sample
  probe.Advance(1ms);
  b.Wait(ctx);
  EXPECT_EQ(probe.process_reads, 2);  // 2 s passed: measured again
}

TEST(ResourceBudget, WaitMeasuresAgainWhileInDebt) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  probe.Burst(FakeProbe::kSelf, 0.84);
  b.Wait(ctx);
  int reads = probe.process_reads;
  // Credit is back to 0 after the sleep, so the fast path holds again.
  b.Wait(ctx);
  EXPECT_EQ(probe.process_reads, reads);
}

TEST(ResourceBudget, CancelledWaitReturnsNormally) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background().WithCancel();
  b.Wait(ctx);
  probe.Advance(2s);
  probe.Burst(FakeProbe::kSelf, 100);
  probe.on_sleep = [&] {
    if (probe.sleeps.size() == 2) ctx.Cancel();
  };
  Clock::duration waited = b.Wait(ctx);
  EXPECT_EQ(probe.sleeps.size(), 2u);
  EXPECT_EQ(waited, 20s);
  EXPECT_LT(b.Stats().credit, 0);

  // Already cancelled: one measurement, no sleep.
  probe.sleeps.clear();
  probe.Advance(2s);
  EXPECT_EQ(b.Wait(ctx), Clock::duration::zero());
  EXPECT_TRUE(probe.sleeps.empty());
}

TEST(ResourceBudget, OffPassesEverythingAtOnce) {
  FakeProbe probe;
  ResourceBudget b({.share = "off", .is_worker = true}, probe);
  auto ctx = base::Context::Background();
  probe.Burst(FakeProbe::kSelf, 1000);
  EXPECT_EQ(b.Wait(ctx), Clock::duration::zero());
  EXPECT_EQ(b.Concurrency(7), 7);
  b.Pace(1 << 30);
  EXPECT_EQ(probe.process_reads, 0);
  EXPECT_TRUE(probe.io_sleeps.empty());
  EXPECT_FALSE(b.Pacer());
}

TEST(ResourceBudget, CountsTheTreeAndItsFinishedChildren) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  probe.Add(101, FakeProbe::kSelf);   // a tool of this process
  probe.Add(102, 101);                // and its child
  probe.Add(60, FakeProbe::kFrontEnd);  // another child of the front end: not ours in the api role
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  EXPECT_EQ(b.Stats().tree_processes, 3u);
  probe.Advance(2s);
  probe.Burst(102, 0.2);
  probe.Proc(FakeProbe::kSelf).ChildrenMs += 300;  // a tool that ended between samples
  probe.Burst(60, 5);
  b.Wait(ctx);
  EXPECT_NEAR(b.Stats().tree_cpu_seconds, 0.5, 1e-12);
  EXPECT_NEAR(b.Stats().others_load, 5.0 / 2 / 8, 1e-12);
}

// Other programs' load is what they used within the window: one that ends
// meanwhile (a compiler with minutes behind it) must not cancel out the rest,
// and one that started meanwhile counts whole.
TEST(ResourceBudget, OthersLoadIsTheirUseWithinTheWindowWhateverEndsOrStarts) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  probe.Add(700, 1, 600'000);  // ten minutes of processor time behind it
  auto ctx = base::Context::Background();
  b.Wait(ctx);
  probe.Advance(2s);
  probe.Remove(700);
  probe.Burst(FakeProbe::kOther, 6);
  probe.Add(701, 1, 2'000);  // started within the window
  b.Wait(ctx);
  EXPECT_NEAR(b.Stats().others_load, (6.0 + 2.0) / 2 / 8, 1e-12);
}

TEST(ResourceBudget, WithoutAProcessListCountsOwnTimeAndAssumesBusyOthers) {
  FakeProbe probe;
  probe.list_available = false;
  ResourceBudget b({}, probe);
  auto ctx = base::Context::Background();
  probe.own_cpu = 1s;
  b.Wait(ctx);
  probe.Advance(2s);
  probe.own_cpu = 1500ms;
  b.Wait(ctx);
  BudgetStats s = b.Stats();
  EXPECT_NEAR(s.tree_cpu_seconds, 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(s.others_load, 1);
  EXPECT_NEAR(s.credit, 0.48 + 0.24 - 0.5, 1e-12);
}

// --- Concurrency ---

struct ConcurrencyCase {
  const char* name;
  const char* share;
  int cores;
  bool in_front;
  int n;
  int want;
};

class ConcurrencyTest : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(ConcurrencyTest, Sizes) {
  const ConcurrencyCase& c = GetParam();
  FakeProbe probe(c.cores);
  ResourceBudget b({.share = c.share}, probe);
  if (c.in_front) b.SetAppActive(true);  // others' load 0 until measured
  EXPECT_EQ(b.Concurrency(c.n), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrencyTest,
                         ::testing::Values(ConcurrencyCase{"BaseTenCores", "", 10, false, 8, 1},
                                           ConcurrencyCase{"InFrontIdleMachine", "", 10, true, 8, 8},
                                           ConcurrencyCase{"InFrontMoreThanPool", "", 16, true, 8, 8},
                                           ConcurrencyCase{"HalfOfTen", "50%", 10, false, 8, 5},
                                           ConcurrencyCase{"PoolSmallerThanShare", "50%", 10, false, 3, 3},
                                           ConcurrencyCase{"EmptyPool", "", 10, false, 0, 1},
                                           ConcurrencyCase{"HugeShare", "1e300", 4, false, 6, 6},
                                           ConcurrencyCase{"Off", "off", 10, false, 9, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the disk-read bucket ---

TEST(ResourceBudget, DiskReadBucketInTheWorker) {
  FakeProbe probe;
  ResourceBudget b({.is_worker = true}, probe);
  const double rate = b.IORate();
  ASSERT_DOUBLE_EQ(rate, 64.0 * 1048576);
  b.Pace(static_cast<int64_t>(rate));  // the first second's burst
  EXPECT_TRUE(probe.io_sleeps.empty());
  b.Pace(static_cast<int64_t>(rate / 2));
  ASSERT_EQ(probe.io_sleeps.size(), 1u);
  EXPECT_NEAR(Secs(probe.io_sleeps[0]), 0.5, 1e-9);
  probe.Advance(10s);  // the bucket refills to one second at most
  b.Pace(static_cast<int64_t>(rate));
  EXPECT_EQ(probe.io_sleeps.size(), 1u);
  b.Pace(static_cast<int64_t>(rate / 4));
  ASSERT_EQ(probe.io_sleeps.size(), 2u);
  EXPECT_NEAR(Secs(probe.io_sleeps[1]), 0.25, 1e-9);
  b.Pace(0);
  b.Pace(-5);
  EXPECT_EQ(probe.io_sleeps.size(), 2u);
}

TEST(ResourceBudget, DiskReadRateFollowsTheEffectiveShare) {
  FakeProbe probe;
  ResourceBudget b({.is_worker = true}, probe);
  b.SetAppActive(true);  // 0.8 of the machine: the rate grows by 0.8 / 0.015
  const double rate = b.IORate() * 0.8 / 0.015;
  b.Pace(static_cast<int64_t>(b.IORate()));  // empties the first burst (the base rate)
  EXPECT_TRUE(probe.io_sleeps.empty());
  b.Pace(static_cast<int64_t>(rate / 10));
  ASSERT_EQ(probe.io_sleeps.size(), 1u);
  EXPECT_NEAR(Secs(probe.io_sleeps[0]), 0.1, 1e-6);
}

TEST(ResourceBudget, DiskReadsAreNotPacedInTheApiProcess) {
  FakeProbe probe;
  ResourceBudget b({}, probe);
  b.Pace(int64_t{1} << 40);
  EXPECT_TRUE(probe.io_sleeps.empty());
  EXPECT_FALSE(b.Pacer());
  int calls = 0;
  ResourceBudget::ReadFn r = [&](std::span<char> buf) -> Result<size_t> {
    ++calls;
    return buf.size();
  };
  auto same = b.Reader(r);
  char buf[16];
  EXPECT_EQ(same(buf).value(), 16u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(probe.io_sleeps.empty());
}

TEST(ResourceBudget, PacedReaderChargesBytesAndPassesResultsThrough) {
  FakeProbe probe;
  ResourceBudget b({.share = "100%", .is_worker = true}, probe);  // rate 64 MiB / 0.015
  const double rate = b.IORate();
  std::vector<Result<size_t>> script = {static_cast<size_t>(rate), static_cast<size_t>(rate / 2), size_t{0},
                                        Fail(Error::IO("read x: broken"))};
  size_t next = 0;
  auto paced = b.Reader([&](std::span<char>) { return script[next++]; });
  char buf[1];
  EXPECT_EQ(paced(buf).value(), static_cast<size_t>(rate));
  EXPECT_TRUE(probe.io_sleeps.empty());
  EXPECT_EQ(paced(buf).value(), static_cast<size_t>(rate / 2));
  ASSERT_EQ(probe.io_sleeps.size(), 1u);
  EXPECT_EQ(paced(buf).value(), 0u);
  auto err = paced(buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "read x: broken");
  EXPECT_EQ(probe.io_sleeps.size(), 1u);

  auto pacer = b.Pacer();
  ASSERT_TRUE(pacer);
  pacer(static_cast<size_t>(rate));
  EXPECT_EQ(probe.io_sleeps.size(), 2u);
}

// --- process start ---

TEST(BudgetSettings, ReadsTheEnvironmentOfTheProcessStart) {
  auto at_start = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string share = at_start("NUVRA_RESOURCE_BUDGET");
  const bool active = at_start("NUVRA_ASSUME_ACTIVE") == "1";
  config::SnapshotStartup();
  // As if ".env" set them afterwards: the budget must not see them.
  ScopedEnv later("NUVRA_RESOURCE_BUDGET", share == "7" ? "8" : "7");
  ScopedEnv later_active("NUVRA_ASSUME_ACTIVE", active ? "0" : "1");
  BudgetSettings s = BudgetSettings::FromStartup();
  EXPECT_EQ(s.share, share);
  EXPECT_EQ(s.assume_active, active);
}

}  // namespace
}  // namespace nuvra::helpers
