#include "core/files/storage_suggestions.h"

#include <re2/re2.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "db/time_text.h"
#include "experimental/cdc/near_duplicates.h"
#include "extract/text_view.h"

namespace nuvra::core {
namespace {

// Files under text keys, the keys in the order each was first added.
class OrderedGroups {
 public:
  void Add(const std::string& key, std::size_t file) {
    auto [it, fresh] = index_.try_emplace(key, keys_.size());
    if (fresh) {
      keys_.push_back(key);
      members_.emplace_back();
    }
    members_[it->second].push_back(file);
  }
  std::size_t size() const { return keys_.size(); }
  const std::string& Key(std::size_t i) const { return keys_[i]; }
  std::vector<std::size_t>& Members(std::size_t i) { return members_[i]; }
  const std::vector<std::size_t>* Find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &members_[it->second];
  }
  std::vector<std::size_t>* Find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &members_[it->second];
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> keys_;
  std::vector<std::vector<std::size_t>> members_;
};

const RE2& CopyNamePattern() {
  static const RE2 re(R"(^(.+) \(\d+\)(\.[^.]+)?$)");
  return re;
}

bool IsNumberedCopy(std::string_view name) { return RE2::FullMatch(name, CopyNamePattern()); }

template <typename G>
void SortBySizeDesc(std::vector<G>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const G& a, const G& b) { return a.files.size() > b.files.size(); });
}

void WriteFiles(jsonobj::Writer& w, const auto& files) {
  w.BeginArray();
  for (const auto& f : files) f.WriteJSON(w);
  w.EndArray();
}

std::vector<DuplicateGroup> ExactDuplicates(const std::vector<DupFile>& files) {
  OrderedGroups by_key;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = EffectiveHash(files[i]);
    if (!key.empty()) by_key.Add(key, i);
  }
  std::vector<DuplicateGroup> groups;
  for (std::size_t g = 0; g < by_key.size(); ++g) {
    // Rows naming one file on storage are that file once: offering the
    // second row for deletion would delete the only copy.
    std::unordered_set<std::string> seen;
    std::vector<std::size_t> members;
    for (std::size_t i : by_key.Members(g)) {
      const std::string& identity = files[i].storage_identity;
      if (!identity.empty() && !seen.insert(identity).second) continue;
      members.push_back(i);
    }
    if (members.size() < 2) continue;
    DuplicateGroup group{.content_hash = by_key.Key(g)};
    int64_t sum = 0, largest = 0;
    for (std::size_t i : members) {
      const int64_t size = files[i].file_size.Valid ? files[i].file_size.N : 0;
      sum += size;
      largest = std::max(largest, size);
      group.files.push_back(SuggestionFile::Of(files[i]));
    }
    group.reclaimable_bytes = sum - largest;
    groups.push_back(std::move(group));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    return a.reclaimable_bytes > b.reclaimable_bytes;
  });
  return groups;
}

std::vector<RevisionGroup> Revisions(const std::vector<DupFile>& files, OrderedGroups& by_part) {
  std::vector<RevisionGroup> groups;
  for (std::size_t g = 0; g < by_part.size(); ++g) {
    const auto& members = by_part.Members(g);
    std::set<std::string> keys;
    for (std::size_t i : members) keys.insert(EffectiveHash(files[i]));
    if (keys.size() < 2) continue;
    RevisionGroup group{.part_number = by_part.Key(g)};
    for (std::size_t i : members) {
      group.files.push_back(
          {.file = SuggestionFile::Of(files[i]), .revision = files[i].revision, .content_hash = files[i].content_hash});
    }
    groups.push_back(std::move(group));
  }
  SortBySizeDesc(groups);
  return groups;
}

std::vector<OutdatedCopyGroup> OutdatedCopies(const std::vector<DupFile>& files, const OrderedGroups& by_part) {
  OrderedGroups by_name;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].part_number.empty()) {
      const auto* shared = by_part.Find(files[i].part_number);
      if (shared != nullptr && shared->size() >= 2) continue;
    }
    by_name.Add(extract::LowerUnicode(files[i].filename), i);
  }
  std::vector<OutdatedCopyGroup> groups;
  for (std::size_t g = 0; g < by_name.size(); ++g) {
    const auto& members = by_name.Members(g);
    if (members.size() < 2) continue;
    std::set<std::string> keys;
    for (std::size_t i : members) keys.insert(EffectiveHash(files[i]));
    if (keys.size() < 2) continue;
    OutdatedCopyGroup group{.filename = files[members.front()].filename};
    for (std::size_t i : members) group.files.push_back({SuggestionFile::Of(files[i]), EffectiveHash(files[i])});
    groups.push_back(std::move(group));
  }
  SortBySizeDesc(groups);
  return groups;
}

