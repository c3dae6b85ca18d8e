// Engine: a pool of PDF engine instances, each a helper child process.
//
// Borrow takes an idle instance, or starts one while fewer than
// max_instances exist, or waits (at most borrow_timeout) for one to be given
// back. A call that fails in transport (the instance crashed, hung past
// call_timeout, or answered garbage) kills that instance and starts no
// replacement until the next borrower needs one; an instance that answered
// is kept for reuse while fewer than max_idle are idle.
//
// Each call bounds what its instance may hold by what the document needs
// (ExtractMemoryLimit, RenderMemoryLimit): the instance holds to that limit
// on its private memory, and a call that needs more fails alone and retires
// its instance. The same bytes are reserved through imaging::ReserveMemory on
// the calling thread before an instance is borrowed and given back after it
// is returned, so that in the indexing worker several large documents wait
// their turn in its memory budget instead of adding up. An instance that
// keeps more than its rest allowance after a call is not kept.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "pdfx/pdfx.h"

namespace nuvra::pdfx {

struct EngineOptions {
  std::string helper_path;
  int max_instances = 1;
  int max_idle = 2;
  std::chrono::milliseconds borrow_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
};

// clamp(logical processors / 2, 1, 6)
int DefaultMaxInstances();

// Private memory (heap and anonymous mappings) an instance may hold while it
// serves one call: its rest allowance, four times the document (the
// request's copy, the parser's objects and the streams it decodes to read a
// page), and room for the call's own work. Extract's room is one page's
// text layout; a render's is the tallest page the renderer accepts, width
// pixels wide, twice (the renderer's bitmap and the picture copied from it)
// and a picture drawn on the page decoded whole.
int64_t ExtractMemoryLimit(std::size_t document_bytes);
int64_t RenderMemoryLimit(std::size_t document_bytes, int width);
// What an instance holds between calls, about 3 MB of heap; one that holds
// more after a call is ended instead of kept.
inline constexpr int64_t kInstanceRestBytes = int64_t{16} << 20;

class Instance;

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<Info> Extract(std::string_view data, int64_t max_chars);
  Result<std::string> RenderFirstPage(std::string_view data, int width);

  // For tests and diagnostics: instances started so far, the most calls
  // that held an instance at once, and the largest peak resident memory
  // (VmHWM) in bytes that an instance had after answering a call.
  int started() const;
  int peak_busy() const;
  int64_t peak_instance_resident() const;

 private:
  Result<std::string> Call(char op, uint64_t param, int64_t memory_limit, std::string_view data);
  Result<std::unique_ptr<Instance>> Borrow();
  void GiveBack(std::unique_ptr<Instance> instance);

  EngineOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Instance>> idle_;
  int existing_ = 0;
  int busy_ = 0;
  int peak_busy_ = 0;
  int started_ = 0;
  int64_t peak_instance_resident_ = 0;
};

}  // namespace nuvra::pdfx
