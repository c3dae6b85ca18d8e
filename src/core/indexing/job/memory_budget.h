// MemoryBudget: a cap on the bytes that a process's readers of outside files
// hold in memory at once: the worker's file workers (file bytes and what
// their reading expands to) and, with a budget of its own, the api process's
// office previews.
//
// A reader reserves what it will hold before it reads and gives the
// reservation back when it is done with the bytes; a reservation that does
// not fit waits until enough comes back, so many large files in flight
// queue up instead of exhausting the process's memory target.
//
// Reservations are granted in the order they were asked for: one that
// waits is never overtaken by a later one, however small, so a large
// reservation cannot be starved by a stream of small ones. The first in
// line is granted when it fits under the cap, or when no running holder is
// left to give anything back (every byte held belongs to reservations
// waiting in line behind it, or nothing is held at all). That second rule
// admits a reservation larger than the whole cap alone, and it is what keeps
// growth safe:
//
// Grow adds to a reservation that is held, keeping what it holds while it
// waits in line for the rest, so the bytes it already stands for stay
// counted and no other reader can slip into their room. Two readers that
// each hold bytes and each wait to grow would wait for each other forever
// if held bytes of waiters counted as bytes that will come back; they do
// not: the first in line goes ahead over the cap once the only bytes left
// are those of waiters, and the next follows when it is done. So past the
// cap only one reader runs at a time, beside the bytes that readers waiting
// in line held when they queued. A reader must not hold one reservation
// while it asks for another (Grow the one it holds instead): its held
// bytes would count as coming back and the line could wait for them.
//
// The worker's cap follows its memory target: 1 GiB while the resource
// budget runs fast or is off (then nothing limits the worker), 160 MiB while
// it runs slow; files get about half of it, the rest being left to the
// process itself. A rise of the cap is announced (CapChanged), so waiters
// do not wait for the next give-back to see it.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::core::indexing {

class MemoryBudget {
 public:
  // cap() is read whenever a reservation is judged, so it may follow the
  // budget's state.
  explicit MemoryBudget(std::function<int64_t()> cap);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_) { o.owner_ = nullptr; }
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { Release(); }
    void Release();
    int64_t bytes() const { return owner_ != nullptr ? bytes_ : 0; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* owner, int64_t bytes) : owner_(owner), bytes_(bytes) {}
    MemoryBudget* owner_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Waits in line until the bytes are granted; the context's error when it
  // ends first.
  Result<Reservation> Reserve(const base::Context& ctx, int64_t bytes);
  // Adds bytes to a reservation, waiting in line like Reserve while the
  // reservation keeps what it holds. An empty reservation becomes one of
  // this budget. When the context ends first, the reservation is as it was.
  Status Grow(const base::Context& ctx, Reservation& held, int64_t bytes);
  // Gives back part of a reservation (at most what it holds) while the rest
  // stays held: what a reader grew it by for one step, once that step ends.
  void Shrink(Reservation& held, int64_t bytes);
  // Judges the line again: cap() may have risen.
  void CapChanged();

  int64_t held() const;
  int64_t peak() const;
  // How many reservations wait in line.
  size_t waiting() const;

 private:
  struct Waiter {
    int64_t want;  // bytes asked for
    int64_t own;   // bytes the asker already holds
  };
  // Waits until the waiter is first in line and may go, then counts its
  // bytes as held. The caller holds lock.
  Status Admit(const base::Context& ctx, std::unique_lock<std::mutex>& lock, int64_t want, int64_t own);
  void Give(int64_t bytes);

  std::function<int64_t()> cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Waiter*> line_;   // in the order of asking
  int64_t held_ = 0;          // all bytes granted and not given back
  int64_t held_in_line_ = 0;  // the part of held_ that belongs to waiters
  int64_t peak_ = 0;
};

// What a file's bytes may grow to beyond themselves while they are read
// (extracted in the worker, or previewed in the api process): for an
// office package (a zip), a multiple of its parts' declared sizes, each
// counted up to what one part may expand to; for a legacy office file (a
// compound file), a multiple of its size; 0 for any other file. Reserved
// with the file's own bytes, so that a few small packages that expand to
// hundreds of megabytes are read one at a time instead of side by side.
int64_t DeclaredExpansion(std::string_view file_type, std::string_view bytes);

// The cap of the worker's file bytes, as described above.
int64_t WorkerFileBytesCap();

// The process-wide budget of the worker's file workers.
MemoryBudget& ProcessMemoryBudget();

}  // namespace nuvra::core::indexing
