#include "media/xmp.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "media/bytes.h"
#include "media/text.h"
#include "media/tiff.h"
#include "office/xml_tokenizer.h"

namespace nuvra::media {
namespace {

// The namespace name of the XMP basic schema and a zero byte: the identifier
// of an XMP APP1 segment.
constexpr std::string_view kJpegXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};

std::string JpegXmp(std::string_view b) {
  size_t off = 2;
  while (off + 4 <= b.size()) {
    if (U8(b, off) != 0xFF) return {};
    const uint8_t marker = U8(b, off + 1);
    if (marker == 0xDA || marker == 0xD9) return {};
    const size_t len = U16BE(b, off + 2);
    if (len < 2 || off + 2 + len > b.size()) return {};
    if (marker == 0xE1 && len > 30 && b.substr(off + 4, 29) == kJpegXmpId) {
      return std::string(b.substr(off + 4 + 29, len - 31));
    }
    off += 2 + len;
  }
  return {};
}

// Up to kMaxXmpPacket bytes of a packet found in place.
std::string Bounded(std::string_view packet) { return std::string(packet.substr(0, kMaxXmpPacket)); }

std::string PngXmp(std::string_view b) {
  constexpr std::string_view kKeyword = "XML:com.adobe.xmp";
  size_t off = 8;
  while (off + 12 <= b.size()) {
    const uint64_t n = U32BE(b, off);
    if (n > b.size() - off - 12) return {};
    if (b.substr(off + 4, 4) == "iTXt") {
      const std::string_view data = b.substr(off + 8, n);
      const size_t key_end = data.find('\0');
      if (key_end != std::string_view::npos && data.substr(0, key_end) == kKeyword) {
        const size_t lang_start = key_end + 3;
        const size_t lang_end = lang_start <= data.size() ? data.find('\0', lang_start) : std::string_view::npos;
        const size_t trans_end =
            lang_end != std::string_view::npos ? data.find('\0', lang_end + 1) : std::string_view::npos;
        if (trans_end != std::string_view::npos) return Bounded(data.substr(trans_end + 1));
      }
    }
    off += 12 + n;
  }
  return {};
}

std::string WebPXmp(std::string_view b) {
  size_t off = 12;
  while (off + 8 <= b.size()) {
    const uint64_t s = U32LE(b, off + 4);
    if (s > b.size() - off - 8) return {};
    if (b.substr(off, 4) == "XMP ") return Bounded(b.substr(off + 8, s));
    off += 8 + s + (s & 1);
  }
  return {};
}

std::string TiffXmp(std::string_view b) {
  auto t = ParseTIFF(b);
  if (!t || t->ifds.empty()) return {};
  auto e = t->Find(t->ifds.front(), 700);
  return e ? Bounded(e->value) : std::string();
}

// FNV-1a, continued from `hash` over bytes: a key's hash is that of its
// namespace name continued over its local name, so each namespace name is
// hashed once however many keys it has.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Whether a1 followed by a2 equals b1 followed by b2.
bool SameJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  if (a1.size() + a2.size() != b1.size() + b2.size()) return false;
  if (a1.size() > b1.size()) {
    std::swap(a1, b1);
    std::swap(a2, b2);
  }
  // a1 is the shorter head: it matches the start of b1, then a2 spans the
  // rest of b1 and all of b2.
  const size_t split = b1.size() - a1.size();
  return b1.substr(0, a1.size()) == a1 && a2.substr(0, split) == b1.substr(a1.size()) && a2.substr(split) == b2;
}

}  // namespace

std::string GifXmp(std::string_view b) {
  constexpr std::string_view kApp{"\x21\xFF\x0BXMP DataXMP", 14};
  const size_t at = b.find(kApp);
  if (at == std::string_view::npos) return {};
  const size_t start = at + kApp.size();
  const std::string_view rest = b.substr(start);
  constexpr std::string_view kClose = "</x:xmpmeta>";
  if (const size_t close = rest.find(kClose); close != std::string_view::npos && IsValidUTF8(rest.substr(0, close))) {
    return Bounded(rest.substr(0, close + kClose.size()));
  }
  std::string out;
  size_t off = start;
  while (off < b.size() && out.size() < kMaxXmpPacket) {
    const size_t n = U8(b, off);
    if (n == 0 || n > b.size() - off - 1) break;
    out.append(b.substr(off + 1, std::min(n, kMaxXmpPacket - out.size())));
    off += 1 + n;
  }
  return out;
}

