#include "imaging/shared_decode.h"

#include <functional>
#include <string_view>

namespace nuvra::imaging {
namespace {

thread_local SharedDecodeScope* innermost = nullptr;

// Bytes are told apart by their size and a digest of all of them: the
// readers of one file may each hold their own copy.
size_t Digest(std::span<const uint8_t> bytes) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

struct SharedDecodeScope::Kept {
  size_t size = 0;
  size_t digest = 0;
  int reduction = 0;
  std::shared_ptr<const Image> picture;
  MemoryHold hold;
};

SharedDecodeScope::SharedDecodeScope() : outer_(innermost) { innermost = this; }

SharedDecodeScope::~SharedDecodeScope() {
  Clear();
  innermost = outer_;
}

void SharedDecodeScope::Clear() {
  // The picture goes before its reservation.
  if (kept_) kept_->picture.reset();
  kept_.reset();
}

std::shared_ptr<const Image> SharedDecodes::Find(std::span<const uint8_t> bytes, int reduction) {
  if (innermost == nullptr || !innermost->kept_) return nullptr;
  const SharedDecodeScope::Kept& k = *innermost->kept_;
  if (k.size != bytes.size() || k.reduction != reduction || k.digest != Digest(bytes)) return nullptr;
  return k.picture;
}

void SharedDecodes::Drop() {
  if (innermost != nullptr) innermost->Clear();
}

void SharedDecodes::Keep(std::span<const uint8_t> bytes, int reduction, std::shared_ptr<const Image> picture,
                         MemoryHold hold) {
  if (innermost == nullptr) return;
  innermost->Clear();
  auto kept = std::make_unique<SharedDecodeScope::Kept>();
  kept->size = bytes.size();
  kept->digest = Digest(bytes);
  kept->reduction = reduction;
  kept->picture = std::move(picture);
  kept->hold = std::move(hold);
  innermost->kept_ = std::move(kept);
}

}  // namespace nuvra::imaging
