// XMP packets that are cheap on disk and were costly to read (one long
// namespace name bound to thousands of properties, hundreds of elements
// nested under a long default namespace), read with bounded memory; packets
// longer than the reader reads, in each container; and how property keys
// are compared.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>

#include "bytes_builder.h"
#include "heavy_xmp.h"
#include "media/image_info.h"
#include "media/xmp.h"

namespace nuvra::media {
namespace {

using namespace std::string_literals;
using testing::BE;
using testing::Field;
using testing::LE;
using testing::TiffWriter;

// A status line of /proc/self/status in kilobytes ("VmRSS", "VmHWM").
size_t StatusKB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoul(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// How far resident memory rises above where it was while work runs, in
// bytes. Measured in a child process, so that what earlier tests left
// behind does not count; SIZE_MAX when the child fails. The child's heap
// never gives memory back (no mapped blocks, no trimming), so the peak is
// still resident when it is read: the kernel's high-water mark misses
// memory returned to it in some ways.
size_t PeakGrowth(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return SIZE_MAX;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    const size_t before = StatusKB("VmRSS");
    work();
    const size_t growth = (StatusKB("VmHWM") - before) * 1024;
    const bool sent = write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  size_t growth = SIZE_MAX;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = SIZE_MAX;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : SIZE_MAX;
}

// Reading these pictures took up to 1.5 GB; a few megabytes are enough.
constexpr size_t kMemoryLimit = 64u << 20;

ImageInfo Read(const std::string& bytes) {
  auto r = ReadImageInfo(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ImageInfo{};
}

TEST(XmpMemory, LongNamespaceBoundToManyProperties) {
  const std::string gif = testing::XmpGif(200'000, 5'000);
  ASSERT_LT(gif.size(), 300'000u);
  const std::string ns = testing::HeavyXmpNamespace(200'000);
  // Every property comes out, keyed under the long name, with its value.
  const XmpFieldMap fields = XmpFields(XmpPacket(gif));
  for (const int i : {0, 1, 2'500, 4'999}) {
    const std::string* value = fields.Find(ns, "a" + std::to_string(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, "v" + std::to_string(i));
  }
  EXPECT_EQ(fields.Find(ns, "a5000"), nullptr);
  EXPECT_EQ(fields.Find(ns, "a"), nullptr);

  const ImageInfo info = Read(gif);
  EXPECT_EQ(info.width, 1);
  EXPECT_EQ(info.height, 1);
  EXPECT_EQ(info.make, testing::kHeavyXmpMake);  // read through to the packet's end

  const std::string png = testing::PngWithXmp(testing::HeavyXmpPacket(200'000, 5'000));
  for (const std::string* file : {&gif, &png}) {
    EXPECT_LT(PeakGrowth([&] { (void)ReadImageInfo(*file); }), kMemoryLimit) << file->substr(0, 4);
  }
}

TEST(XmpMemory, DeepNestingUnderALongDefaultNamespace) {
  const std::string packet = testing::DeepXmpPacket(900'000, 990);
  ASSERT_LE(packet.size(), kMaxXmpPacket);  // read whole: the nesting, not the cut, must keep it small
  const std::string ns = testing::HeavyXmpNamespace(900'000);
  const XmpFieldMap fields = XmpFields(packet);
  // The innermost element holds the text; the ones around it hold none.
  const std::string* deep = fields.Find(ns, "e990");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(*deep, "deep990");
  EXPECT_EQ(fields.Find(ns, "e989"), nullptr);

  for (const std::string& file : {testing::GifWithXmp(packet), testing::PngWithXmp(packet)}) {
    const ImageInfo info = Read(file);
    EXPECT_EQ(info.width, 1);
    EXPECT_EQ(info.make, testing::kHeavyXmpMake);  // the element after the nesting is read
    EXPECT_LT(PeakGrowth([&] { (void)ReadImageInfo(file); }), kMemoryLimit) << file.substr(0, 4);
  }
}

TEST(XmpMemory, NestingBeyondWhatIsFollowedEndsTheCollection) {
  // Tens of thousands of open elements: no recursion to overflow, and what
  // was gathered before the nesting is kept.
  const XmpFieldMap fields = XmpFields(testing::DeepXmpPacket(30, 50'000));
  EXPECT_TRUE(fields.contains(std::string(kNsRDF) + "about"));
  EXPECT_FALSE(fields.contains(std::string(kNsTIFF) + "Make"));
}

// A packet with tiff:Make before `padding` bytes of element text and
// tiff:Model after them.
std::string PaddedPacket(size_t padding) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Before'>"
         "<tiff:ImageDescription>" +
         std::string(padding, 'p') +
         "</tiff:ImageDescription><tiff:Model>After</tiff:Model>"
         "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string PngChunk(std::string_view type, std::string_view data) {
  return BE(data.size(), 4) + std::string(type) + std::string(data) + BE(0, 4);
}
std::string RiffChunk(std::string_view type, std::string_view data) {
  std::string c = std::string(type) + LE(data.size(), 4) + std::string(data);
  if (data.size() % 2) c += '\0';
  return c;
}

std::string InPng(const std::string& packet) {
  return "\x89PNG\r\n\x1A\n"s + PngChunk("IHDR", BE(1, 4) + BE(1, 4) + "\x08\x00\0\0\0"s) +
         PngChunk("iTXt", "XML:com.adobe.xmp\0\0\0\0\0"s + packet) + PngChunk("IEND", "");
}
std::string InWebP(const std::string& packet) {
  const std::string chunks = RiffChunk("VP8L", "\x2F\0\0\0\0"s) + RiffChunk("XMP ", packet);
  return "RIFF" + LE(4 + chunks.size(), 4) + "WEBP" + chunks;
}
std::string InTiff(const std::string& packet) {
  TiffWriter w;
  w.First(w.Add({Field{256, 3, 1, LE(1, 2)}, Field{700, 7, static_cast<uint32_t>(packet.size()), packet}}));
  return w.bytes();
}
// The packet as GIF data sub-blocks, the form taken when the bytes before
// the closing tag are not UTF-8 (here a Latin-1 byte in a comment).
std::string InGifBlocks(std::string packet) {
  packet.insert(0, "<!-- \xE9 -->");
  std::string gif = "GIF89a\1\0\1\0"s + "\x21\xFF\x0BXMP DataXMP";
  for (size_t i = 0; i < packet.size(); i += 255) {
    const std::string part = packet.substr(i, 255);
    gif += static_cast<char>(part.size()) + part;
  }
  return gif + '\0' + '\x3B';
}

TEST(XmpPacketBound, LongPacketsAreCutInEveryContainer) {
  struct Container {
    const char* name;
    std::function<std::string(const std::string&)> wrap;
  };
  const Container containers[] = {{"GIF", [](const std::string& p) { return testing::GifWithXmp(p); }},
                                  {"GIF blocks", InGifBlocks},
                                  {"PNG", InPng},
                                  {"WebP", InWebP},
                                  {"TIFF", InTiff}};
  const std::string whole = PaddedPacket(kMaxXmpPacket - 1'000);
  const std::string longer = PaddedPacket(kMaxXmpPacket);
  for (const Container& c : containers) {
    // Within the bound the packet is read whole.
    ImageInfo info = Read(c.wrap(whole));
    EXPECT_EQ(info.make, "Before") << c.name;
    EXPECT_EQ(info.model, "After") << c.name;
    // Past it the packet is cut: what comes before the cut is read.
    const std::string file = c.wrap(longer);
    EXPECT_LE(XmpPacket(file).size(), kMaxXmpPacket) << c.name;
    info = Read(file);
    EXPECT_EQ(info.make, "Before") << c.name;
    EXPECT_EQ(info.model, "") << c.name;
  }
}

TEST(XmpFieldMap, KeysAreComparedAsSpelled) {
  // "urn:x" + "yz" and "urn:xy" + "z" are one key: the first value wins.
  const XmpFieldMap fields = XmpFields(
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:a='urn:x' xmlns:b='urn:xy' a:yz='first' b:z='second'>"
      "<b:w>text</b:w><a:yw>later</a:yw></rdf:Description></rdf:RDF></x:xmpmeta>");
  ASSERT_NE(fields.Find("urn:xy", "z"), nullptr);
  EXPECT_EQ(*fields.Find("urn:xy", "z"), "first");
  EXPECT_EQ(*fields.Find("urn:x", "yz"), "first");
  EXPECT_EQ(fields.at("urn:xyz"), "first");
  EXPECT_EQ(fields.at("urn:xyw"), "text");
  EXPECT_EQ(fields.count("urn:x"), 0u);
  EXPECT_THROW((void)fields.at("urn:x"), std::out_of_range);
  // A copy keeps its keys when the original is gone.
  auto copy = std::make_unique<XmpFieldMap>(fields);
  const XmpFieldMap kept = *copy;
  copy.reset();
  EXPECT_EQ(kept.at("urn:xyz"), "first");
}

}  // namespace
}  // namespace nuvra::media
