/*
 * Builds HEIC and AVIF test files in memory from a fixed arithmetic pattern. Each sampler fills
 * full-resolution RGB or RGBA samples with PatternAt, hands them to the library's encoder at its
 * fastest setting, and returns the encoded file's bytes. A failed library call throws
 * std::runtime_error through Require, so a caller gets an exception rather than an empty file.
 * HaveHeifEncoders is the check to make first, since HeicSample throws without an HEVC encoder and
 * AvifSample without an AV1 one.
 */
#include "imaging/heif_samples.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace nuvra::imaging::testing {
namespace {

// The final modulo keeps every value below 2^bits, and the (x*y)%37 term makes neighbouring values
// differ inside a block. Example: x=1, y=2, c=0, bits=8 gives (7+26+0+2)%256 = 35.
int PatternAt(int x, int y, int c, int bits) { return (x * 7 + y * 13 + c * 50 + (x * y) % 37) % (1 << bits); }

// Turns a failed step into an exception carrying `what`, the name of that step.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// avifCodecName returns nullptr when no linked codec can encode, so both halves must hold.
bool HaveHeifEncoders() {
  return heif_have_encoder_for_format(heif_compression_HEVC) &&
         avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
}

std::vector<uint8_t> HeicSample(int width, int height, int bits, const char* chroma, bool alpha) {
  // The context holds the encoded picture until heif_context_write copies it into `file`; the
  // unique_ptr frees it on every path, including a throw from Require.
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_image* raw = nullptr;
  // The image is always built as RGB 4:4:4, one plane per channel, whatever `chroma` says; the
  // encoder converts to the subsampling it is given.
  Require(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_444, &raw).code == heif_error_Ok,
          "heif_image_create");
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw, heif_image_release);
  const heif_channel channels[] = {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha};
  // Three planes, or four with alpha; channels[3] is read only when alpha is set.
  for (int c = 0; c < (alpha ? 4 : 3); ++c) {
    Require(heif_image_add_plane(image.get(), channels[c], width, height, bits).code == heif_error_Ok, "plane");
    int stride = 0;
    uint8_t* p = heif_image_get_plane(image.get(), channels[c], &stride);
    for (int y = 0; y < height; ++y) {
      // Rows are stride bytes apart, which can be more than width times the sample size, so each
      // row is found through stride rather than packed.
      uint8_t* row = p + static_cast<size_t>(y) * static_cast<size_t>(stride);
      for (int x = 0; x < width; ++x) {
        const int v = PatternAt(x, y, c, bits);
        // Above 8 bits a sample takes two bytes, copied with memcpy in host byte order so no
        // misaligned store is made.
        if (bits > 8) {
          const auto v16 = static_cast<uint16_t>(v);
          std::memcpy(row + 2 * static_cast<size_t>(x), &v16, 2);
        } else {
          row[x] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  heif_encoder* raw_encoder = nullptr;
  Require(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code == heif_error_Ok,
          "no HEVC encoder");
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(raw_encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), 80);
  heif_encoder_set_parameter_string(encoder.get(), "chroma", chroma);
  heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
  Require(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, nullptr).code == heif_error_Ok,
          "HEVC encode");
  std::vector<uint8_t> file;
  // The writer appends each chunk libheif hands it to the vector passed as `out`, here &file; the
  // leading 1 is the writer API version.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                       auto* bytes = static_cast<std::vector<uint8_t>*>(out);
                       bytes->insert(bytes->end(), static_cast<const uint8_t*>(data),
                                     static_cast<const uint8_t*>(data) + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                     }};
  Require(heif_context_write(ctx.get(), &writer, &file).code == heif_error_Ok, "heif write");
  return file;
}

std::vector<uint8_t> AvifSample(int width, int height, int depth, avifPixelFormat format, bool alpha) {
  std::unique_ptr<avifImage, void (*)(avifImage*)> image(
      avifImageCreate(static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(depth),
                      format),
      avifImageDestroy);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.depth = static_cast<uint32_t>(depth);
  // RGBA is always used, so a pixel has four samples: 4 bytes at 8 bits, 8 bytes above.
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  avifRGBImageAllocatePixels(&rgb);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Without alpha the fourth sample is full opacity, (1<<depth)-1, e.g. 1023 at 10 bits.
        const int v = c == 3 && !alpha ? (1 << depth) - 1 : PatternAt(x, y, c, depth);
        if (depth > 8) {
          const auto v16 = static_cast<uint16_t>(v);
          std::memcpy(row + 8 * static_cast<size_t>(x) + 2 * static_cast<size_t>(c), &v16, 2);
        } else {
          row[4 * static_cast<size_t>(x) + static_cast<size_t>(c)] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  if (alpha) avifImageAllocatePlanes(image.get(), AVIF_PLANES_A);
  const avifResult converted = avifImageRGBToYUV(image.get(), &rgb);
  // The RGB buffer is freed before the result is checked, so it is released whether or not Require
  // throws.
  avifRGBImageFreePixels(&rgb);
  Require(converted == AVIF_RESULT_OK, "avifImageRGBToYUV");
  std::unique_ptr<avifEncoder, void (*)(avifEncoder*)> encoder(avifEncoderCreate(), avifEncoderDestroy);
  encoder->speed = AVIF_SPEED_FASTEST;
  avifRWData out = AVIF_DATA_EMPTY;
  const avifResult written = avifEncoderWrite(encoder.get(), image.get(), &out);
  // The bytes are copied out and libavif's buffer freed before `written` is checked, so a failed
  // write still releases `out`.
  std::vector<uint8_t> file(out.data, out.data + out.size);
  avifRWDataFree(&out);
  Require(written == AVIF_RESULT_OK, "AV1 encode");
  return file;
}

}  // namespace nuvra::imaging::testing
