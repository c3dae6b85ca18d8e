#include "office/zip_archive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

namespace nuvra::office {
namespace {

// Stable, readable texts for the failures users meet; libzip's own text
// for the rest.
std::string ZipMessage(int code, const char* libzip_text) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      return "zip: not a valid zip file";
    case ZIP_ER_CRC:
      return "zip: checksum error";
    case ZIP_ER_COMPNOTSUPP:
      return "zip: unsupported compression algorithm";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "zip: encrypted entry";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_EOF:
      return "zip: corrupt compressed data";
    default:
      return fmt::format("zip: {}", libzip_text ? libzip_text : "read error");
  }
}

// Most bytes a deflate stream of compressed_size bytes can expand to (about
// 1032:1), saturating instead of wrapping for absurd claimed sizes.
uint64_t DeflateBound(uint64_t compressed_size) {
  constexpr uint64_t kRatio = 1032, kSlack = 4096;
  if (compressed_size > (UINT64_MAX - kSlack) / kRatio) return UINT64_MAX;
  return compressed_size * kRatio + kSlack;
}

Error ZipError(zip_error_t* err) {
  return Error::Corruption(ZipMessage(zip_error_code_zip(err), zip_error_strerror(err)));
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A deflated entry opened for inflating: its compressed bytes read through
// libzip into a buffer of input_size, and a raw inflate stream over them.
// A lying declared size is bounded by the compressed size, and one byte more
// than declared reveals an entry larger than declared: capacity is the most
// the entry may inflate to, that byte included. Not movable (zlib keeps a
// pointer to its stream).
class DeflatedEntry {
 public:
  DeflatedEntry(uint64_t declared_size, uint64_t compressed_size, size_t input_size)
      : bounded_by_ratio_(declared_size > DeflateBound(compressed_size)),
        capacity_((bounded_by_ratio_ ? DeflateBound(compressed_size) : declared_size) + 1),
        input_(static_cast<size_t>(std::clamp<uint64_t>(compressed_size, 1, input_size)), '\0') {}
  DeflatedEntry(const DeflatedEntry&) = delete;
  DeflatedEntry& operator=(const DeflatedEntry&) = delete;
  ~DeflatedEntry() {
    if (started_) inflateEnd(&zs_);
  }

  Status Open(zip* archive, size_t index) {
    file_.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!file_) return Fail(ZipError(zip_get_error(archive)));
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Fail(Error::Corruption("zip: cannot start inflating"));
    started_ = true;
    return {};
  }

  // Gives the stream more compressed bytes when it has none left; false
  // once they have ended. zlib may still hold output then (the end of a
  // long match that did not fit the last room given), so the caller
  // inflates on until the stream ends or makes no progress.
  Result<bool> Refill() {
    if (zs_.avail_in > 0) return true;
    if (input_ended_) return false;
    const zip_int64_t n = zip_fread(file_.get(), input_.data(), input_.size());
    if (n < 0) return Fail(ZipError(zip_file_get_error(file_.get())));
    if (n == 0) {
      input_ended_ = true;
      return false;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
    zs_.avail_in = static_cast<uInt>(n);
    return true;
  }

  // Inflates into out[0, room); the bytes made and the rc of inflate.
  std::pair<size_t, int> Inflate(char* out, size_t room) {
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    return {static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - out), rc};
  }

  bool bounded_by_ratio() const { return bounded_by_ratio_; }
  uint64_t capacity() const { return capacity_; }

 private:
  bool bounded_by_ratio_;
  uint64_t capacity_;
  std::string input_;
  std::unique_ptr<zip_file_t, FileCloser> file_;
  z_stream zs_{};
  bool started_ = false;
  bool input_ended_ = false;
};

}  // namespace

