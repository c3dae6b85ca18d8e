// Read access to a zip archive held in memory (the container of OOXML
// packages), on libzip.
//
// Entry names are the raw bytes of the central directory; a lookup by name
// is exact and case-sensitive, and when several entries share a name the
// last one in the central directory wins. Reads check the CRC (a chunked
// read only when it reaches the entry's end). Because the archive comes from
// outside, every read is bounded: an entry may expand to at most
// kMaxEntrySize bytes and never beyond its declared size, and one archive
// may hand out at most kMaxTotalRead bytes in all, so a decompression bomb
// gives an error instead of exhausting memory or time.
// Errors read "zip: ...".
//
// A ZipArchive keeps a view of the caller's bytes, which must outlive it. It
// belongs to one thread at a time (reads advance libzip's state and the read
// budget).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"

struct zip;

namespace nuvra::office {

class ZipArchive {
 public:
  static constexpr uint64_t kMaxEntrySize = uint64_t{256} << 20;
  static constexpr uint64_t kMaxTotalRead = uint64_t{1} << 30;

  struct Entry {
    std::string name;         // raw bytes as stored
    uint64_t size = 0;        // declared uncompressed size
    uint64_t compressed_size = 0;
    uint16_t method = 0;      // 0 stored, 8 deflated, ...
    uint32_t crc = 0;
    bool encrypted = false;
  };

  // Opens the archive over data; fails with "zip: not a valid zip file" and
  // the like.
  static Result<ZipArchive> Open(std::string_view data);
  // The archive keeps a view of its bytes: a temporary string cannot be one.
  static Result<ZipArchive> Open(std::string&&) = delete;

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Every entry in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }

  // Index of the last entry with exactly this name, or -1.
  int64_t Find(std::string_view name) const;

  // The whole uncompressed content of the last entry with this name; fails
  // with "not found in package" when there is none.
  Result<std::string> Read(std::string_view name);
  Result<std::string> ReadIndex(size_t index);

  // Takes an entry's bytes in order, at most kChunkSize at a time; returns
  // false to end the read there.
  using ChunkSink = std::function<bool(std::string_view chunk)>;
  static constexpr size_t kChunkSize = size_t{1} << 16;

  // The content of the last entry with this name handed to `sink` as it is
  // inflated, so that no more than a chunk of it is held: the same bounds
  // and errors as Read, and what was inflated (not what was declared) counts
  // against the archive's budget. The CRC covers the whole entry, so only a
  // read that reaches the end checks it (and the declared size); a read the
  // sink ends early succeeds unchecked. Chunks are handed over before the
  // entry is known to be sound: a caller that keeps them drops them when the
  // read fails.
  Status ReadChunks(std::string_view name, const ChunkSink& sink);
  Status ReadChunksIndex(size_t index, const ChunkSink& sink);

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  ZipArchive() = default;
  Result<std::string> Inflate(size_t index);      // deflated entries
  Result<std::string> ReadDecoded(size_t index);  // every other method, through libzip
  // The chunked forms of the two; `produced` counts the bytes inflated.
  Status InflateChunks(size_t index, const ChunkSink& sink, uint64_t& produced);
  Status DecodeChunks(size_t index, const ChunkSink& sink, uint64_t& produced);
  // Fails when the entry may not be read at all: its declared size is over
  // the bounds, or it is encrypted.
  Status CheckReadable(const Entry& entry) const;

  std::unique_ptr<zip, Closer> zip_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, size_t> last_by_name_;  // views into entries_
  uint64_t total_read_ = 0;
};

// The package functions of the office readers, under their usual names.
inline Result<ZipArchive> OpenZip(std::string_view data) { return ZipArchive::Open(data); }
Result<ZipArchive> OpenZip(std::string&&) = delete;
inline Result<std::string> ZipFile(ZipArchive& archive, std::string_view name) { return archive.Read(name); }

}  // namespace nuvra::office
