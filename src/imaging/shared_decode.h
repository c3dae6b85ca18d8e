// A picture decoded whole, kept for the next reader of the same bytes.
//
// A file's text, thumbnail and perceptual hash each read its picture. Codecs
// and layouts that hand rows over are simply decoded again for each; the
// others (HEIC, AVIF, WebP, BMP, interlaced PNG and GIF, turned JPEGs, ...)
// decode whole, which is the expensive part. While a scope is open on a
// thread, DecodeRows keeps the last such picture there with its memory
// reservation, and a later DecodeRows of the same bytes at the same
// reduction hands its rows over again. One picture is kept at a time: a
// different one replaces it, the old one going before the new is decoded.
//
// The indexing worker opens one scope per file, after its memory scope, so
// the kept reservation goes back while the file's own is still held.
//
// A scope belongs to the thread that opened it; scopes nest and the
// innermost serves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "imaging/image.h"
#include "imaging/memory_reserve.h"

namespace nuvra::imaging {

class SharedDecodeScope {
 public:
  SharedDecodeScope();
  ~SharedDecodeScope();
  SharedDecodeScope(const SharedDecodeScope&) = delete;
  SharedDecodeScope& operator=(const SharedDecodeScope&) = delete;

  // Gives the kept picture and its reservation back now.
  void Clear();

 private:
  friend class SharedDecodes;
  struct Kept;
  std::unique_ptr<Kept> kept_;
  SharedDecodeScope* outer_;
};

// The decode side of the innermost scope on this thread; every call does
// nothing (or finds nothing) without one.
class SharedDecodes {
 public:
  // The picture kept for these bytes at this reduction, or nullptr.
  static std::shared_ptr<const Image> Find(std::span<const uint8_t> bytes, int reduction);
  // Gives back what is kept, before a different picture is decoded.
  static void Drop();
  // Keeps a picture just decoded from the bytes, with its reservation.
  static void Keep(std::span<const uint8_t> bytes, int reduction, std::shared_ptr<const Image> picture,
                   MemoryHold hold);
};

}  // namespace nuvra::imaging
