/*
 * Drives preview::Generator end to end in a temporary folder. Each test hands it a file type, a
 * hash and the file's bytes, then checks several results: the thumbnail and model URLs, the files
 * written under the hash, and the figures kept for reuse. For failing stages it checks the
 * placeholder URL and the message on stderr. Fixtures come from the source tree and a shared
 * fixture folder, and gradient PNGs are made in memory. FactsTest checks on its own that the kept
 * figures survive a JSON round trip.
 */
#include "preview/generator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <fmt/format.h>

#include "imaging/decode.h"
#include "imaging/png_encode.h"
#include "preview/store.h"
#include "testutil/testutil.h"

namespace nuvra::preview {
namespace {

namespace fs = std::filesystem;

// A view over the string's bytes; the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Fixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures" / relative);
}

std::string SharedFixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SHARED_FIXTURES) / relative);
}

// A PNG of the size with a gradient, so scaling has something to keep.
std::string Picture(int w, int h) {
  // Four bytes per pixel, in RGBA order. Casting to size_t before multiplying keeps w * h * 4 from
  // being computed in int.
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Red runs from 0 at the left edge to just under 255 at the right: for w = 2000, x = 1999
      // gives 254.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return *imaging::EncodePNG(rgba, w, h);
}

class GeneratorTest : public ::testing::Test {
 protected:
  imaging::Image Thumbnail(const std::string& hash) {
    auto img = imaging::Decode(Bytes(testutil::ReadFile(gen_.PngPath(hash))));
    EXPECT_TRUE(img.has_value());
    // On a failed decode the expectation records it, and an empty Image comes back so that later
    // size checks fail rather than dereference nothing.
    return img ? *img : imaging::Image{};
  }
  // No transient file of a write may be left behind.
  void ExpectNoTemporaries() {
    // Only the folder's top level is listed. Any name containing ".tmp" counts as a leftover.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }

  testutil::TempDir dir_;
  // dir_ is declared before gen_, so it is built first and its path exists when the generator is
  // constructed.
  Generator gen_{dir_.path()};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(GeneratorTest, PicturesAreLimitedInWidthOnly) {
  struct Case {
    int w, h, tw, th;
  };
  // Only width is capped at 512, and height follows the same scale. For 2000 × 100 the height is
  // 100 × 512 / 2000 = 25.6, which gives 26. For 3000 × 1 the height stays 1. Pictures 512 wide or
  // narrower, even 4000 tall, keep their size.
  const Case cases[] = {{2000, 100, 512, 26}, {100, 4000, 100, 4000}, {512, 300, 512, 300}, {3000, 1, 512, 1}};
  for (const Case& c : cases) {
    // The hash is the width and height in hex, so 2000 × 100 gives "7d064" and each case writes
    // its own files.
    const std::string hash = fmt::format("{:x}{:x}", c.w, c.h);
    Result r = gen_.Generate(ctx_, "image", hash, Picture(c.w, c.h));
    EXPECT_EQ(r.thumbnail_url, "/previews/" + hash + "/thumbnail.png");
    EXPECT_EQ(r.gltf_model_url, "");
    // A perceptual hash is expected to be 64 characters whenever a picture thumbnail is made.
    EXPECT_EQ(r.perceptual_hash.size(), 64u);
    imaging::Image img = Thumbnail(hash);
    EXPECT_EQ(img.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(img.height, c.th) << c.w << "x" << c.h;
  }
  ExpectNoTemporaries();
}

TEST_F(GeneratorTest, PortraitPhotoComesOutUpright) {
  // Orientation 6 stores the picture turned: its thumbnail is upright.
  const std::string jpeg = Fixture("imaging/orient-6.jpg");
  auto decoded = imaging::Decode(Bytes(jpeg));
  ASSERT_TRUE(decoded.has_value());
  Result r = gen_.Generate(ctx_, "image", "0606", jpeg);
  ASSERT_EQ(r.thumbnail_url, "/previews/0606/thumbnail.png");
  imaging::Image img = Thumbnail("0606");
  // The expected size is what Decode gives for the same bytes, so this check relies on the
  // generator turning the picture the way Decode does.
  EXPECT_EQ(img.width, decoded->width);
  EXPECT_EQ(img.height, decoded->height);
}

TEST_F(GeneratorTest, ReusedPictureKeepsItsPerceptualHashWithoutReadingBytes) {
  Result first = gen_.Generate(ctx_, "image", "abc1", Picture(300, 200));
  ASSERT_EQ(first.perceptual_hash.size(), 64u);
  // The bytes are not read again: empty bytes still give the thumbnail.
  Result again = gen_.Generate(ctx_, "image", "abc1", "");
  EXPECT_EQ(again.thumbnail_url, first.thumbnail_url);
  EXPECT_EQ(again.perceptual_hash, first.perceptual_hash);
  // Without the kept figures the thumbnail is still reused, without a hash.
  fs::remove(gen_.FactsPath("abc1"));
  Result bare = gen_.Generate(ctx_, "image", "abc1", "");
  EXPECT_EQ(bare.thumbnail_url, first.thumbnail_url);
  EXPECT_EQ(bare.perceptual_hash, "");
}

TEST_F(GeneratorTest, PhotoshopCompositeAndBrokenPictures) {
  Result psd = gen_.Generate(ctx_, "photoshop", "fade", Fixture("imaging/layers.psd"));
  EXPECT_EQ(psd.thumbnail_url, "/previews/fade/thumbnail.png");
  EXPECT_EQ(psd.perceptual_hash.size(), 64u);
  EXPECT_GT(Thumbnail("fade").width, 0);

  // Output to stderr is collected from here until Take, so the failure message can be searched.
  testutil::StderrCapture err;
  Result broken = gen_.Generate(ctx_, "image", "bad0", "not a picture at all");
  const std::string log = err.Take();
  EXPECT_EQ(broken.thumbnail_url, "/assets/placeholders/image.png");
  EXPECT_NE(log.find("Image thumbnail render failed for hash bad0"), std::string::npos) << log;
  // A failed render writes no PNG under the hash; only the placeholder URL is returned.
  EXPECT_FALSE(fs::exists(gen_.PngPath("bad0")));
}

TEST_F(GeneratorTest, StlGivesThumbnailModelAndFiguresThatSurviveReuse) {
  const std::string stl = SharedFixture("cad/meshes/20mm-xyz-cube.stl");
  Result r = gen_.Generate(ctx_, "stl", "c0be", stl);
  EXPECT_EQ(r.thumbnail_url, "/previews/c0be/thumbnail.png");
  EXPECT_EQ(r.gltf_model_url, "/previews/c0be/model.glb");
  ASSERT_TRUE(r.bounding_box.has_value());
  ASSERT_TRUE(r.volume.has_value());
  // The fixture is a 20 mm cube, so the box is 20 wide within 0.5, and its volume is well above
  // 1000.
  EXPECT_NEAR(r.bounding_box->size[0], 20, 0.5);
  EXPECT_GT(*r.volume, 1000);
  EXPECT_EQ(Thumbnail("c0be").width, 512);
  // Binary glTF files begin with the four bytes "glTF".
  EXPECT_EQ(testutil::ReadFile(gen_.GlbPath("c0be")).substr(0, 4), "glTF");

  // A second copy, or a forced reindex: the files are reused and the
  // figures come back unchanged.
  Result again = gen_.Generate(ctx_, "stl", "c0be", "");
  EXPECT_EQ(again.gltf_model_url, r.gltf_model_url);
  ASSERT_TRUE(again.bounding_box.has_value());
  EXPECT_EQ(again.bounding_box->min, r.bounding_box->min);
  EXPECT_EQ(again.bounding_box->max, r.bounding_box->max);
  EXPECT_EQ(again.volume, r.volume);

  // The model missing: both are made again, with the figures.
  fs::remove(gen_.GlbPath("c0be"));
  // The bytes are passed again here because the model has to be rebuilt from them.
  Result remade = gen_.Generate(ctx_, "stl", "c0be", stl);
  EXPECT_TRUE(fs::exists(gen_.GlbPath("c0be")));
  EXPECT_TRUE(remade.bounding_box.has_value());
  EXPECT_EQ(remade.volume, r.volume);
  ExpectNoTemporaries();
}

TEST_F(GeneratorTest, ObjMeshAndFailedCadModels) {
  Result obj = gen_.Generate(ctx_, "obj", "0b1", SharedFixture("cad/meshes/box.obj"));
  EXPECT_EQ(obj.gltf_model_url, "/previews/0b1/model.glb");
  EXPECT_TRUE(obj.bounding_box.has_value());

  testutil::StderrCapture err;
  // An OBJ holding only a comment line has no geometry, and the message says so.
  Result bad = gen_.Generate(ctx_, "obj", "0b2", "# nothing here\n");
  // A STEP file with only its opening and closing lines has nothing to build a model from.
  Result step = gen_.Generate(ctx_, "step", "0b3", "ISO-10303-21;\nEND-ISO-10303-21;\n");
  const std::string log = err.Take();
  EXPECT_EQ(bad.thumbnail_url, "/assets/placeholders/cad-generic.png");
  // A failed CAD model gives no model URL and no bounding box, only the generic CAD placeholder.
  EXPECT_EQ(bad.gltf_model_url, "");
  EXPECT_FALSE(bad.bounding_box.has_value());
  EXPECT_EQ(step.thumbnail_url, "/assets/placeholders/cad-generic.png");
  EXPECT_NE(log.find("CAD preview generation failed for hash 0b2: No geometry found in OBJ file"), std::string::npos)
      << log;
  EXPECT_NE(log.find("CAD preview generation failed for hash 0b3"), std::string::npos) << log;
}

TEST_F(GeneratorTest, PdfFirstPage) {
  Result r = gen_.Generate(ctx_, "pdf", "9df", Fixture("pdf/letter.pdf"));
  ASSERT_EQ(r.thumbnail_url, "/previews/9df/thumbnail.png");
  imaging::Image img = Thumbnail("9df");
  EXPECT_EQ(img.width, 512);
  // At a width of 512, a height above 512 shows the page is taller than wide.
  EXPECT_GT(img.height, 512);  // a portrait page

  testutil::StderrCapture err;
  Result bad = gen_.Generate(ctx_, "pdf", "9d0", "%PDF-1.4 broken");
  const std::string log = err.Take();
  EXPECT_EQ(bad.thumbnail_url, "/assets/placeholders/pdf.png");
  EXPECT_NE(log.find("PdfPreviewService"), std::string::npos) << log;
  EXPECT_NE(log.find("PDF thumbnail render failed for hash 9d0"), std::string::npos) << log;
}

TEST_F(GeneratorTest, ShortVideoGivesItsFirstFrame) {
  // Half a second long: the seek to 1 s gives nothing, the second run does.
  const std::string mp4 = Fixture("media/video.mp4");
  Result r = gen_.Generate(ctx_, "video", "7d0", mp4);
  ASSERT_EQ(r.thumbnail_url, "/previews/7d0/thumbnail.png");
  imaging::Image img = Thumbnail("7d0");
  EXPECT_GT(img.width, 0);
  EXPECT_LE(img.width, 512);
  EXPECT_EQ(img.height % 2, 0);
  ExpectNoTemporaries();

  // A large local video by its path.
  const fs::path path = dir_.Write("in/video.mp4", mp4);
  Result by_path = gen_.VideoFile(ctx_, path.string(), "7d1");
  EXPECT_EQ(by_path.thumbnail_url, "/previews/7d1/thumbnail.png");
  EXPECT_TRUE(fs::exists(gen_.PngPath("7d1")));
}

TEST_F(GeneratorTest, MissingFfmpegIsReportedAndGivesThePlaceholder) {
  // For this scope the variable names an ffmpeg binary that does not exist, so every video stage
  // fails.
  testutil::ScopedEnv ffmpeg("FFMPEG_BINARY_PATH", "nuvra-test-no-such-ffmpeg");
  testutil::StderrCapture err;
  Result r = gen_.Generate(ctx_, "video", "7d2", Fixture("media/video.mp4"));
  Result by_path = gen_.VideoFile(ctx_, "/nonexistent/video.mp4", "7d3");
  const std::string log = err.Take();
  EXPECT_EQ(r.thumbnail_url, "/assets/placeholders/video.png");
  EXPECT_NE(log.find("Video thumbnail render failed for hash 7d2: ffmpeg is not available on this platform"),
            std::string::npos)
      << log;
  // A failed render by path gives an empty URL, while Generate gives the video placeholder.
  EXPECT_EQ(by_path.thumbnail_url, "");
  EXPECT_NE(log.find("Video thumbnail render failed for hash 7d3"), std::string::npos) << log;
  ExpectNoTemporaries();
}

TEST_F(GeneratorTest, TextSnippetsAndPlaceholders) {
  Result text = gen_.Generate(ctx_, "plaintext", "7e7", "hello\nworld\n");
  EXPECT_EQ(text.thumbnail_url, "/previews/7e7/thumbnail.png");
  EXPECT_EQ(Thumbnail("7e7").width, 512);

  testutil::StderrCapture err;
  // Text made only of spaces, tabs and newlines is reported as an empty file.
  Result blank = gen_.Generate(ctx_, "plaintext", "7e8", "  \n\t\n");
  Result sw = gen_.Generate(ctx_, "solidworks", "5a1", "not a SolidWorks file");
  const std::string log = err.Take();
  EXPECT_EQ(blank.thumbnail_url, "/assets/placeholders/plaintext.png");
  EXPECT_NE(log.find("Text thumbnail render failed for hash 7e8: File is empty"), std::string::npos) << log;
  EXPECT_EQ(sw.thumbnail_url, "/assets/placeholders/solidworks.png");

  // Types without a stage, code included, get their placeholder.
  EXPECT_EQ(gen_.Generate(ctx_, "code", "c0de", "int x;").thumbnail_url, "/assets/placeholders/code.png");
  EXPECT_EQ(gen_.Generate(ctx_, "mystery", "c0df", "x").thumbnail_url, "/assets/placeholders/unknown.png");
  // A hash that could leave the previews folder gets no file.
  EXPECT_EQ(gen_.Generate(ctx_, "plaintext", "../x", "text").thumbnail_url, "/assets/placeholders/plaintext.png");
  // The check looks one level above the temporary folder, where "../x" would have led.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.png"));
}

TEST(FactsTest, RoundTripAndDamage) {
  Facts f;
  // The four triples are min, max, size and center, consistent with each other: size is max minus
  // min, and center is their midpoint.
  f.bounding_box = cad::BoundingBox{{-1.5, 0, 2}, {1.5, 3, 4.25}, {3, 3, 2.25}, {0, 1.5, 3.125}};
  // 0.1 + 0.2 is not exactly 0.3 as a double, so the exact comparison checks that the JSON keeps
  // full precision.
  f.volume = 0.1 + 0.2;
  f.perceptual_hash = std::string(64, 'a');
  Facts back = ParseFacts(FactsJSON(f));
  ASSERT_TRUE(back.bounding_box.has_value());
  EXPECT_EQ(back.bounding_box->center, f.bounding_box->center);
  EXPECT_EQ(back.volume, f.volume);
  EXPECT_EQ(back.perceptual_hash, f.perceptual_hash);
  // Four damaged inputs: empty text, an unclosed object, an array, and a box whose min has two
  // numbers next to a string volume. Each must give neither a box nor a volume.
  for (const char* damaged : {"", "{", "[]", R"({"boundingBox":{"min":[1,2]},"volume":"x"})"}) {
    Facts d = ParseFacts(damaged);
    EXPECT_FALSE(d.bounding_box.has_value()) << damaged;
    EXPECT_FALSE(d.volume.has_value()) << damaged;
  }
}

}  // namespace
}  // namespace nuvra::preview