void ZipArchive::Closer::operator()(zip* z) const { zip_discard(z); }

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::Open(std::string_view data) {
  // libzip takes an empty source for a new, empty archive; here nothing
  // shorter than an end-of-central-directory record is a zip file.
  if (data.size() < 22) return Fail(Error::Corruption("zip: not a valid zip file"));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  ZipArchive archive;
  archive.zip_.reset(z);
  const zip_int64_t count = zip_get_num_entries(z, 0);
  archive.entries_.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    Entry e;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) == 0) {
      if (st.valid & ZIP_STAT_NAME) e.name = st.name;
      if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
      if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
      if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
      if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
      if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
    }
    archive.entries_.push_back(std::move(e));
  }
  for (size_t i = 0; i < archive.entries_.size(); ++i) archive.last_by_name_[archive.entries_[i].name] = i;
  return archive;
}

int64_t ZipArchive::Find(std::string_view name) const {
  auto it = last_by_name_.find(name);
  return it == last_by_name_.end() ? -1 : static_cast<int64_t>(it->second);
}

Result<std::string> ZipArchive::Read(std::string_view name) {
  const int64_t index = Find(name);
  if (index < 0) return Fail(Error::NotFound("not found in package"));
  return ReadIndex(static_cast<size_t>(index));
}

Status ZipArchive::CheckReadable(const Entry& entry) const {
  if (entry.size > kMaxEntrySize) {
    return Fail(Error::Corruption(fmt::format("zip: entry {} expands beyond {} MiB", entry.name, kMaxEntrySize >> 20)));
  }
  if (total_read_ + entry.size > kMaxTotalRead) {
    return Fail(Error::Corruption(fmt::format("zip: archive expands beyond {} MiB", kMaxTotalRead >> 20)));
  }
  if (entry.encrypted) return Fail(Error::Corruption("zip: encrypted entry"));
  return {};
}

Result<std::string> ZipArchive::ReadIndex(size_t index) {
  if (index >= entries_.size()) return Fail(Error::NotFound("not found in package"));
  const Entry& entry = entries_[index];
  if (auto s = CheckReadable(entry); !s) return Fail(s.error());
  auto out = entry.method == ZIP_CM_DEFLATE ? Inflate(index) : ReadDecoded(index);
  if (!out) return out;
  if (out->size() > entry.size) {
    return Fail(Error::Corruption(fmt::format("zip: entry {} is larger than its declared size", entry.name)));
  }
  if (out->size() < entry.size) {
    return Fail(Error::Corruption(fmt::format("zip: entry {} is shorter than its declared size", entry.name)));
  }
  total_read_ += out->size();
  return out;
}

Result<std::string> ZipArchive::ReadDecoded(size_t index) {
  const Entry& entry = entries_[index];
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip_.get(), index, 0));
  if (!file) return Fail(ZipError(zip_get_error(zip_.get())));
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(entry.size, DeflateBound(entry.compressed_size))));
  const uint64_t limit = entry.size + 1;  // one byte more reveals an entry larger than declared
  constexpr size_t kChunk = 1 << 16;
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - out.size()));
    const size_t at = out.size();
    out.resize(at + want);
    const zip_int64_t n = zip_fread(file.get(), out.data() + at, want);
    if (n < 0) return Fail(ZipError(zip_file_get_error(file.get())));
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

// Deflated entries, the common case, are inflated here straight into one
// buffer with the CRC taken chunk by chunk while the bytes are in cache:
// markedly faster than reading through libzip's layered sources.
Result<std::string> ZipArchive::Inflate(size_t index) {
  const Entry& entry = entries_[index];
  DeflatedEntry in(entry.size, entry.compressed_size, 1 << 18);
  if (auto s = in.Open(zip_.get(), index); !s) return Fail(s.error());
  std::string out;
  uLong crc = crc32_z(0, nullptr, 0);
  int rc = Z_OK;
  Status status;
  out.resize_and_overwrite(static_cast<size_t>(in.capacity()), [&](char* buf, size_t cap) -> size_t {
    constexpr size_t kOutChunk = 1 << 18;
    size_t produced = 0;
    while (rc != Z_STREAM_END) {
      auto more = in.Refill();
      if (!more) {
        status = Fail(more.error());
        return produced;
      }
      if (produced == cap) break;  // more output than there is room for
      const auto [made, code] = in.Inflate(buf + produced, std::min(kOutChunk, cap - produced));
      rc = code;
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf + produced), made);
      produced += made;
      if (rc == Z_BUF_ERROR && !*more) break;  // the compressed data ended early
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    }
    return produced;
  });
  if (!status) return Fail(status.error());
  if (rc != Z_STREAM_END) {
    if (out.size() == in.capacity() && !in.bounded_by_ratio()) {
      return Fail(Error::Corruption(fmt::format("zip: entry {} is larger than its declared size", entry.name)));
    }
    return Fail(Error::Corruption("zip: corrupt compressed data"));
  }
  if (out.size() == entry.size && crc != entry.crc) return Fail(Error::Corruption("zip: checksum error"));
  return out;
}

