// MemoryBudget: a cap on the bytes of file content that the worker's file
// workers hold in memory at once.
//
// A worker reserves a file's size before it reads the file and gives the
// reservation back when it is done with the bytes; a reservation that does
// not fit waits until enough comes back, so many large files in flight
// queue up instead of exhausting the worker's memory target. A file larger
// than the whole cap is admitted alone, when nothing else is held.
//
// The cap follows the worker's memory target: with the resource budget on,
// 1 GiB while the budget runs fast and 160 MiB otherwise; files get about
// half of it, the rest being left to extraction and the process itself.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::core::indexing {

class MemoryBudget {
 public:
  // cap() is read at every reservation, so it may follow the budget's state.
  explicit MemoryBudget(std::function<int64_t()> cap);

  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_) { o.owner_ = nullptr; }
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { Release(); }
    void Release();
    int64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* owner, int64_t bytes) : owner_(owner), bytes_(bytes) {}
    MemoryBudget* owner_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Waits until the bytes fit; the context's error when it ends first.
  Result<Reservation> Reserve(const base::Context& ctx, int64_t bytes);
  int64_t held() const;
  int64_t peak() const;

 private:
  void Give(int64_t bytes);

  std::function<int64_t()> cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;
  int64_t peak_ = 0;
};

// What a file's bytes may grow to beyond themselves while they are read:
// for an office package (a zip), its parts' declared sizes, each counted up
// to what one part may expand to, and as much again for the text read from
// them; 0 for any other file. Reserved with the file's own bytes, so that a
// few small packages that expand to hundreds of megabytes are read one at a
// time instead of side by side.
int64_t DeclaredExpansion(std::string_view file_type, std::string_view bytes);

// The cap of the worker's file bytes, as described above.
int64_t WorkerFileBytesCap();

// The process-wide budget of the worker's file workers.
MemoryBudget& ProcessMemoryBudget();

}  // namespace nuvra::core::indexing
