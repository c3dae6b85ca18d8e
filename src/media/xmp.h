// XMP in pictures: finding the packet in each container and collecting its
// properties with a small RDF collector over the lenient XML tokenizer.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuvra::media {

// Namespace names of the properties the photo reader maps.
inline constexpr std::string_view kNsRDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kNsTIFF = "http://ns.adobe.com/tiff/1.0/";
inline constexpr std::string_view kNsEXIF = "http://ns.adobe.com/exif/1.0/";
inline constexpr std::string_view kNsEXIFEX = "http://cipa.jp/exif/1.0/";
inline constexpr std::string_view kNsXMP = "http://ns.adobe.com/xap/1.0/";

// The most bytes of a packet that are read. A JPEG packet fits one 64 KB
// segment by construction; the other containers have no such limit, so
// their packets are cut here: the properties before the cut are read, as
// from a packet whose XML breaks off. Far above what cameras and editors
// write (a few kilobytes, a few hundred with a thumbnail), it keeps the
// collector's work and memory small whatever the file holds.
inline constexpr size_t kMaxXmpPacket = size_t{1} << 20;

// The XMP packet of a JPEG, PNG, GIF, WebP or TIFF-based file, at most
// kMaxXmpPacket bytes; empty when there is none. Owned, because a GIF's
// packet may be joined from blocks.
std::string XmpPacket(std::string_view file);

// The packet within a GIF's XMP application extension, at most
// kMaxXmpPacket bytes.
std::string GifXmp(std::string_view file);

// Property values keyed by namespace name followed by local name. The keys
// of one namespace share one copy of its name, so a packet that binds a long
// name to many properties costs that name once. Keys are compared as they
// are spelled, namespace and local name written together.
class XmpFieldMap {
 public:
  // The value of a property, or null.
  const std::string* Find(std::string_view space, std::string_view local) const;
  // The value under a key spelled whole, or null.
  const std::string* Find(std::string_view key) const { return Find({}, key); }

  bool contains(std::string_view key) const { return Find(key) != nullptr; }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent.
  const std::string& at(std::string_view key) const;
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  friend XmpFieldMap XmpFields(std::string_view packet);

  // A namespace name held once for all its keys, with the hash of its bytes.
  struct Namespace {
    std::string name;
    uint64_t hash = 0;
  };
  using NamespaceRef = std::shared_ptr<const Namespace>;
  static NamespaceRef MakeNamespace(std::string_view name);

  // Sets the property unless its key is already set; space is null for no
  // namespace.
  void TryEmplace(const NamespaceRef& space, std::string_view local, std::string_view value);

  struct Key {
    NamespaceRef space;
    std::string local;
    uint64_t hash = 0;
    std::string_view Space() const { return space ? std::string_view(space->name) : std::string_view(); }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return static_cast<size_t>(k.hash); }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const noexcept;
  };

  std::unordered_map<Key, std::string, KeyHash, KeyEqual> values_;
};

// Attributes and element texts, the first value of each winning, list
// items giving their first item. Malformed XML ends the collection with what
// was gathered. Never recurses; memory grows with the packet only.
XmpFieldMap XmpFields(std::string_view packet);

}  // namespace nuvra::media
