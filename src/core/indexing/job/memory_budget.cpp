#include "core/indexing/job/memory_budget.h"

#include <algorithm>
#include <iterator>

#include "helpers/resource_budget.h"
#include "office/zip_archive.h"

namespace nuvra::core::indexing {

MemoryBudget::MemoryBudget(std::function<int64_t()> cap) : cap_(std::move(cap)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    bytes_ = o.bytes_;
    o.owner_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Reservation::Release() {
  if (owner_ != nullptr) owner_->Give(bytes_);
  owner_ = nullptr;
}

Result<MemoryBudget::Reservation> MemoryBudget::Reserve(const base::Context& ctx, int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  std::unique_lock<std::mutex> lock(mu_);
  if (Status admitted = Admit(ctx, lock, bytes, 0); !admitted) return Fail(admitted.error());
  return Reservation(this, bytes);
}

Status MemoryBudget::Grow(const base::Context& ctx, Reservation& held, int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  if (held.owner_ == nullptr) {
    auto fresh = Reserve(ctx, bytes);
    if (!fresh) return Fail(fresh.error());
    held = std::move(*fresh);
    return {};
  }
  if (held.owner_ != this) return Fail(Error("memory budget: the reservation belongs to another budget"));
  std::unique_lock<std::mutex> lock(mu_);
  if (Status admitted = Admit(ctx, lock, bytes, held.bytes_); !admitted) return admitted;
  held.bytes_ += bytes;
  return {};
}

void MemoryBudget::Shrink(Reservation& held, int64_t bytes) {
  if (held.owner_ != this) return;
  bytes = std::clamp<int64_t>(bytes, 0, held.bytes_);
  held.bytes_ -= bytes;
  Give(bytes);
}

void MemoryBudget::CapChanged() {
  // Taken and dropped so that a waiter between its test and its wait is
  // not missed.
  { std::lock_guard<std::mutex> g(mu_); }
  cv_.notify_all();
}

Status MemoryBudget::Admit(const base::Context& ctx, std::unique_lock<std::mutex>& lock, int64_t want, int64_t own) {
  Waiter self{want, own};
  line_.push_back(&self);
  const auto place = std::prev(line_.end());
  held_in_line_ += own;
  // Bytes that will not come back until this one goes may let the first in
  // line go now.
  if (own > 0) cv_.notify_all();
  auto may_go = [&] {
    if (line_.front() != &self) return false;
    // Bytes held by running readers come back; those of waiters do not
    // until someone ahead of them goes.
    const int64_t coming_back = held_ - held_in_line_;
    return coming_back == 0 || held_ + want <= cap_();
  };
  const bool granted = may_go() || ctx.Wait(lock, cv_, may_go);
  line_.erase(place);
  held_in_line_ -= own;
  if (granted) {
    held_ += want;
    peak_ = std::max(peak_, held_);
  }
  // The next in line is judged again, whether this one went or gave up.
  cv_.notify_all();
  if (!granted) return Fail(ctx.Err());
  return {};
}

void MemoryBudget::Give(int64_t bytes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

int64_t MemoryBudget::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return line_.size();
}

int64_t MemoryBudget::peak() const {
  std::lock_guard<std::mutex> g(mu_);
  return peak_;
}

namespace {

// A reader holds a part inflated while it builds what it draws from it
// beside it: the text (whose string growth may double it), or a preview's
// model and HTML, or a picture's base64 text and the HTML that embeds it.
// Five times the part covers every reader and preview measured on hostile
// files; the worst are previews (a long text's HTML about 4.2 times its
// part, large photographs about 3.9 times theirs).
constexpr uint64_t kPartFactor = 5;
// A legacy compound file's streams are copied out, its text decoded to
// UTF-16 and written again as UTF-8, and a Word document's runs rewrite
// that text: up to about eight times the file in what was measured.
constexpr int64_t kCompoundFileFactor = 10;

}  // namespace

int64_t DeclaredExpansion(std::string_view file_type, std::string_view bytes) {
  if (file_type != "word" && file_type != "excel" && file_type != "powerpoint") return 0;
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    return kCompoundFileFactor * static_cast<int64_t>(bytes.size());
  }
  if (!bytes.starts_with(std::string_view("PK\x03\x04", 4))) return 0;
  auto zip = office::ZipArchive::Open(bytes);
  if (!zip) return 0;
  // Each part counts up to what it may expand to, and the package up to
  // what one archive may hand out in all.
  uint64_t parts = 0;
  for (const auto& e : zip->entries()) parts += std::min(e.size, office::ZipArchive::kMaxEntrySize);
  parts = std::min(parts, office::ZipArchive::kMaxTotalRead);
  return static_cast<int64_t>(kPartFactor * parts);
}

int64_t WorkerFileBytesCap() {
  constexpr int64_t kMiB = 1 << 20;
  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  const int64_t target = !budget.Enabled() || budget.Fast() ? 1024 * kMiB : 160 * kMiB;
  return target / 2;
}

MemoryBudget& ProcessMemoryBudget() {
  static MemoryBudget& budget = []() -> MemoryBudget& {
    auto* b = new MemoryBudget(WorkerFileBytesCap);
    helpers::ResourceBudget& resources = helpers::ProcessBudget();
    // The cap follows the budget's speed: a change wakes the line.
    if (resources.Enabled()) resources.AddPriorityFollower([b](bool) { b->CapChanged(); });
    return *b;
  }();
  return budget;
}

}  // namespace nuvra::core::indexing
