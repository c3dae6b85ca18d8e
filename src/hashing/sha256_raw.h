// SHA-256 of short byte strings as 32 raw bytes, without allocation, for
// callers that hash millions of small pieces (the text fingerprint hashes
// every five-word run of a text). On processors with the x86 SHA
// extensions the digest is computed with them directly; elsewhere OpenSSL
// computes it. Both give the same bytes for any input of any length.
//
// Every function is safe from any thread (the OpenSSL path keeps one
// context per thread).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace nuvra::hashing {

using SHA256Raw = std::array<unsigned char, 32>;

// Which code computes the digest. kAuto takes the SHA extensions when the
// processor has them; the others are for tests that compare both paths.
enum class SHA256Path { kAuto, kSHAExtensions, kOpenSSL };

// True when this processor has the SHA extensions (with SSSE3 and SSE4.1).
bool HasSHAExtensions();

// The digest of bytes. kSHAExtensions on a processor without them falls
// back to OpenSSL.
SHA256Raw SHA256Of(std::string_view bytes, SHA256Path path = SHA256Path::kAuto);

// The digests of several messages, out[i] for messages[i]; out must be at
// least as long as messages. Faster than one call per message, as short
// messages are hashed several at a time.
void SHA256Each(std::span<const std::string_view> messages, std::span<SHA256Raw> out,
                SHA256Path path = SHA256Path::kAuto);

}  // namespace nuvra::hashing