std::vector<FilenameCopyGroup> NumberedCopies(const std::vector<DupFile>& files) {
  OrderedGroups by_base;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto base = StripCopySuffix(files[i].filename)) by_base.Add(extract::LowerUnicode(*base), i);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto* members = by_base.Find(extract::LowerUnicode(files[i].filename));
    if (members == nullptr) continue;
    if (std::find(members->begin(), members->end(), i) == members->end()) members->push_back(i);
  }
  std::vector<FilenameCopyGroup> groups;
  for (std::size_t g = 0; g < by_base.size(); ++g) {
    auto& members = by_base.Members(g);
    if (members.size() < 2) continue;
    FilenameCopyGroup group;
    auto plain = std::find_if(members.begin(), members.end(),
                              [&](std::size_t i) { return !IsNumberedCopy(files[i].filename); });
    group.canonical_name = plain != members.end() ? files[*plain].filename
                                                  : StripCopySuffix(files[members.front()].filename).value_or("");
    std::vector<std::size_t> ordered = members;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [&](std::size_t i) { return !IsNumberedCopy(files[i].filename); });
    for (std::size_t i : ordered) group.files.push_back(SuggestionFile::Of(files[i]));
    groups.push_back(std::move(group));
  }
  SortBySizeDesc(groups);
  return groups;
}

}  // namespace

std::string EffectiveHash(const DupFile& f) { return f.content_sha256.Valid ? f.content_sha256.S : f.content_hash; }

SuggestionFile SuggestionFile::Of(const DupFile& f) {
  return {.id = f.id,
          .filename = f.filename,
          .storage_location_id = f.storage_location_id,
          .file_size = f.file_size,
          .modified_at = f.modified_at};
}

void SuggestionFile::WriteFields(jsonobj::Writer& w) const {
  w.Key("id").String(id).Key("filename").String(filename).Key("storageLocationId").String(storage_location_id);
  w.Key("fileSize");
  if (file_size.Valid) {
    w.Int(file_size.N);
  } else {
    w.Null();
  }
  w.Key("modifiedAt");
  if (modified_at.Valid) {
    w.String(db::FormatISO(modified_at.T));
  } else {
    w.Null();
  }
}

void SuggestionFile::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  WriteFields(w);
  w.EndObject();
}

void HashedFile::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  file.WriteFields(w);
  w.Key("contentHash").String(content_hash).EndObject();
}

void RevisionFile::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  file.WriteFields(w);
  if (revision) w.Key("revision").String(*revision);
  w.Key("contentHash").String(content_hash).EndObject();
}

void DuplicateGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("contentHash").String(content_hash).Key("files");
  WriteFiles(w, files);
  w.Key("reclaimableBytes").Int(reclaimable_bytes).EndObject();
}

void RevisionGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("partNumber").String(part_number).Key("files");
  WriteFiles(w, files);
  w.EndObject();
}

void FilenameCopyGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("canonicalName").String(canonical_name).Key("files");
  WriteFiles(w, files);
  w.EndObject();
}

void SimilarGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("files");
  WriteFiles(w, files);
  w.EndObject();
}

void OutdatedCopyGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("filename").String(filename).Key("files");
  WriteFiles(w, files);
  w.EndObject();
}

void SuggestionNearGroup::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("files");
  WriteFiles(w, files);
  w.Key("sharedPercent").Int(shared_percent).EndObject();
}

