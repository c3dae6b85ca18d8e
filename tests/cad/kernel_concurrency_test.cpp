// Concurrent projections onto one shared numeric surface: the seed grid is
// built once under its guard while other threads wait for it. Built into the
// cad tests and, with -DNUVRA_TSAN_CAD_KERNEL=ON, on its own under
// ThreadSanitizer (see tests/cad/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "cad/kernel/numeric_surfaces.h"

namespace nuvra::cad::kernel {
namespace {

NurbsSurface Patch() {
  NurbsSurface n;
  n.du = n.dv = 2;
  n.uk = {0, 0, 0, 0.5, 1, 1, 1};
  n.vk = {0, 0, 0, 1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    n.ctrl.emplace_back();
    for (int j = 0; j < 3; ++j) n.ctrl.back().push_back({i * 1.0, j * 1.0, 0.3 * std::sin(i + 2.0 * j)});
  }
  return n;
}

TEST(KernelConcurrency, ProjectionsShareOneSeedGrid) {
  auto shared = NewSplineSurface(Patch());
  auto reference = NewSplineSurface(Patch());
  auto profile = std::make_shared<LineCurve>(Vec3{2, 0, 0}, Vec3{1, 0, 1});
  auto rev = NewRevolutionSurface(profile, 0, 2, {0, 0, 0}, {0, 0, 1});
  auto placed = std::make_shared<XformSurface>(std::make_shared<OffsetSurface>(shared, 0.1), Xform{});

  constexpr int kThreads = 8, kPoints = 40;
  std::vector<Vec3> targets;
  std::vector<UV> want;
  for (int k = 0; k < kPoints; ++k) {
    double u = 0.05 + 0.9 * k / kPoints, v = 0.9 - 0.8 * k / kPoints;
    targets.push_back(reference->Eval(u, v));
    want.push_back(reference->Project(targets.back(), std::nullopt));
  }
  std::atomic<int> go{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.fetch_add(1);
      while (go.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kPoints; ++k) {
        int i = (k + t * 5) % kPoints;
        UV got = shared->Project(targets[i], std::nullopt);
        if (got.u != want[i].u || got.v != want[i].v) mismatches.fetch_add(1);
        placed->Project(targets[i], UV{0.5, 0.5});
        rev->Project(rev->Eval(0.1 * k, 0.05 * k), std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(shared->Grid().size(), 625u);
}

}  // namespace
}  // namespace nuvra::cad::kernel
