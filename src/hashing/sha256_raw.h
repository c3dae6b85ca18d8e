// SHA-256 of short byte strings as 32 raw bytes, without allocation, for
// callers that hash millions of small pieces (the text fingerprint hashes
// every five-word run of a text). OpenSSL computes the digests through one
// context per thread, bound to the algorithm once: a context set up per
// message would cost more than hashing it.
//
// Every function is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace nuvra::hashing {

using SHA256Raw = std::array<unsigned char, 32>;

// The digest of bytes.
SHA256Raw SHA256Of(std::string_view bytes);


}  // namespace nuvra::hashing
