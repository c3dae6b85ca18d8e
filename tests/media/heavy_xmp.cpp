#include "heavy_xmp.h"

#include <array>
#include <cstdint>

namespace nuvra::media::testing {
namespace {

constexpr std::string_view kPacketStart =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'";
constexpr std::string_view kPacketEnd = "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PngChunk(std::string& out, std::string_view type, std::string_view data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  const size_t typed = out.size();
  out += type;
  out += data;
  PutBE32(out, Crc32(std::string_view(out).substr(typed)));
}

}  // namespace

std::string HeavyXmpNamespace(size_t length) {
  std::string ns = "http://heavy.example/";
  ns.resize(length, 'n');
  return ns;
}

std::string HeavyXmpPacket(size_t namespace_length, int attributes) {
  std::string p(kPacketStart);
  p += " xmlns:h='" + HeavyXmpNamespace(namespace_length) + "'";
  for (int i = 0; i < attributes; ++i) {
    const std::string n = std::to_string(i);
    p += " h:a" + n + "='v" + n + "'";
  }
  p += " tiff:Make='" + std::string(kHeavyXmpMake) + "'>";
  p += kPacketEnd;
  return p;
}

std::string DeepXmpPacket(size_t namespace_length, int depth) {
  std::string p(kPacketStart);
  p += " xmlns='" + HeavyXmpNamespace(namespace_length) + "'>";
  for (int i = 1; i <= depth; ++i) p += "<e" + std::to_string(i) + ">";
  p += "deep" + std::to_string(depth);
  for (int i = depth; i >= 1; --i) p += "</e" + std::to_string(i) + ">";
  p += "<tiff:Make>" + std::string(kHeavyXmpMake) + "</tiff:Make>";
  p += kPacketEnd;
  return p;
}

std::string GifWithXmp(std::string_view packet) {
  // Header, a 1x1 logical screen with a two-colour global table (black, white).
  std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  g.append("\x00\x00\x00\xFF\xFF\xFF", 6);
  g.append("\x21\xFF\x0BXMP DataXMP", 14);
  g += packet;
  // The trailer: whichever of its first 256 bytes a decoder reading the
  // packet as sub-blocks lands on, it is led to the final zero.
  g += '\x01';
  for (int v = 0xFF; v >= 0; --v) g += static_cast<char>(v);
  g += '\x00';
  // One pixel of colour 0: clear code, 0, end code at 3 bits each.
  g.append("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
  g.append("\x02\x02\x44\x01\x00", 5);
  g += '\x3B';
  return g;
}

std::string PngWithXmp(std::string_view packet) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  // 1x1, 8-bit greyscale.
  PngChunk(png, "IHDR", std::string_view("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x00\x00\x00\x00", 13));
  // Keyword, zero, uncompressed, method 0, no language, no translated keyword.
  std::string itxt("XML:com.adobe.xmp\x00\x00\x00\x00\x00", 22);
  itxt += packet;
  PngChunk(png, "iTXt", itxt);
  // One scanline (filter 0, pixel 0) in a stored deflate block.
  PngChunk(png, "IDAT", std::string_view("\x78\x01\x01\x02\x00\xFD\xFF\x00\x00\x00\x02\x00\x01", 13));
  PngChunk(png, "IEND", {});
  return png;
}

std::string XmpGif(size_t namespace_length, int attributes) {
  return GifWithXmp(HeavyXmpPacket(namespace_length, attributes));
}

}  // namespace nuvra::media::testing