std::string XmpPacket(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xFF\xD8")) return JpegXmp(b);
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) return PngXmp(b);
  if (b.size() >= 6 && b.starts_with("GIF8") && (At(b, 4, "7a") || At(b, 4, "9a"))) return GifXmp(b);
  if (b.size() >= 12 && b.starts_with("RIFF") && At(b, 8, "WEBP")) return WebPXmp(b);
  return TiffXmp(b);
}

bool XmpFieldMap::KeyEqual::operator()(const Key& a, const Key& b) const noexcept {
  if (a.hash != b.hash) return false;
  if (a.space == b.space) return a.local == b.local;
  return SameJoined(a.Space(), a.local, b.Space(), b.local);
}

XmpFieldMap::NamespaceRef XmpFieldMap::MakeNamespace(std::string_view name) {
  return std::make_shared<const Namespace>(Namespace{std::string(name), Fnv(kFnvBasis, name)});
}

const std::string* XmpFieldMap::Find(std::string_view space, std::string_view local) const {
  std::string whole;
  whole.reserve(space.size() + local.size());
  whole.append(space).append(local);
  Key probe{nullptr, std::move(whole), 0};
  probe.hash = Fnv(kFnvBasis, probe.local);
  auto it = values_.find(probe);
  return it == values_.end() ? nullptr : &it->second;
}

const std::string& XmpFieldMap::at(std::string_view key) const {
  const std::string* v = Find(key);
  if (!v) throw std::out_of_range("no XMP property " + std::string(key));
  return *v;
}

void XmpFieldMap::TryEmplace(const NamespaceRef& space, std::string_view local, std::string_view value) {
  Key key{space, std::string(local), 0};
  key.hash = Fnv(space ? space->hash : kFnvBasis, local);
  values_.try_emplace(std::move(key), value);
}

XmpFieldMap XmpFields(std::string_view packet) {
  XmpFieldMap fields;
  size_t start = packet.find("<x:xmpmeta");
  if (start == std::string_view::npos || start == 0) {
    start = packet.find("<rdf:RDF");
    if (start == std::string_view::npos) start = 0;
  }
  office::XMLTokenizer tokenizer(packet.substr(start), office::XMLTokenizer::Options{.lenient = true});

  // The tokenizer hands out each namespace name from one place for its whole
  // run (declared names are interned, undeclared prefixes are views of the
  // packet), so the place identifies the name: each is copied once here.
  struct Place {
    const char* data;
    size_t size;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    size_t operator()(const Place& p) const noexcept { return std::hash<const char*>()(p.data) ^ p.size; }
  };
  std::unordered_map<Place, XmpFieldMap::NamespaceRef, PlaceHash> spaces;
  auto space_of = [&](std::string_view name) -> XmpFieldMap::NamespaceRef {
    if (name.empty()) return nullptr;
    auto [it, added] = spaces.try_emplace(Place{name.data(), name.size()});
    if (added) it->second = XmpFieldMap::MakeNamespace(name);
    return it->second;
  };

  struct Open {
    XmpFieldMap::NamespaceRef space;
    std::string local;
    size_t holder;  // the innermost open element at or below this one that takes text; npos when none
  };
  constexpr size_t kNone = std::string_view::npos;
  std::vector<Open> open;
  office::XMLToken token;
  while (true) {
    auto more = tokenizer.Next(token);
    if (!more || !*more) break;
    switch (token.kind) {
      case office::XMLTokenKind::kStartElement: {
        // RDF's own elements never take a value.
        const size_t below = open.empty() ? kNone : open.back().holder;
        const size_t holder = token.name.space == kNsRDF ? below : open.size();
        open.push_back({space_of(token.name.space), std::string(token.name.local), holder});
        for (const office::XMLAttr& a : token.attrs) fields.TryEmplace(space_of(a.name.space), a.name.local, a.value);
        break;
      }
      case office::XMLTokenKind::kEndElement:
        if (!open.empty()) open.pop_back();
        break;
      case office::XMLTokenKind::kCharData: {
        const std::string_view text = TrimSpace(token.text);
        if (text.empty() || open.empty()) break;
        if (const size_t h = open.back().holder; h != kNone) fields.TryEmplace(open[h].space, open[h].local, text);
        break;
      }
      default:
        break;
    }
  }
  return fields;
}

}  // namespace nuvra::media
