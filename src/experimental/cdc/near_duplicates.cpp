/*
 * Finds groups of files whose sketches overlap heavily. An inverted index from each sketch value
 * to the files holding it gives candidate pairs with their shared-value counts. Pairs passing two
 * similarity tests are merged with union-find, and each resulting set becomes a group. Groups of
 * one file, or whose members all share one content key, are dropped. The rest list the largest
 * file first and report the lowest similarity between that file and any other member.
 */
#include "experimental/cdc/near_duplicates.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "experimental/cdc/sketch.h"

namespace nuvra::cdc {
namespace {

// A value held by more files than this says nothing about any pair of them.
constexpr std::size_t kMaxPosting = 200;

// Finds x's representative with path halving: each visited node is pointed at its grandparent,
// shortening later walks.
std::size_t Root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

std::int64_t SizeOf(const SketchedFile& f) { return f.size.value_or(0); }

}  // namespace

std::vector<NearDuplicateGroup> NearDuplicateGroups(const std::vector<SketchedFile>& files) {
  std::vector<std::size_t> sketched;  // input positions of files with a sketch
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].sketch.empty()) sketched.push_back(i);
  }
  if (sketched.size() < 2) return {};
  const auto& sketch_of = [&](std::size_t pos) -> const std::vector<std::uint64_t>& {
    return files[sketched[pos]].sketch;
  };

  std::unordered_map<std::uint64_t, std::vector<std::size_t>> postings;
  for (std::size_t pos = 0; pos < sketched.size(); ++pos) {
    for (std::uint64_t value : sketch_of(pos)) {
      auto& list = postings[value];
      // Sketches hold no repeats, but a caller's decoded blob might.
      if (list.empty() || list.back() != pos) list.push_back(pos);
    }
  }
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> shared;
  for (const auto& [value, list] : postings) {
    // A list of n positions adds n(n-1)/2 pair counts, so the cap bounds this at 19900 per value.
    if (list.size() < 2 || list.size() > kMaxPosting) continue;
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) ++shared[{list[i], list[j]}];
    }
  }

  std::vector<std::size_t> parent(sketched.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  for (const auto& [pair, count] : shared) {
    const auto [a, b] = pair;
    const double larger = static_cast<double>(std::max(sketch_of(a).size(), sketch_of(b).size()));
    // A cheap filter before the exact estimate: with sketches of 128 and 100 values, a pair needs
    // at least 64 shared values counted.
    if (static_cast<double>(count) < 0.5 * larger) continue;
    if (SketchJaccard(sketch_of(a), sketch_of(b)) < 0.5) continue;
    const std::size_t ra = Root(parent, a);
    const std::size_t rb = Root(parent, b);
    // Linking joins whole sets, so grouping is transitive: A like B and B like C puts A and C
    // together even if they differ.
    if (ra != rb) parent[ra] = rb;
  }

  std::vector<std::vector<std::size_t>> groups;  // positions, in order of first member
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t pos = 0; pos < sketched.size(); ++pos) {
    const std::size_t root = Root(parent, pos);
    auto [it, added] = group_of_root.try_emplace(root, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(pos);
  }

  std::vector<NearDuplicateGroup> out;
  for (auto& group : groups) {
    if (group.size() < 2) continue;
    const bool one_content = std::all_of(group.begin(), group.end(), [&](std::size_t pos) {
      return files[sketched[pos]].content_key == files[sketched[group.front()]].content_key;
    });
    if (one_content) continue;
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      return SizeOf(files[sketched[a]]) > SizeOf(files[sketched[b]]);
    });
    double share = 1.0;
    for (std::size_t i = 1; i < group.size(); ++i) {
      const double j = SketchJaccard(sketch_of(group.front()), sketch_of(group[i]));
      // Maps Jaccard j to the Dice coefficient: j = 0.5 gives 0.667, reported as 67; the group
      // keeps the smallest over its members.
      share = std::min(share, 2 * j / (1 + j));
    }
    NearDuplicateGroup result;
    for (std::size_t pos : group) result.files.push_back(sketched[pos]);
    result.shared_percent = static_cast<int>(std::lround(share * 100));
    out.push_back(std::move(result));
  }
  // Stable, so groups whose largest files tie in size (a missing size counts as 0) keep the order
  // of their first members.
  std::stable_sort(out.begin(), out.end(), [&](const NearDuplicateGroup& a, const NearDuplicateGroup& b) {
    return SizeOf(files[a.files.front()]) > SizeOf(files[b.files.front()]);
  });
  return out;
}

}  // namespace nuvra::cdc
