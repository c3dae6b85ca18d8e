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

constexpr SHA256Path kPaths[] = {SHA256Path::kAuto, SHA256Path::kSHAExtensions, SHA256Path::kOpenSSL};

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
  for (const auto& c : cases) {
    for (auto path : kPaths) {
      EXPECT_EQ(Hex(SHA256Of(c.input, path)), c.hex) << c.input.size() << " bytes, path " << static_cast<int>(path);
    }
  }
}

// Every length around the block and padding boundaries, random bytes,
// against OpenSSL's streaming digest.
TEST(SHA256RawTest, MatchesOpenSSLForEveryLengthUpTo300) {
  std::mt19937 rng(19);
  for (size_t len = 0; len <= 300; ++len) {
    for (int round = 0; round < 8; ++round) {
      const std::string bytes = RandomBytes(rng, len);
      const std::string want = SHA256(bytes);
      for (auto path : kPaths) {
        ASSERT_EQ(Hex(SHA256Of(bytes, path)), want) << len << " bytes, path " << static_cast<int>(path);
      }
    }
  }
}

// Batches mix one-block messages (hashed several at a time) with longer
// ones, in random order and counts that leave partial groups.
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
    for (auto path : kPaths) {
      std::vector<SHA256Raw> out(count + 1);
      out.back().fill(0xAB);
      SHA256Each(messages, out, path);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(Hex(out[i]), SHA256(storage[i])) << "message " << i << " of " << count;
      }
      EXPECT_EQ(out.back()[0], 0xAB) << "an output past the messages was written";
    }
  }
}

}  // namespace
}  // namespace nuvra::hashing
