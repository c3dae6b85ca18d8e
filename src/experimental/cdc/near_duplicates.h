// Groups of files whose contents are largely the same, found from their
// chunk sketches alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::cdc {

// What grouping reads of one file.
struct SketchedFile {
  std::optional<std::int64_t> size;
  std::string content_key;  // the SHA-256 when known, else the content hash
  std::vector<std::uint64_t> sketch;  // empty: the file takes no part
};

struct NearDuplicateGroup {
  std::vector<std::size_t> files;  // positions in the input, largest file first
  int shared_percent = 0;          // 0 to 100
};

// Groups linked files, leaving out groups of one file and groups of exact
// copies only; the groups of the largest files come first. Candidate pairs
// come only from shared sketch values, so the work follows the overlap, not
// the square of the file count.
std::vector<NearDuplicateGroup> NearDuplicateGroups(const std::vector<SketchedFile>& files);

}  // namespace nuvra::cdc
