#include "hashing/sha256_raw.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define NUVRA_SHA256_X86 1
#endif

namespace nuvra::hashing {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// One EVP context per thread, bound to SHA-256 once: setting up a context
// per message costs more than hashing a short one.
class OpenSSLDigest {
 public:
  OpenSSLDigest() : ctx_(EVP_MD_CTX_new()) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (ctx_ == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
      Fatal("SHA-256 unavailable in OpenSSL");
    }
  }
  ~OpenSSLDigest() { EVP_MD_CTX_free(ctx_); }
  OpenSSLDigest(const OpenSSLDigest&) = delete;
  OpenSSLDigest& operator=(const OpenSSLDigest&) = delete;

  void Digest(std::string_view bytes, SHA256Raw& out) {
    unsigned len = 0;
    if (EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1 || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
      Fatal("SHA-256 digest failed");
    }
  }

 private:
  EVP_MD_CTX* ctx_;
};

void DigestWithOpenSSL(std::string_view bytes, SHA256Raw& out) {
  thread_local OpenSSLDigest digest;
  digest.Digest(bytes, out);
}

#ifdef NUVRA_SHA256_X86

// Round constants and initial hash value of SHA-256 (FIPS 180-4, 4.2.2 and
// 5.3.3).
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
alignas(16) constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

bool DetectSHAExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// The eight state words as the SHA instructions hold them: {A,B,E,F} and
// {C,D,G,H}, A in the highest lane.
struct State {
  __m128i abef;
  __m128i cdgh;
};

#define NUVRA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

NUVRA_SHA_TARGET inline State InitialState() {
  const __m128i abcd = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitialHash)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitialHash + 4)), 0x1B);
  // abcd is now {b,a,d,c} and efgh {h,g,f,e}, lowest lane first.
  return {_mm_alignr_epi8(abcd, efgh, 8), _mm_blend_epi16(efgh, abcd, 0xF0)};
}

// Writes the state as the 32 digest bytes: the words a..h, big-endian.
NUVRA_SHA_TARGET inline void StoreDigest(const State& s, unsigned char* out) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);  // {a,b,e,f}
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);  // {g,h,c,d}
  const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, swap));
}

// One 64-byte block as the sixteen big-endian message words, four per
// register.
struct Block {
  __m128i w[4];
};

NUVRA_SHA_TARGET inline __m128i WordsOf(__m128i bytes) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(bytes, swap);
}

NUVRA_SHA_TARGET inline Block LoadBlock(const unsigned char* p) {
  Block b;
  for (int g = 0; g < 4; ++g) b.w[g] = WordsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)));
  return b;
}

// Four rounds (schedule group G) of one digest. G is a template argument so
// that the ring slots of the schedule are fixed registers.
template <int G>
NUVRA_SHA_TARGET inline void RoundGroup(State& state, __m128i (&w)[4]) {
  if constexpr (G >= 4) {
    // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time;
    // ring slot G % 4 holds the words of group G - 4 until replaced.
    __m128i t = _mm_sha256msg1_epu32(w[G % 4], w[(G + 1) % 4]);
    t = _mm_add_epi32(t, _mm_alignr_epi8(w[(G + 3) % 4], w[(G + 2) % 4], 4));
    w[G % 4] = _mm_sha256msg2_epu32(t, w[(G + 3) % 4]);
  }
  const __m128i m = _mm_add_epi32(w[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * G)));
  // Two rounds each; after them the old {A,B,E,F} is the new {C,D,G,H}.
  state.cdgh = _mm_sha256rnds2_epu32(state.cdgh, state.abef, m);
  state.abef = _mm_sha256rnds2_epu32(state.abef, state.cdgh, _mm_shuffle_epi32(m, 0x0E));
}

// All sixteen groups, each group for every digest before the next group, so
// that the digests' independent chains interleave.
template <int... N, int... G>
NUVRA_SHA_TARGET inline void AllRounds(State* states, Block* w, std::integer_sequence<int, N...>,
                                       std::integer_sequence<int, G...>) {
  auto group = [&]<int g>(std::integral_constant<int, g>) NUVRA_SHA_TARGET { (RoundGroup<g>(states[N], w[N].w), ...); };
  (group(std::integral_constant<int, G>()), ...);
}

