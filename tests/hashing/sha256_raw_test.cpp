#include "hashing/sha256_raw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hashing/digest.h"

namespace nuvra::hashing {
namespace {

std::string Hex(const SHA256Raw& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(SHA256RawTest, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(SHA256Of(c.input)), c.hex) << c.input.size() << " bytes";
}

// Messages of mixed lengths one after another through the thread's reused
// context: each digest is its message's alone.
TEST(SHA256RawTest, SuccessiveMessagesMatchTheStreamingDigest) {
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const size_t len = (rng() % 4 == 0) ? rng() % 300 : rng() % 64;
    const std::string bytes = RandomBytes(rng, len);
    ASSERT_EQ(Hex(SHA256Of(bytes)), SHA256(bytes)) << "message " << i << ", " << len << " bytes";
  }
}

}  // namespace
}  // namespace nuvra::hashing
