// What HEIC and AVIF decodes hold against what they reserve first. The
// decoders allocate with malloc (libde265, dav1d, libavif) and operator new
// (libheif), so this program counts every malloc and free: it runs apart
// from the other imaging tests, and not under the sanitizer, whose
// allocator it would replace.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/heif_samples.h"

#if defined(__SANITIZE_ADDRESS__)
#define NUVRA_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVRA_COUNT_MALLOC 0
#else
#define NUVRA_COUNT_MALLOC 1
#endif
#else
#define NUVRA_COUNT_MALLOC 1
#endif

namespace {

std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};

[[maybe_unused]] void* Counted(void* p) {
  if (p == nullptr) return p;
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = held.fetch_add(size) + size;
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

[[maybe_unused]] void Uncounted(void* p) {
  if (p != nullptr) held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

#if NUVRA_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) { return Counted(__libc_malloc(n)); }
void free(void* p) {
  Uncounted(p);
  __libc_free(p);
}
void* calloc(size_t n, size_t size) { return Counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) {
  const auto before = static_cast<int64_t>(p != nullptr ? malloc_usable_size(p) : 0);
  void* q = __libc_realloc(p, n);
  if (q != nullptr || n == 0) held.fetch_sub(before);
  return Counted(q);
}
void* memalign(size_t align, size_t n) { return Counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return Counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = Counted(p);
  return 0;
}
}
#endif

namespace nuvra::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// The bytes the decode asks to have reserved (the picture it keeps and what
// it holds only while it runs, whatever their size), and the most the heap
// held above what it held before while it ran.
struct Measured {
  int64_t reserved = -1;
  int64_t held = -1;
};

Measured MeasureDecode(const Bytes& bytes) {
  int64_t asked = -1;
  const codecs::Admit admit = [&](int64_t kept, int64_t passing) -> Status {
    asked = kept + passing;
    return {};
  };
  const int64_t before = held.load();
  peak.store(before);
  bool ok = false;
  {
    auto img = SniffBrand(bytes) == "avif" ? codecs::AvifDecode(bytes, kMaxDecodePixels, admit)
                                           : codecs::HeifDecode(bytes, kMaxDecodePixels, admit);
    ok = img.has_value();
  }
  Measured m;
  m.held = peak.load() - before;
  if (ok) m.reserved = asked;
  return m;
}

// The reservation is what the decode holds at its peak (the decoders' own
// planes, a grid's tiles, libheif's RGB and our copy), give or take a few
// per cent: for shared-tile grids of HEIC and AVIF, and for ordinary
// pictures of 8 bits (opaque, converted through RGB, and with alpha) and of
// 10 bits.
TEST(HeifMemory, ReservesWhatTheDecodeHolds) {
  if (!NUVRA_COUNT_MALLOC) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  if (!testing::HaveHeifEncoders()) GTEST_SKIP() << "no HEVC or AV1 encoder";
  const int side = 2048;
  const struct {
    const char* name;
    std::function<Bytes()> make;
  } cases[] = {
      {"heic grid of one shared tile", [] { return Of(testing::HeicGridOfOneTile(8, 512)); }},
      {"avif grid of tiles of the same bytes", [] { return Of(testing::AvifGridOfOneTile(8, 512)); }},
      {"heic", [] { return testing::HeicSample(side, side, 8, "420", false); }},
      {"heic alpha", [] { return testing::HeicSample(side, side, 8, "420", true); }},
      {"heic 10 bits", [] { return testing::HeicSample(side, side, 10, "420", false); }},
      {"heic 4:4:4", [] { return testing::HeicSample(side, side, 8, "444", false); }},
      {"avif", [] { return testing::AvifSample(side, side, 8, AVIF_PIXEL_FORMAT_YUV420, false); }},
      {"avif 10 bits alpha", [] { return testing::AvifSample(side, side, 10, AVIF_PIXEL_FORMAT_YUV444, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = MeasureDecode(c.make());
    ASSERT_GT(m.reserved, 0);
    std::printf("%s: reserved %.1f MiB, held %.1f MiB\n", c.name, m.reserved / 1048576.0, m.held / 1048576.0);
    EXPECT_LE(m.held, m.reserved + m.reserved / 50);
    EXPECT_GE(m.held, m.reserved - m.reserved / 10);
  }
}

}  // namespace
}  // namespace nuvra::imaging