// Runs the compression function over one block for each of N independent
// digests. Interleaving them lets the processor overlap the long dependency
// chains of the round instructions.
template <int N>
NUVRA_SHA_TARGET inline void Compress(State* states, const Block* blocks) {
  State start[N];
  Block w[N];
  for (int n = 0; n < N; ++n) {
    start[n] = states[n];
    w[n] = blocks[n];
  }
  AllRounds(states, w, std::make_integer_sequence<int, N>(), std::make_integer_sequence<int, 16>());
  for (int n = 0; n < N; ++n) {
    states[n].abef = _mm_add_epi32(states[n].abef, start[n].abef);
    states[n].cdgh = _mm_add_epi32(states[n].cdgh, start[n].cdgh);
  }
}

// Byte i of kShiftMask + s selects byte s + i, or zero past 15.
alignas(16) constexpr unsigned char kShiftMask[32] = {0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
                                                      11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
// The padding marker at byte 64; a window at 64 - r holds it at byte r.
constexpr std::array<unsigned char, 128> kMarker = [] {
  std::array<unsigned char, 128> m{};
  m[64] = 0x80;
  return m;
}();

// Bytes 16k..16k+15 of a message's padded tail: the tail's r bytes (those
// after its last whole block) that fall there, the 0x80 marker at byte r,
// zeros. Reads only the message: the 16 bytes ending at its end when the
// tail does not fill the chunk, which needs a message of 16 bytes or more.
NUVRA_SHA_TARGET inline __m128i TailChunk(const unsigned char* end, ptrdiff_t r, int k) {
  const ptrdiff_t want = 16 * k;
  const ptrdiff_t from = std::min<ptrdiff_t>(want, r - 16);
  const ptrdiff_t shift = std::min<ptrdiff_t>(want - from, 16);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - r + from));
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftMask + shift));
  const __m128i chunk = _mm_shuffle_epi8(bytes, mask);
  return _mm_or_si128(chunk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMarker.data() + 64 - r + want)));
}

// The last one or two blocks of a message: its final bytes (fewer than 64),
// the 0x80 marker, zeros, and the message length in bits, big-endian.
// Returns the number of blocks written to buf.
int PadTail(std::string_view tail, uint64_t total_bytes, unsigned char (&buf)[128]) {
  const size_t r = tail.size();
  const int blocks = r < 56 ? 1 : 2;
  const size_t len = 64 * static_cast<size_t>(blocks);
  std::memset(buf, 0, len);
  if (r > 0) std::memcpy(buf, tail.data(), r);
  buf[r] = 0x80;
  const uint64_t bits = total_bytes * 8;
  for (int k = 0; k < 8; ++k) buf[len - 1 - k] = static_cast<unsigned char>(bits >> (8 * k));
  return blocks;
}

// A message cut into its whole blocks, read in place, and its padded tail
// of one or two blocks, built in registers: written to memory byte by byte,
// the tail would be read back before those small stores could be forwarded.
struct Padded {
  const unsigned char* data;
  size_t full_blocks;
  int tail_blocks;
  Block tail[2];

  NUVRA_SHA_TARGET explicit Padded(std::string_view bytes)
      : data(reinterpret_cast<const unsigned char*>(bytes.data())), full_blocks(bytes.size() / 64) {
    const ptrdiff_t r = static_cast<ptrdiff_t>(bytes.size() - 64 * full_blocks);
    tail_blocks = r < 56 ? 1 : 2;
    if (bytes.size() < 16) {
      unsigned char buf[128];
      PadTail(bytes, bytes.size(), buf);
      tail[0] = LoadBlock(buf);
      return;
    }
    const unsigned char* end = data + bytes.size();
    for (int k = 0; k < 4; ++k) tail[0].w[k] = WordsOf(TailChunk(end, r, k));
    const uint64_t bits = uint64_t{bytes.size()} * 8;
    // The bit count as the last two message words: high word, then low.
    const __m128i length = _mm_set_epi32(static_cast<int>(bits & 0xFFFFFFFF), static_cast<int>(bits >> 32), 0, 0);
    if (tail_blocks == 1) {
      tail[0].w[3] = _mm_or_si128(tail[0].w[3], length);
    } else {
      tail[1].w[0] = tail[1].w[1] = tail[1].w[2] = _mm_setzero_si128();
      tail[1].w[3] = length;
    }
  }
  size_t blocks() const { return full_blocks + static_cast<size_t>(tail_blocks); }
  NUVRA_SHA_TARGET Block At(size_t i) const {
    return i < full_blocks ? LoadBlock(data + 64 * i) : tail[i - full_blocks];
  }
};

