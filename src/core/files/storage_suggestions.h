// Storage suggestions: groups of the user's files where space can be won
// (exact copies, revisions of one part number, outdated and numbered copies,
// pictures and texts that look alike, large files sharing most content).
//
// Everything here is pure computation over file records in the order the
// catalogue gave them; group orders are first-seen orders of their keys,
// then a stable sort on size or weight, so equal inputs give equal replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/hamming_index.h"
#include "db/nullable.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

// One catalogued file as the grouping sees it.
struct DupFile {
  std::string id{};
  std::string filename{};
  std::string storage_location_id{};
  db::Int file_size{};
  std::string content_hash{};
  db::String content_sha256{};
  db::String perceptual_hash{};  // 64 hex digits
  db::String text_simhash{};     // 64 hex digits
  db::Time modified_at{};
  std::string part_number{};  // empty when none
  std::optional<std::string> revision{};
  std::vector<std::uint64_t> sketch{};  // empty when none was loaded
  // Names the file on storage (device and inode, or host, port and path);
  // rows with the same non-empty identity are one file seen twice, never
  // copies of each other. Empty when unknown.
  std::string storage_identity{};
};

// The content key: the SHA-256 when the column is set (even empty), else the
// content hash.
std::string EffectiveHash(const DupFile& f);

struct SuggestionFile {
  std::string id{};
  std::string filename;
  std::string storage_location_id;
  db::Int file_size;
  db::Time modified_at;
  static SuggestionFile Of(const DupFile& f);
  void WriteFields(jsonobj::Writer& w) const;  // the keys without braces
  void WriteJSON(jsonobj::Writer& w) const;
};

struct HashedFile {
  SuggestionFile file;
  std::string content_hash;  // the content key
  void WriteJSON(jsonobj::Writer& w) const;
};

struct RevisionFile {
  SuggestionFile file;
  std::optional<std::string> revision;
  std::string content_hash;  // the raw content hash
  void WriteJSON(jsonobj::Writer& w) const;
};

struct DuplicateGroup {
  std::string content_hash;
  std::vector<SuggestionFile> files;
  int64_t reclaimable_bytes = 0;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct RevisionGroup {
  std::string part_number;
  std::vector<RevisionFile> files;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct FilenameCopyGroup {
  std::string canonical_name;
  std::vector<SuggestionFile> files;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct SimilarGroup {
  std::vector<SuggestionFile> files;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct OutdatedCopyGroup {
  std::string filename;
  std::vector<HashedFile> files;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct SuggestionNearGroup {
  std::vector<SuggestionFile> files;  // largest first
  int shared_percent = 0;
  void WriteJSON(jsonobj::Writer& w) const;
};

struct StorageSuggestions {
  std::vector<DuplicateGroup> duplicate_groups;
  std::vector<RevisionGroup> revision_groups;
  std::vector<FilenameCopyGroup> filename_copy_groups;
  std::vector<SimilarGroup> similar_image_groups;
  std::vector<SimilarGroup> similar_text_groups;
  std::vector<OutdatedCopyGroup> outdated_copy_groups;
  int64_t total_reclaimable_bytes = 0;
  std::vector<SuggestionNearGroup> near_duplicate_groups;  // key left out when empty
  void WriteJSON(jsonobj::Writer& w) const;
};

inline constexpr int kSimilarImageBits = 20;
inline constexpr int kSimilarTextBits = 40;

// Everything but the near-duplicate groups.
StorageSuggestions DetectDuplicates(const std::vector<DupFile>& files);
// The same, calling complete(files) once the similarity groupings have begun
// and before the other groups: it may fill what only those others read (the
// storage identities), so slow lookups on disk overlap the grouping.
StorageSuggestions DetectDuplicates(std::vector<DupFile>& files,
                                    const std::function<void(std::vector<DupFile>&)>& complete);

// The near-duplicate groups of the files that carry a sketch.
std::vector<SuggestionNearGroup> NearDuplicateSuggestionGroups(const std::vector<DupFile>& files);

// The name without " (N)" before its extension when it is a numbered copy.
std::optional<std::string> StripCopySuffix(std::string_view name);

// The text as `words` 32-bit words of 8 hex digits each. The text must be
// exactly 8 x words long; a run that is not 8 hex digits gives the value of
// its leading hex digits, and a run starting with a non-hex character fails.
std::optional<std::vector<std::uint32_t>> ParseHexWords(std::string_view text, std::size_t words);

// Groups items whose hex hashes differ in at most max_bits bits, linked
// transitively; groups come in the order of their first items, singletons
// included. Items whose hash does not parse at the first hash's width take
// no part. The groups are those of comparing every pair; an index over
// blocks of the bits finds the close pairs without doing so.
template <typename T, typename Hash>
std::vector<std::vector<T>> GroupByHammingDistance(const std::vector<T>& items, Hash hash, int max_bits) {
  if (items.empty()) return {};
  const std::size_t words = (std::string_view(hash(items.front())).size() + 7) / 8;
  std::vector<const T*> kept;
  std::vector<HashWords> parsed;
  for (const T& item : items) {
    auto w = ParseHexWords(hash(item), words);
    if (!w) continue;
    kept.push_back(&item);
    parsed.push_back(std::move(*w));
  }
  const std::vector<std::size_t> root = HammingComponents(parsed, max_bits);
  std::vector<std::vector<T>> groups;
  std::vector<std::size_t> slot(kept.size(), SIZE_MAX);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t r = root[i];
    if (slot[r] == SIZE_MAX) {
      slot[r] = groups.size();
      groups.emplace_back();
    }
    groups[slot[r]].push_back(*kept[i]);
  }
  return groups;
}

// Groups of two or more files whose hash (the accessor's nullable text) lies
// within max_bits, the largest groups first.
std::vector<SimilarGroup> SimilarGroups(const std::vector<DupFile>& files, db::String DupFile::*hash, int max_bits);

}  // namespace nuvra::core