Status ZipArchive::ReadChunks(std::string_view name, const ChunkSink& sink) {
  const int64_t index = Find(name);
  if (index < 0) return Fail(Error::NotFound("not found in package"));
  return ReadChunksIndex(static_cast<size_t>(index), sink);
}

Status ZipArchive::ReadChunksIndex(size_t index, const ChunkSink& sink) {
  if (index >= entries_.size()) return Fail(Error::NotFound("not found in package"));
  const Entry& entry = entries_[index];
  if (auto s = CheckReadable(entry); !s) return s;
  uint64_t produced = 0;
  Status s = entry.method == ZIP_CM_DEFLATE ? InflateChunks(index, sink, produced) : DecodeChunks(index, sink, produced);
  // Work done counts whether the read ended early, failed or not.
  total_read_ += produced;
  return s;
}

Status ZipArchive::DecodeChunks(size_t index, const ChunkSink& sink, uint64_t& produced) {
  const Entry& entry = entries_[index];
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip_.get(), index, 0));
  if (!file) return Fail(ZipError(zip_get_error(zip_.get())));
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(kChunkSize, entry.size + 1)), '\0');
  // libzip checks the CRC when a read finds the end of the data, so the
  // loop reads on until one gives nothing.
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
    if (n < 0) return Fail(ZipError(zip_file_get_error(file.get())));
    if (n == 0) break;
    produced += static_cast<uint64_t>(n);
    if (produced > entry.size) {
      return Fail(Error::Corruption(fmt::format("zip: entry {} is larger than its declared size", entry.name)));
    }
    if (!sink(std::string_view(chunk.data(), static_cast<size_t>(n)))) return {};
  }
  if (produced < entry.size) {
    return Fail(Error::Corruption(fmt::format("zip: entry {} is shorter than its declared size", entry.name)));
  }
  return {};
}

Status ZipArchive::InflateChunks(size_t index, const ChunkSink& sink, uint64_t& produced) {
  const Entry& entry = entries_[index];
  DeflatedEntry in(entry.size, entry.compressed_size, kChunkSize);
  if (auto s = in.Open(zip_.get(), index); !s) return s;
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(kChunkSize, in.capacity())), '\0');
  uLong crc = crc32_z(0, nullptr, 0);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    auto more = in.Refill();
    if (!more) return Fail(more.error());
    if (produced == in.capacity()) break;  // more output than the entry may have
    const auto [made, code] =
        in.Inflate(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), in.capacity() - produced)));
    rc = code;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), made);
    produced += made;
    if (produced > entry.size) {
      return Fail(Error::Corruption(fmt::format("zip: entry {} is larger than its declared size", entry.name)));
    }
    if (made > 0 && !sink(std::string_view(chunk.data(), made))) return {};
    if (rc == Z_BUF_ERROR && !*more) break;  // the compressed data ended early
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  if (rc != Z_STREAM_END) return Fail(Error::Corruption("zip: corrupt compressed data"));
  if (produced < entry.size) {
    return Fail(Error::Corruption(fmt::format("zip: entry {} is shorter than its declared size", entry.name)));
  }
  if (crc != entry.crc) return Fail(Error::Corruption("zip: checksum error"));
  return {};
}

}  // namespace nuvra::office
