#include "core/indexing/job/memory_budget.h"

#include <algorithm>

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
  auto fits = [&] { return held_ == 0 || held_ + bytes <= cap_(); };
  if (!fits() && !ctx.Wait(lock, cv_, fits)) return Fail(ctx.Err());
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return Reservation(this, bytes);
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

int64_t MemoryBudget::peak() const {
  std::lock_guard<std::mutex> g(mu_);
  return peak_;
}

int64_t DeclaredExpansion(std::string_view file_type, std::string_view bytes) {
  if (file_type != "word" && file_type != "excel" && file_type != "powerpoint") return 0;
  if (!bytes.starts_with(std::string_view("PK\x03\x04", 4))) return 0;
  auto zip = office::ZipArchive::Open(bytes);
  if (!zip) return 0;
  uint64_t parts = 0;
  for (const auto& e : zip->entries()) parts += std::min(e.size, office::ZipArchive::kMaxEntrySize);
  parts = std::min(parts, office::ZipArchive::kMaxTotalRead);
  return static_cast<int64_t>(2 * parts);
}

int64_t WorkerFileBytesCap() {
  constexpr int64_t kMiB = 1 << 20;
  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  const int64_t target = budget.Enabled() && budget.Fast() ? 1024 * kMiB : 160 * kMiB;
  return target / 2;
}

MemoryBudget& ProcessMemoryBudget() {
  static MemoryBudget budget(WorkerFileBytesCap);
  return budget;
}

}  // namespace nuvra::core::indexing