NUVRA_SHA_TARGET void DigestWithSHAExtensions(std::string_view bytes, SHA256Raw& out) {
  const Padded padded(bytes);
  State s = InitialState();
  for (size_t i = 0; i < padded.blocks(); ++i) {
    const Block block = padded.At(i);
    Compress<1>(&s, &block);
  }
  StoreDigest(s, out.data());
}

size_t PaddedBlocks(size_t bytes) { return (bytes + 8) / 64 + 1; }

// Messages that pad to the same number of blocks (up to kMaxGroupedBlocks)
// are hashed kLanes at a time; longer ones alone.
constexpr int kLanes = 4;
constexpr size_t kMaxGroupedBlocks = 4;

// A group of fewer than kLanes messages repeats its first one in the spare
// lanes; only real lanes are stored.
NUVRA_SHA_TARGET void HashGroup(const std::string_view* messages, SHA256Raw* const* out, int count) {
  const Padded padded[kLanes] = {Padded(messages[0]), Padded(messages[count > 1 ? 1 : 0]),
                                 Padded(messages[count > 2 ? 2 : 0]), Padded(messages[count > 3 ? 3 : 0])};
  static_assert(kLanes == 4);
  State s[kLanes];
  for (int n = 0; n < kLanes; ++n) s[n] = InitialState();
  const size_t blocks = padded[0].blocks();
  for (size_t b = 0; b < blocks; ++b) {
    Block block[kLanes];
    for (int n = 0; n < kLanes; ++n) block[n] = padded[n].At(b);
    Compress<kLanes>(s, block);
  }
  for (int n = 0; n < count; ++n) StoreDigest(s[n], out[n]->data());
}

void EachWithSHAExtensions(std::span<const std::string_view> messages, std::span<SHA256Raw> out) {
  struct Pending {
    std::string_view messages[kLanes];
    SHA256Raw* out[kLanes];
    int count = 0;
  };
  Pending pending[kMaxGroupedBlocks];
  for (size_t i = 0; i < messages.size(); ++i) {
    const size_t blocks = PaddedBlocks(messages[i].size());
    if (blocks > kMaxGroupedBlocks) {
      DigestWithSHAExtensions(messages[i], out[i]);
      continue;
    }
    Pending& p = pending[blocks - 1];
    p.messages[p.count] = messages[i];
    p.out[p.count] = &out[i];
    if (++p.count == kLanes) {
      HashGroup(p.messages, p.out, kLanes);
      p.count = 0;
    }
  }
  for (auto& p : pending) {
    if (p.count > 0) HashGroup(p.messages, p.out, p.count);
  }
}

bool UseSHAExtensions(SHA256Path path) { return path != SHA256Path::kOpenSSL && HasSHAExtensions(); }

#endif  // NUVRA_SHA256_X86

}  // namespace

bool HasSHAExtensions() {
#ifdef NUVRA_SHA256_X86
  static const bool has = DetectSHAExtensions();
  return has;
#else
  return false;
#endif
}

SHA256Raw SHA256Of(std::string_view bytes, SHA256Path path) {
  SHA256Raw out;
#ifdef NUVRA_SHA256_X86
  if (UseSHAExtensions(path)) {
    DigestWithSHAExtensions(bytes, out);
    return out;
  }
#else
  (void)path;
#endif
  DigestWithOpenSSL(bytes, out);
  return out;
}

void SHA256Each(std::span<const std::string_view> messages, std::span<SHA256Raw> out, SHA256Path path) {
  if (out.size() < messages.size()) Fatal("SHA256Each: fewer outputs than messages");
#ifdef NUVRA_SHA256_X86
  if (UseSHAExtensions(path)) {
    EachWithSHAExtensions(messages, out);
    return;
  }
#else
  (void)path;
#endif
  for (size_t i = 0; i < messages.size(); ++i) DigestWithOpenSSL(messages[i], out[i]);
}

}  // namespace nuvra::hashing
