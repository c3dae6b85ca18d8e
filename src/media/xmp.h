// XMP in pictures: finding the packet in each container and collecting its
// properties with a small RDF collector over the lenient XML tokenizer.
// Pure functions, safe from any thread.
#pragma once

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

// The XMP packet of a JPEG, PNG, GIF, WebP or TIFF-based file; empty when
// there is none. Owned, because a GIF's packet may be joined from blocks.
std::string XmpPacket(std::string_view file);

// The packet within a GIF's XMP application extension.
std::string GifXmp(std::string_view file);

// Property values by namespace name followed by local name: attributes and
// element texts, the first value of each winning, list items giving their
// first item. Malformed XML ends the collection with what was gathered.
std::unordered_map<std::string, std::string> XmpFields(std::string_view packet);

}  // namespace nuvra::media
