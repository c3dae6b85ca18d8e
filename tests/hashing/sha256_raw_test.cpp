#include "hashing/sha256_raw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Batches of messages of mixed lengths, each digest in its own place, and
// nothing written past them.
TEST(SHA256RawTest, EachMatchesOneAtATime) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t count = rng() % 40;
    std::vector<std::string> storage;
    for (size_t i = 0; i < count; ++i) {
      const size_t len = (rng() % 4 == 0) ? rng() % 300 : rng() % 64;
      storage.push_back(RandomBytes(rng, len));
    }
    const std::vector<std::string_view> messages(storage.begin(), storage.end());
    std::vector<SHA256Raw> out(count + 1);
    out.back().fill(0xAB);
    SHA256Each(messages, out);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(Hex(out[i]), SHA256(storage[i])) << "message " << i << " of " << count;
    }
    EXPECT_EQ(out.back()[0], 0xAB) << "an output past the messages was written";
  }
}

}  // namespace
}  // namespace nuvra::hashing
