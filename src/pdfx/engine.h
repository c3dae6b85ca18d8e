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
// on its private memory. The same bytes are reserved through
// imaging::ReserveMemory on the calling thread before an instance is
// borrowed and given back after it is returned, so that in the indexing
// worker several large documents wait their turn in its memory budget
// instead of adding up. A call that needs more than its limit retires its
// instance and runs once more under the memory ceiling (reserved the same
// way, one such call at a time); only what fails the ceiling too is lost. An
// extract keeps what it read before the page that needed more, reads that
// page alone under the ceiling (leaving it out with a warning when it fails
// there too) and the pages after it under the first limit again. An instance that keeps more
// than its rest allowance after a call is not kept.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "pdfx/pdfx.h"

namespace nuvra::pdfx {

// The limit of a call's second run: 1 GiB, or an eighth of the machine's
// memory where that is less (below 8 GiB).
int64_t DefaultMemoryCeiling();

struct EngineOptions {
  std::string helper_path;
  int max_instances = 1;
  int max_idle = 2;
  std::chrono::milliseconds borrow_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
  // The limit of a call's second run, for a document that needs more than
  // its first limit.
  int64_t memory_ceiling = DefaultMemoryCeiling();
};

// clamp(logical processors / 2, 1, 6)
int DefaultMaxInstances();

// Private memory (heap and anonymous mappings) an instance may hold while it
// serves one call: its rest allowance, four times the document (the
// request's copy, the parser's objects and the streams it decodes to read a
// page), the parser's table of the objects the document declares, and room
// for the call's own work. Extract's room is one page's text layout; a
// render's is three copies of a page at width pixels up to twice as tall as
// wide (the renderer's bitmap, its picture and ours) and the decode of the
// largest picture the first page names (FirstPagePictureBytes, at least
// room for a page's drawing). A taller page or a heavier drawing runs again
// under the ceiling; pictures that need the ceiling or more run once, there.
int64_t ExtractMemoryLimit(std::string_view document);
int64_t RenderMemoryLimit(std::string_view document, int width);
// The largest object count a trailer or cross-reference stream of the
// document declares (/Size): the parser makes a table entry for each.
int64_t DeclaredObjects(std::string_view document);
// What an instance holds between calls, about 3 MB of heap; one that holds
// more after a call is ended instead of kept.
inline constexpr int64_t kInstanceRestBytes = int64_t{16} << 20;
// Pages an extract leaves out, each failing the ceiling, before it stops
// reading the document's further pages.
inline constexpr int kMaxUnreadPages = 3;

class Instance;
struct Request;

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
  // A frame of an answer that is not final (an extract's information or
  // page).
  using FrameFn = std::function<Status(char status, std::string_view payload)>;
  // One call under the memory limit; ran_out tells that it failed for want
  // of memory. At the ceiling, calls run one at a time.
  Result<std::string> Call(const Request& request, int64_t memory_limit, bool at_ceiling, std::string_view data,
                           const FrameFn& frames, bool& ran_out);
  // The ceiling for a document whose first limit is first_limit.
  int64_t Ceiling(int64_t first_limit) const { return std::max(options_.memory_ceiling, first_limit); }
  Result<std::unique_ptr<Instance>> Borrow();
  void GiveBack(std::unique_ptr<Instance> instance);

  EngineOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Instance>> idle_;
  std::mutex ceiling_mu_;  // held by the call that runs at the ceiling
  int existing_ = 0;
  int busy_ = 0;
  int peak_busy_ = 0;
  int started_ = 0;
  int64_t peak_instance_resident_ = 0;
};

}  // namespace nuvra::pdfx