void StorageSuggestions::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("duplicateGroups");
  WriteFiles(w, duplicate_groups);
  w.Key("revisionGroups");
  WriteFiles(w, revision_groups);
  w.Key("filenameCopyGroups");
  WriteFiles(w, filename_copy_groups);
  w.Key("similarImageGroups");
  WriteFiles(w, similar_image_groups);
  w.Key("similarTextGroups");
  WriteFiles(w, similar_text_groups);
  w.Key("outdatedCopyGroups");
  WriteFiles(w, outdated_copy_groups);
  w.Key("totalReclaimableBytes").Int(total_reclaimable_bytes);
  if (!near_duplicate_groups.empty()) {
    w.Key("nearDuplicateGroups");
    WriteFiles(w, near_duplicate_groups);
  }
  w.EndObject();
}

std::optional<std::string> StripCopySuffix(std::string_view name) {
  std::string stem, ext;
  if (!RE2::FullMatch(name, CopyNamePattern(), &stem, &ext)) return std::nullopt;
  return stem + ext;
}

std::optional<std::vector<std::uint32_t>> ParseHexWords(std::string_view text, std::size_t words) {
  if (text.size() != 8 * words) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(words);
  for (std::size_t k = 0; k < words; ++k) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; digits < 8; ++digits) {
      const char c = text[8 * k + digits];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    if (digits == 0) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

std::vector<SimilarGroup> SimilarGroups(const std::vector<DupFile>& files, db::String DupFile::*hash, int max_bits) {
  std::vector<const DupFile*> hashed;
  for (const DupFile& f : files) {
    if ((f.*hash).Valid) hashed.push_back(&f);
  }
  auto grouped =
      GroupByHammingDistance(hashed, [hash](const DupFile* f) -> const std::string& { return (f->*hash).S; }, max_bits);
  std::vector<SimilarGroup> groups;
  for (const auto& members : grouped) {
    if (members.size() < 2) continue;
    SimilarGroup group;
    for (const DupFile* f : members) group.files.push_back(SuggestionFile::Of(*f));
    groups.push_back(std::move(group));
  }
  SortBySizeDesc(groups);
  return groups;
}

namespace {

StorageSuggestions Detect(const std::vector<DupFile>& files, const std::function<void()>& complete) {
  StorageSuggestions out;
  // The similarity groups are the larger part of the work on a big
  // catalogue; pictures and texts are grouped beside the name-based groups.
  auto images = std::async(std::launch::async, [&files] {
    return SimilarGroups(files, &DupFile::perceptual_hash, kSimilarImageBits);
  });
  auto texts = std::async(std::launch::async, [&files] {
    return SimilarGroups(files, &DupFile::text_simhash, kSimilarTextBits);
  });
  // The similarity groupings read only the hashes and the reply fields.
  complete();
  out.duplicate_groups = ExactDuplicates(files);
  OrderedGroups by_part;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].part_number.empty()) by_part.Add(files[i].part_number, i);
  }
  out.revision_groups = Revisions(files, by_part);
  out.outdated_copy_groups = OutdatedCopies(files, by_part);
  out.filename_copy_groups = NumberedCopies(files);
  out.similar_image_groups = images.get();
  out.similar_text_groups = texts.get();
  for (const DuplicateGroup& g : out.duplicate_groups) out.total_reclaimable_bytes += g.reclaimable_bytes;
  return out;
}

}  // namespace

StorageSuggestions DetectDuplicates(const std::vector<DupFile>& files) { return Detect(files, [] {}); }

StorageSuggestions DetectDuplicates(std::vector<DupFile>& files,
                                    const std::function<void(std::vector<DupFile>&)>& complete) {
  return Detect(files, [&] { complete(files); });
}

std::vector<SuggestionNearGroup> NearDuplicateSuggestionGroups(const std::vector<DupFile>& files) {
  std::vector<cdc::SketchedFile> sketched;
  sketched.reserve(files.size());
  for (const DupFile& f : files) {
    sketched.push_back({.size = f.file_size.Valid ? std::optional<std::int64_t>(f.file_size.N) : std::nullopt,
                        .content_key = EffectiveHash(f),
                        .sketch = f.sketch});
  }
  std::vector<SuggestionNearGroup> groups;
  for (const cdc::NearDuplicateGroup& g : cdc::NearDuplicateGroups(sketched)) {
    SuggestionNearGroup group{.shared_percent = g.shared_percent};
    for (std::size_t i : g.files) group.files.push_back(SuggestionFile::Of(files[i]));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace nuvra::core
