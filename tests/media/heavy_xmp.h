// Makers of pictures whose XMP packets are small on disk but were costly to
// read: one long namespace name bound to thousands of attributes, or
// hundreds of elements nested under a long default namespace. Used by the
// reader tests of several packages to show that such files stay cheap.
// Standard library only; every function returns new bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra::media::testing {

// The value of tiff:Make in HeavyXmpPacket: the camera maker a reader
// reports once it has read the packet through its end.
inline constexpr std::string_view kHeavyXmpMake = "Heavy XMP Camera";

// A namespace name of exactly `length` characters: "http://heavy.example/"
// padded with 'n' (cut when length is shorter).
std::string HeavyXmpNamespace(size_t length);

// An XMP packet whose rdf:Description binds the prefix "h" to
// HeavyXmpNamespace(namespace_length) and carries `attributes` attributes
// h:a0="v0", h:a1="v1", ... in that order, followed by
// tiff:Make=kHeavyXmpMake. A reader thus finds the property
// HeavyXmpNamespace(namespace_length) + "a<i>" with the value "v<i>".
std::string HeavyXmpPacket(size_t namespace_length, int attributes);

// An XMP packet whose rdf:Description declares the default namespace
// HeavyXmpNamespace(namespace_length) and holds `depth` nested elements
// <e1><e2>...<e<depth>>, the innermost with the text "deep<depth>", then the
// element <tiff:Make> with kHeavyXmpMake after them.
std::string DeepXmpPacket(size_t namespace_length, int depth);

// A valid 1x1 GIF89a carrying the packet in an XMP application extension
// ("XMP DataXMP"), written as XMP writes it: the packet's bytes as they
// stand, then the 258-byte trailer that lets GIF decoders step over them.
std::string GifWithXmp(std::string_view packet);

// A valid 1x1 greyscale PNG (correct CRCs) carrying the packet in an
// uncompressed "XML:com.adobe.xmp" iTXt chunk before its image data.
std::string PngWithXmp(std::string_view packet);

// GifWithXmp(HeavyXmpPacket(namespace_length, attributes)); XmpGif(200'000,
// 5'000) is about a quarter of a megabyte.
std::string XmpGif(size_t namespace_length, int attributes);

}  // namespace nuvra::media::testing
