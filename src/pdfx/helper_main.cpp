// nuvra-pdfx: one instance of the PDF engine, a child of the process that
// uses it. Reads requests on standard input and answers on standard output
// (see wire.h) until its input ends. A file that crashes or hangs the parser
// takes only this process with it.
//
// Each request says how much private memory (heap and anonymous mappings)
// serving it may take; that becomes this process's data limit. When an
// allocation is refused while a request is served, the parser may swallow
// the failure and go on (a picture it cannot decode is left out), so the
// refusal itself ends the request: the answer says the memory ran out and
// the process serves nothing more.
//
// With NUVRA_PDFX_TEST_HOOKS=1 in its environment, a file beginning with
// "%NUVRA-CRASH" aborts the process, one beginning with "%NUVRA-HANG" never
// gets an answer, and one beginning with "%NUVRA-KEEP" leaves 32 MiB held
// after its answer: the tests' stand-ins for a parser fault and a leak. A
// comment in a file's first 64 bytes stands in for a page (index n) that
// needs more memory than any limit, "%NUVRA-HEAVY-PAGE-<n>": every run of
// it runs out of memory there; or "%NUVRA-UNLOADABLE-PAGE-<n>", one that
// needs more than a run of several pages may take and that the parser then
// cannot load: a run of several pages runs out of memory at it, a run of
// that page alone answers without it.
#include <malloc.h>
#include <poppler-global.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "pdfx/document.h"
#include "pdfx/wire.h"

namespace {

using namespace nuvra;

// Set while a request is served: a refused allocation then ends it.
bool serving = false;

// Answers that the request ran out of memory and ends the process.
[[noreturn]] void OutOfMemory() {
  // Nothing here may allocate.
  static constexpr char kAnswer[9] = {pdfx::kStatusOutOfMemory};
  const char* p = kAnswer;
  std::size_t n = sizeof kAnswer;
  while (n > 0) {
    ssize_t k = ::write(1, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) ::_exit(3);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  // The engine ends this process; until then what it still sends of the
  // request is read and dropped, so that it is not left waiting to write.
  char sink[4096];
  for (;;) {
    ssize_t k = ::read(0, sink, sizeof sink);
    if (k > 0 || (k < 0 && errno == EINTR)) continue;
    ::_exit(3);
  }
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's allocator, reached through its own names; these
// definitions take the place of the standard ones for every library in the
// process and only watch for a refusal.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (p == nullptr && serving) OutOfMemory();
  return p;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && serving && count != 0 && size != 0) OutOfMemory();
  return p;
}

void* realloc(void* old, std::size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  // realloc(p, 0) frees p and answers nothing.
  if (p == nullptr && serving && size != 0) OutOfMemory();
  return p;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && serving) OutOfMemory();
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"
#endif

namespace {

// The request's limit on this process's private memory: a soft data limit,
// which the next request may raise again up to the hard limit.
void LimitMemory(uint64_t bytes) {
  if constexpr (!pdfx::kHelperMemoryLimited) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_DATA, &now) != 0) return;
  rlim_t soft = now.rlim_max;
  if (bytes > 0 && (now.rlim_max == RLIM_INFINITY || bytes < now.rlim_max)) soft = static_cast<rlim_t>(bytes);
  rlimit set{soft, now.rlim_max};
  ::setrlimit(RLIMIT_DATA, &set);
}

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

bool Answer(char status, std::string_view payload) {
  std::string head;
  head += status;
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
  if (data.starts_with("%NUVRA-KEEP")) {
    static std::string kept;
    kept.assign(std::size_t{32} << 20, 'k');
  }
}

// The page a hook of the kind names ("HEAVY", "UNLOADABLE"); -1 without one.
int64_t HookedPage(std::string_view data, std::string_view kind) {
  const char* hooks = std::getenv("NUVRA_PDFX_TEST_HOOKS");
  if (hooks == nullptr || std::string_view(hooks) != "1") return -1;
  const std::string hook = "%NUVRA-" + std::string(kind) + "-PAGE-";
  const std::size_t at = data.substr(0, 64).find(hook);
  if (at == std::string_view::npos) return -1;
  int64_t page = 0;
  for (std::size_t i = at + hook.size(); i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
    page = std::min<int64_t>(page * 10 + (data[i] - '0'), INT32_MAX);
  }
  return page;
}

struct Reply {
  char status = pdfx::kStatusOk;
  std::string payload;
};

// Reads the request's bytes and serves it, sending an extract's information
// and pages as they are read; the final answer is left in reply. False when
// the input ended or an answer could not be written.
bool Serve(char op, uint64_t param, uint64_t first_page, uint64_t page_count, uint64_t size, Reply& reply) {
  std::string data;
  data.resize(size);
  if (!ReadExact(data.data(), data.size())) return false;
  TestHooks(data);
  if (op == pdfx::kOpExtract) {
    const int64_t heavy = HookedPage(data, "HEAVY"), unloadable = HookedPage(data, "UNLOADABLE");
    bool sent = true;
    auto read = pdfx::ReadDocument(
        data, static_cast<int64_t>(std::min<uint64_t>(first_page, INT64_MAX)),
        static_cast<int64_t>(std::min<uint64_t>(page_count, INT64_MAX)),
        static_cast<int64_t>(std::min<uint64_t>(param, INT64_MAX)),
        [&](const pdfx::RawInfo& info) { sent = sent && Answer(pdfx::kStatusInfo, pdfx::EncodeRawInfo(info)); },
        [&](int64_t index, std::string text) {
          if (index == heavy) OutOfMemory();
          if (index == unloadable) {
            if (page_count != 1) OutOfMemory();
            return;
          }
          std::string frame;
          frame.reserve(8 + text.size());
          pdfx::PutU64(frame, static_cast<uint64_t>(index));
          frame += text;
          sent = sent && Answer(pdfx::kStatusPage, frame);
        });
    if (!sent) return false;
    reply = read ? Reply{pdfx::kStatusOk, {}} : Reply{pdfx::kStatusError, read.error().message()};
  } else if (op == pdfx::kOpRender) {
    auto png = pdfx::RenderDocumentFirstPage(data, static_cast<int>(std::min<uint64_t>(param, INT32_MAX)));
    reply = png ? Reply{pdfx::kStatusOk, std::move(*png)} : Reply{pdfx::kStatusError, png.error().message()};
  } else {
    reply = Reply{pdfx::kStatusError, "unknown request"};
  }
  return true;
}

}  // namespace

int main() {
  if constexpr (pdfx::kHelperMemoryLimited) {
    // Large blocks (a page's bitmap, a picture's rows) are mapped on their
    // own and unmapped when freed, instead of growing the heap for good once
    // the allocator's adaptive threshold has risen past them.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  for (;;) {
    char head[pdfx::kRequestHeadSize];
    if (!ReadExact(head, sizeof head)) return 0;
    char op = head[0];
    uint64_t param = pdfx::GetU64(head + 1);
    uint64_t first_page = pdfx::GetU64(head + 9);
    uint64_t page_count = pdfx::GetU64(head + 17);
    uint64_t limit = pdfx::GetU64(head + 25);
    uint64_t size = pdfx::GetU64(head + 33);
    LimitMemory(limit);
    Reply reply;
    serving = true;
    bool more = Serve(op, param, first_page, page_count, size, reply);
    serving = false;
    if (!more) return 0;
    // What the document's work freed at the heap's top goes back to the
    // system, so that the process at rest holds what it held before.
    if constexpr (pdfx::kHelperMemoryLimited) ::malloc_trim(0);
    if (!Answer(reply.status, reply.payload)) return 1;
  }
}
