// nuvra-pdfx: one instance of the PDF engine, a child of the process that
// uses it. Reads requests on standard input and answers on standard output
// (see wire.h) until its input ends. A file that crashes or hangs the parser
// takes only this process with it.
//
// With NUVRA_PDFX_TEST_HOOKS=1 in its environment, a file beginning with
// "%NUVRA-CRASH" aborts the process and one beginning with "%NUVRA-HANG"
// never gets an answer: the tests' stand-ins for a parser fault.
#include <poppler-global.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pdfx/document.h"
#include "pdfx/wire.h"

namespace {

using namespace nuvra;

// Address space of one instance: far above any document the worker reads
// (1 GiB at most) with the parser's copies, far below what could starve the
// machine.
constexpr rlim_t kAddressSpace = rlim_t{6} << 30;

// A sanitizer reserves terabytes of shadow memory before main runs; under an
// address-space limit its next mapping fails and the helper dies at once. A
// sanitizer build (tests only) runs without the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

bool ReadExact(char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::read(0, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool WriteExact(std::string_view s) {
  while (!s.empty()) {
    ssize_t k = ::write(1, s.data(), s.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

bool Answer(bool ok, std::string_view payload) {
  std::string head;
  head += static_cast<char>(ok ? 0 : 1);
  pdfx::PutU64(head, payload.size());
  return WriteExact(head) && WriteExact(payload);
}

void TestHooks(std::string_view data) {
  const char* hooks = std::getenv("NUVRA_PDFX_TEST_HOOKS");
  if (hooks == nullptr || std::string_view(hooks) != "1") return;
  if (data.starts_with("%NUVRA-CRASH")) std::abort();
  if (data.starts_with("%NUVRA-HANG")) {
    for (;;) ::pause();
  }
}

}  // namespace

int main() {
  if constexpr (kLimitAddressSpace) {
    rlimit limit{kAddressSpace, kAddressSpace};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  for (;;) {
    char head[17];
    if (!ReadExact(head, sizeof head)) return 0;
    char op = head[0];
    uint64_t param = pdfx::GetU64(head + 1);
    uint64_t size = pdfx::GetU64(head + 9);
    std::string data;
    data.resize(size);
    if (!ReadExact(data.data(), data.size())) return 0;
    TestHooks(data);
    bool ok = true;
    if (op == pdfx::kOpExtract) {
      auto info = pdfx::ReadDocument(data, static_cast<int64_t>(param));
      ok = info && Answer(true, pdfx::EncodeRawInfo(*info));
      if (!info) ok = Answer(false, info.error().message());
    } else if (op == pdfx::kOpRender) {
      auto png = pdfx::RenderDocumentFirstPage(data, static_cast<int>(param));
      ok = png ? Answer(true, *png) : Answer(false, png.error().message());
    } else {
      ok = Answer(false, "unknown request");
    }
    if (!ok) return 1;
  }
}
