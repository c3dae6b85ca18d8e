#include "media/xmp.h"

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
        if (trans_end != std::string_view::npos) return std::string(data.substr(trans_end + 1));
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
    if (b.substr(off, 4) == "XMP ") return std::string(b.substr(off + 8, s));
    off += 8 + s + (s & 1);
  }
  return {};
}

std::string TiffXmp(std::string_view b) {
  auto t = ParseTIFF(b);
  if (!t || t->ifds.empty()) return {};
  auto e = t->Find(t->ifds.front(), 700);
  return e ? std::string(e->value) : std::string();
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
    return std::string(rest.substr(0, close + kClose.size()));
  }
  std::string out;
  size_t off = start;
  while (off < b.size()) {
    const size_t n = U8(b, off);
    if (n == 0 || n > b.size() - off - 1) break;
    out.append(b.substr(off + 1, n));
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

std::unordered_map<std::string, std::string> XmpFields(std::string_view packet) {
  std::unordered_map<std::string, std::string> fields;
  size_t start = packet.find("<x:xmpmeta");
  if (start == std::string_view::npos || start == 0) {
    start = packet.find("<rdf:RDF");
    if (start == std::string_view::npos) start = 0;
  }
  office::XMLTokenizer tokenizer(packet.substr(start), office::XMLTokenizer::Options{.lenient = true});
  struct Open {
    std::string name;
    bool rdf;  // RDF's own elements never take a value
  };
  std::vector<Open> open;
  office::XMLToken token;
  std::string key;
  while (true) {
    auto more = tokenizer.Next(token);
    if (!more || !*more) break;
    switch (token.kind) {
      case office::XMLTokenKind::kStartElement:
        open.push_back({std::string(token.name.space).append(token.name.local), token.name.space == kNsRDF});
        for (const office::XMLAttr& a : token.attrs) {
          key.assign(a.name.space).append(a.name.local);
          fields.try_emplace(key, a.value);
        }
        break;
      case office::XMLTokenKind::kEndElement:
        if (!open.empty()) open.pop_back();
        break;
      case office::XMLTokenKind::kCharData: {
        const std::string_view text = TrimSpace(token.text);
        if (text.empty()) break;
        for (size_t i = open.size(); i-- > 0;) {
          if (open[i].rdf) continue;
          fields.try_emplace(open[i].name, text);
          break;
        }
        break;
      }
      default:
        break;
    }
  }
  return fields;
}

}  // namespace nuvra::media
