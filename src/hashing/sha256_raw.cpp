/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, keeping one digest context per thread.
 * SHA256Of fills a 32-byte array through a thread_local OpenSSLDigest. That object restarts its
 * context for every message. Any OpenSSL failure aborts the process rather than returning an
 * error.
 */
#include "hashing/sha256_raw.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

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
    // Fetched once for the whole process and never freed. A null result makes every construction
    // abort.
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
    // A null type restarts the context with the algorithm bound in the constructor, discarding the
    // previous message's state.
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

}  // namespace

SHA256Raw SHA256Of(std::string_view bytes) {
  SHA256Raw out;
  DigestWithOpenSSL(bytes, out);
  return out;
}

}  // namespace nuvra::hashing
