#include "cad/stl.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

#include "cad/text_fields.h"
#include "jsutil/text.h"

namespace nuvra::cad {
namespace {

constexpr size_t kHeaderSize = 80;
constexpr size_t kRecordSize = 50;

// Vertex numbers are 32-bit: a mesh holds at most this many vertices.
constexpr uint64_t kMaxVertices = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

uint32_t ReadU32LE(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

double ReadF32LE(const char* p) { return static_cast<double>(std::bit_cast<float>(ReadU32LE(p))); }

// A binary STL's mesh is three times the file's size, written once in
// order: with 4 KiB pages most of its parse time is page faults, so the
// buffers ask for huge pages. Only advice: the kernel may decline.
template <typename T>
void AdviseHugePages(const std::vector<T>& buffer) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = buffer.capacity() * sizeof(T);
  if (bytes < 2 * kHuge) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + page - 1) / page * page, end = (start + bytes) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// A random-access view of f(0), f(1), ... f(n - 1): lets a vector be filled
// by assign() in one pass, without zeroing it first or a call per element.
template <typename F>
class Generated {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::invoke_result_t<const F&, size_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  Generated(const F* f, size_t i) : f_(f), i_(i) {}
  value_type operator*() const { return (*f_)(i_); }
  Generated& operator++() { return ++i_, *this; }
  Generated operator++(int) { return {f_, i_++}; }
  Generated& operator--() { return --i_, *this; }
  Generated& operator+=(difference_type d) { return i_ = static_cast<size_t>(static_cast<difference_type>(i_) + d), *this; }
  difference_type operator-(const Generated& o) const {
    return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
  }
  bool operator==(const Generated& o) const { return i_ == o.i_; }

 private:
  const F* f_;
  size_t i_;
};

template <typename T, typename F>
void FillGenerated(std::vector<T>& out, size_t n, const F& f) {
  out.reserve(n);
  AdviseHugePages(out);
  out.assign(Generated<F>(&f, 0), Generated<F>(&f, n));
}

Mesh ParseBinarySTL(std::string_view bytes, uint32_t count) {
  // Sized once from the count (which the file length vouches for), then each
  // list filled in one pass without zeroing first.
  const char* records = bytes.data() + kHeaderSize + 4;
  const size_t n = 9 * static_cast<size_t>(count);
  Mesh mesh;
  // Value i is coordinate i % 3 of vertex (i % 9) / 3 of record i / 9.
  FillGenerated(mesh.positions, n, [records](size_t i) {
    const size_t k = i / 9;
    return ReadF32LE(records + k * kRecordSize + 12 + 4 * (i - 9 * k));
  });
  // Each vertex repeats its record's facet normal.
  std::vector<double> normals;
  FillGenerated(normals, n, [records](size_t i) {
    const size_t k = i / 9;
    return ReadF32LE(records + k * kRecordSize + 4 * ((i - 9 * k) % 3));
  });
  mesh.normals = std::move(normals);
  // Triangle k is (3k, 3k + 1, 3k + 2).
  FillGenerated(mesh.indices, 3 * static_cast<size_t>(count), [](size_t i) { return static_cast<uint32_t>(i); });
  return mesh;
}

bool StartsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

Result<Mesh> ParseASCIISTL(std::string_view text) {
  Mesh mesh;
  std::vector<double> normals;
  double normal[3] = {0, 0, 0};
  detail::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (StartsWith(line, "facet normal")) {
      detail::Fields fields(line);
      fields.Next();
      fields.Next();
      double n[3];
      if (detail::ExactlyThreeNumbers(fields, n)) std::memcpy(normal, n, sizeof n);  // else keep the last
      return;
    }
    if (!StartsWith(line, "vertex")) return;
    detail::Fields fields(line);
    fields.Next();
    double p[3];
    if (!detail::ExactlyThreeNumbers(fields, p)) return;
    if (mesh.positions.size() / 3 >= kMaxVertices) return;
    mesh.positions.insert(mesh.positions.end(), p, p + 3);
    normals.insert(normals.end(), normal, normal + 3);
  });
  if (mesh.positions.empty()) return Fail(Error::Corruption("No geometry found in ASCII STL file"));
  const size_t triangles = mesh.positions.size() / 9;  // 1 or 2 leftover vertices stay unused
  mesh.indices.resize(3 * triangles);
  for (size_t i = 0; i < mesh.indices.size(); ++i) mesh.indices[i] = static_cast<uint32_t>(i);
  mesh.normals = std::move(normals);
  return mesh;
}

}  // namespace

Result<Mesh> ParseSTL(std::string_view bytes) {
  if (bytes.size() > kHeaderSize + 3) {
    const uint64_t count = ReadU32LE(bytes.data() + kHeaderSize);
    // 64-bit: no overflow for any 32-bit count.
    if (bytes.size() == kHeaderSize + 4 + kRecordSize * count) {
      if (3 * count > kMaxVertices) return Fail(Error::Corruption("STL file has too many triangles"));
      return ParseBinarySTL(bytes, static_cast<uint32_t>(count));
    }
  }
  if (jsutil::IsValidUTF8(bytes)) return ParseASCIISTL(bytes);  // decoding would return it unchanged
  return ParseASCIISTL(jsutil::DecodeUTF8(bytes));
}

}  // namespace nuvra::cad
