// Text in pictures: the choice and preparation of pictures, the cleaning and
// acceptance rules, the switch-off after an engine failure, and tesseract on
// pictures with known words.
#include "ocr/picture_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// After <cstdio>: the library's header uses FILE and size_t without them.

#include "imaging/decode.h"
#include "imaging/heavy_pictures.h"
#include "imaging/memory_cap.h"
#include "imaging/memory_reserve.h"
#include "imaging/picture_writers.h"
#include "imaging/png_encode.h"
#include "imaging/scale.h"
#include "ocr/engine.h"
#include "ocr/words_jpeg.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::ocr {
namespace {

namespace fs = std::filesystem;
using office::testing::MakeZip;
using office::testing::ZipEntry;

const fs::path kFixtures = fs::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures" / "ocr";

// Text in pictures waits while other programs keep the machine busy (the
// gate reads its setting once, at its first use): these tests read pictures
// whatever else the machine runs.
[[maybe_unused]] const bool kNoLoadGate = [] { return ::setenv("TOVK_HEADROOM", "off", 1) == 0; }();

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// An opaque or half-transparent PNG of the given size.
std::string Png(int w, int h, uint8_t alpha = 255) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, alpha);
  auto png = imaging::EncodePNG(rgba, w, h);
  EXPECT_TRUE(png.has_value());
  return png.value_or("");
}

TEST(CleanOCRTextTest, Lines) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Hello \t  world  \n12\n\n ab cd \n", "Hello world\nab cd"},
      {"7\n- -\nPage 3", "Page 3"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x85\xA0\xE2\x85\xA1\n", "\xC3\xA9t\xC3\xA9 \xE2\x85\xA0\xE2\x85\xA1"},  // letters, Roman numerals
      {"\xC2\xA0 abc \xC2\xA0", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanOCRText(c.in), c.want) << c.in;
}

TEST(PictureCandidatesTest, Extensions) {
  EXPECT_TRUE(IsOfficeOCRCandidate("Report.DOCX"));
  EXPECT_TRUE(IsOfficeOCRCandidate("deck.pptm"));
  EXPECT_FALSE(IsOfficeOCRCandidate("old.doc"));
  EXPECT_TRUE(IsImageOCRCandidate("scan.TIFF"));
  EXPECT_TRUE(IsImageOCRCandidate("x.avif"));
  EXPECT_FALSE(IsImageOCRCandidate("x.psd"));
}

TEST(PrepareOCRImageTest, SizesAndFormats) {
  // A narrow opaque PNG: too short for an office picture, fine as a file.
  std::string narrow = Png(150, 1000);
  EXPECT_FALSE(PrepareOCRImage(narrow, kOfficeMinSide).has_value());
  auto as_file = PrepareOCRImage(narrow, kImageFileMinSide);
  ASSERT_TRUE(as_file.has_value());
  EXPECT_EQ(*as_file, narrow);  // handed over unchanged
  // Longer side under 200: refused whatever the minimum.
  EXPECT_FALSE(PrepareOCRImage(Png(100, 150), kImageFileMinSide).has_value());
  // Transparency: re-encoded at a longer side of at most 2000, over white.
  auto big = PrepareOCRImage(Png(4000, 3000, 0), kOfficeMinSide);
  ASSERT_TRUE(big.has_value());
  auto img = imaging::Decode(Bytes(*big));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 2000);
  EXPECT_EQ(img->height, 1500);
  EXPECT_EQ(img->pix[0], 255);
  EXPECT_EQ(img->pix[3], 255);
  EXPECT_FALSE(imaging::PNGHasAlpha(Bytes(*big)) && img->pix[3] != 255);
  // Not a picture.
  EXPECT_FALSE(PrepareOCRImage("GIF89a broken", kImageFileMinSide).has_value());
  EXPECT_FALSE(PrepareOCRImage("\xFF\xD8\xFF cut", kImageFileMinSide).has_value());
}

TEST(LargestOfficeImagesTest, EightLargestWithinLimits) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 10; ++i) {
    entries.emplace_back("word/media/image" + std::to_string(i) + ".png", std::string(50000 + i * 1000, 'x'));
  }
  entries.emplace_back("word/media/logo.png", std::string(10000, 'x'));        // under 12 KiB
  entries.emplace_back("word/media/huge.jpg", std::string(21000000, 'x'));     // over 20 MiB
  entries.emplace_back("word/media/chart.emf", std::string(90000, 'x'));       // not a picture extension
  entries.emplace_back("ppt/media/other.png", std::string(90000, 'x'));        // another folder
  entries.emplace_back("word/media/liar.png", std::string(30000, 'x'));
  entries.back().DeclaredSize(0);                                              // declared 0: read to check
  std::string zip = MakeZip(entries);
  auto got = LargestOfficeImages(zip, "word/media/");
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"word/media/image9.png", "word/media/image8.png",
                                             "word/media/image7.png", "word/media/image6.png",
                                             "word/media/image5.png", "word/media/image4.png",
                                             "word/media/image3.png", "word/media/image2.png"}));
  EXPECT_TRUE(LargestOfficeImages("not a zip", "word/media/").empty());
}

// A recogniser that answers from a script and counts its calls.
struct FakeEngine {
  std::atomic<int> calls{0};
  Recognition answer;
  PictureText::RecognizeFn Fn() {
    return [this](const base::Context&, std::string_view) {
      ++calls;
      return answer;
    };
  }
};

TEST(PictureTextTest, AcceptanceRules) {
  const std::string pic = Png(300, 300);
  struct Case {
    const char* text;
    double confidence;
    const char* want;
  };
  const Case cases[] = {
      {"three good words", 95, "three good words"},
      {"two words", 95, ""},
      {"three good words", 59.9, ""},
      {"4\nab cd ef\n", 60, "ab cd ef"},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    fake.answer.text = c.text;
    fake.answer.confidence = c.confidence;
    PictureText pt(fake.Fn());
    EXPECT_EQ(pt.ImageText(Bg(), pic, "scan.png"), c.want) << c.text;
  }
  FakeEngine fake;
  fake.answer.text = "three good words";
  fake.answer.confidence = 90;
  PictureText pt(fake.Fn());
  // Not a picture file, or over 20 MiB: the engine is not asked.
  EXPECT_EQ(pt.ImageText(Bg(), pic, "scan.pdf"), "");
  EXPECT_EQ(pt.ImageText(Bg(), std::string(kImageMaxBytes + 1, 'x'), "big.png"), "");
  EXPECT_EQ(fake.calls.load(), 0);
  // Two office pictures: both texts, joined by an empty line.
  std::string zip = MakeZip({{"word/media/a.png", Png(400, 400) + std::string(20000, '\0')},
                             {"word/media/b.png", Png(400, 400) + std::string(30000, '\0')}});
  EXPECT_EQ(pt.OfficeImageText(Bg(), zip, "r.docx"), "three good words\n\nthree good words");
  EXPECT_EQ(fake.calls.load(), 2);
  // A picture the engine cannot read is skipped.
  fake.answer.error = Error("bad picture");
  EXPECT_EQ(pt.ImageText(Bg(), pic, "scan.png"), "");
  EXPECT_FALSE(pt.SwitchedOff());
}

TEST(PictureTextTest, EngineThatCannotStartSwitchesOff) {
  FakeEngine fake;
  fake.answer.unavailable = Error("no OCR engine available: no data");
  PictureText pt(fake.Fn());
  const std::string pic = Png(300, 300);
  EXPECT_EQ(pt.ImageText(Bg(), pic, "a.png"), "");
  EXPECT_TRUE(pt.SwitchedOff());
  EXPECT_EQ(pt.ImageText(Bg(), pic, "b.png"), "");
  EXPECT_EQ(fake.calls.load(), 1);
}

TEST(EngineTest, MissingLanguageDataIsUnavailable) {
  testutil::TempDir empty;
  auto e = Engine::Load(empty.path().string(), 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message().find("language data"), std::string::npos) << e.error().message();
}

TEST(EngineTest, TesseractReadsKnownWords) {
  auto engine = Engine::Load("", 2);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  PictureText pt([&](const base::Context& ctx, std::string_view b) { return (*engine)->Recognize(ctx, b); });
  const std::string words = pt.ImageText(Bg(), testutil::ReadFile(kFixtures / "words.png"), "words.png");
  EXPECT_NE(words.find("Harbour survey invoice"), std::string::npos) << words;
  EXPECT_NE(words.find("Quarterly total approved"), std::string::npos) << words;
  EXPECT_EQ(pt.ImageText(Bg(), testutil::ReadFile(kFixtures / "blank.png"), "blank.png"), "");
  const std::string in_docx = pt.OfficeImageText(Bg(), testutil::ReadFile(kFixtures / "words.docx"), "words.docx");
  EXPECT_NE(in_docx.find("Seventeen boats inspected"), std::string::npos) << in_docx;
  EXPECT_EQ((*engine)->Recognize(Bg(), "").error->message(), "empty image");
}

// The caller's context, with the file's budget as its deadline, is the one
// the engine gets: the job cancelled while a picture is read reaches that
// recognition, and the next picture is not started.
TEST(PictureTextTest, TheCallersContextReachesTheEngine) {
  const base::Context job = base::Context::Background().WithCancel();
  int calls = 0;
  bool deadline_within_budget = false, saw_cancel = false;
  PictureText pt([&](const base::Context& ctx, std::string_view) {
    ++calls;
    const auto deadline = ctx.Deadline();
    deadline_within_budget = deadline && *deadline <= base::Context::Clock::now() + kFileRecognitionBudget;
    job.Cancel();
    saw_cancel = ctx.Done();
    Recognition r;
    r.text = "three good words";
    r.confidence = 90;
    return r;
  });
  std::string zip = MakeZip({{"word/media/a.png", Png(400, 400) + std::string(20000, '\0')},
                             {"word/media/b.png", Png(400, 400) + std::string(30000, '\0')}});
  EXPECT_EQ(pt.OfficeImageText(job, zip, "r.docx"), "three good words");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(deadline_within_budget);
  EXPECT_TRUE(saw_cancel);
}

// A picture whose decode waits in the memory line for longer than the file's
// whole recognition time still has its words read: waiting is not reading.
// The recogniser answers unless its context has ended; each reserve function
// grants only once the recognition time has passed since it was asked.
TEST(PictureTextTest, WaitingForMemoryIsNotRecognitionTime) {
  // Many times what the decode, scaling and encoding of the picture take
  // (about 0.1 s); the waits are longer.
  const std::chrono::seconds budget(6);
  // A BMP decodes whole, and this one reserves (16 MiB of RGBA); wide, so
  // that little is left of it at 2000 pixels.
  const int w = 4096, h = 1025;
  const std::string bmp = imaging::testing::WriteBmp(w, h, 24, false, [](int, uint8_t* row) {
    std::memset(row, 0xFF, size_t{3} * w);
  });
  ASSERT_GE(int64_t{4} * w * h, imaging::kSmallestReservation);
  PictureText pt(
      [](const base::Context& ctx, std::string_view) {
        Recognition r;
        if (ctx.Done()) {
          r.error = Error("text recognition stopped");
          return r;
        }
        r.text = "three good words";
        r.confidence = 90;
        return r;
      },
      budget);
  int asked = 0;
  const auto wait_out_the_budget = [&] {
    ++asked;
    const auto until = base::Context::Clock::now() + budget;
    while (base::Context::Clock::now() <= until) std::this_thread::sleep_until(until);
  };
  const struct {
    const char* name;
    imaging::ReserveFunction single;
    imaging::ReservePartsFunction parts;
  } scopes[] = {
      {"the decode's parts in one ask", {},
       [&](int64_t, int64_t) -> Result<imaging::DecodeHolds> {
         wait_out_the_budget();
         return imaging::DecodeHolds{};
       }},
      {"one ask a part",
       [&](int64_t) -> Result<imaging::MemoryHold> {
         wait_out_the_budget();
         return imaging::MemoryHold();
       },
       {}},
  };
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.name);
    asked = 0;
    imaging::MemoryReserveScope scope(s.single, {}, s.parts);
    EXPECT_EQ(pt.ImageText(Bg(), bmp, "scan.bmp"), "three good words");
    EXPECT_EQ(asked, 1);
  }
}

TEST(EngineTest, LargePicturesAreReducedAndStillRead) {
  // Nine thousand by six thousand, the words five times their size.
  const std::string jpeg = testing::WordsJpeg({.width = 9000, .height = 6000, .zoom = 5});
  ASSERT_LT(jpeg.size(), kImageMaxBytes);
  auto picture = PictureForRecognition(jpeg);
  ASSERT_TRUE(picture.has_value()) << picture.error().message();
  const int64_t pixels = int64_t{picture->width} * picture->height;
  EXPECT_LE(pixels, kMaxRecognitionPixels);
  EXPECT_GT(pixels, kMaxRecognitionPixels * 99 / 100);
  EXPECT_NEAR(static_cast<double>(picture->width) / picture->height, 1.5, 0.01);

  auto engine = Engine::Load("", 1);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  Recognition r = (*engine)->Recognize(Bg(), jpeg);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_NE(r.text.find("Harbour survey invoice"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Quarterly total approved"), std::string::npos) << r.text;
}

// A picture larger than tesseract needs is scaled as its rows are decoded:
// a 16384 x 16384 PNG (1 GiB decoded) within a 128 MiB address space, and a
// picture just above the bound gives the whole decode's pixels scaled.
TEST(EngineTest, LargePicturesAreScaledAsTheyAreDecoded) {
  const std::string huge = imaging::testing::BlankPng(16384, 16384);
  auto reduced = [&] {
    auto picture = PictureForRecognition(huge);
    return picture && picture->width == picture->height &&
           int64_t{picture->width} * picture->height <= kMaxRecognitionPixels;
  };
  if (imaging::testing::kCanCapMemory) {
    EXPECT_TRUE(imaging::testing::UnderMemoryCap(size_t{128} << 20, reduced));
  } else {
    EXPECT_TRUE(reduced());
  }

  const int w = 4200, h = 3100;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const size_t p = i / 4;
    rgba[i] = static_cast<uint8_t>(p % w * 255 / w);
    rgba[i + 1] = static_cast<uint8_t>(p / w * 255 / h);
    rgba[i + 2] = static_cast<uint8_t>((p % 7) * 30);
    rgba[i + 3] = static_cast<uint8_t>(255 - p % 97);
  }
  const std::string png = *imaging::EncodePNG(rgba, w, h);
  auto picture = PictureForRecognition(png);
  ASSERT_TRUE(picture) << picture.error().message();
  ASSERT_LT(picture->width, w);
  auto whole = imaging::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(picture->pix == imaging::Scale(*whole, picture->width, picture->height, imaging::kWhite).pix);
}

// A scan whose directory comes first, cut inside a strip below its words:
// decoded by rows for recognition it is the whole decode's picture, and its
// words are read from it as from that picture.
TEST(EngineTest, CutScanIsReadAsItsWholeDecode) {
  auto words = imaging::Decode(Bytes(testutil::ReadFile(kFixtures / "words.png")));
  ASSERT_TRUE(words) << words.error().message();
  // The words on top, white below; strips of 64 rows, the cut in the eighth.
  const int w = words->width, h = 2 * words->height;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 255);
  for (int y = 0; y < words->height; ++y) {
    for (int x = 0; x < w; ++x) std::memcpy(&rgb[(static_cast<size_t>(y) * w + x) * 3], words->At(x, y), 3);
  }
  const std::string cut = imaging::testing::CutInsideStrip(imaging::testing::DirectoryFirstTiff(rgb, w, h, 64), 7);
  auto whole = imaging::Decode(Bytes(cut));
  ASSERT_TRUE(whole) << whole.error().message();
  auto picture = PictureForRecognition(cut);
  ASSERT_TRUE(picture) << picture.error().message();
  ASSERT_EQ(picture->width, whole->width);
  ASSERT_EQ(picture->height, whole->height);
  EXPECT_TRUE(picture->pix == whole->pix);

  auto engine = Engine::Load("", 1);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  PictureText pt([&](const base::Context& ctx, std::string_view b) { return (*engine)->Recognize(ctx, b); });
  const std::string text = pt.ImageText(Bg(), cut, "scan.tif");
  EXPECT_NE(text.find("Harbour survey invoice"), std::string::npos) << text;
  auto png = imaging::EncodePNG(*whole);
  ASSERT_TRUE(png);
  EXPECT_EQ(text, pt.ImageText(Bg(), *png, "scan.png"));
}

// A JPEG handed to the engine as it is may wait for memory in the engine's
// own decode (a progressive one reserves its coefficients): that wait moves
// the recognition's deadline later, so the words are still read.
TEST(EngineTest, WaitingForMemoryInTheEnginesDecodeIsNotRecognitionTime) {
  auto engine = Engine::Load("", 1);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  const std::string jpeg = testing::WordsJpeg({.width = 4000, .height = 3000, .zoom = 3, .progressive = true});
  // The recognition's own time once the wait is over: many times what
  // recognising the picture takes, even under a sanitizer on a busy
  // machine (2 s here; 15 s with AddressSanitizer and the suite running).
  const std::chrono::seconds budget(30);
  int asked = 0;
  imaging::MemoryReserveScope scope([&](int64_t bytes) -> Result<imaging::MemoryHold> {
    EXPECT_GE(bytes, imaging::kSmallestReservation);
    ++asked;
    const auto until = base::Context::Clock::now() + budget;
    while (base::Context::Clock::now() <= until) std::this_thread::sleep_until(until);
    return imaging::MemoryHold();
  });
  const base::Context ctx = base::Context::Background().WithTimeout(budget);
  Recognition r = (*engine)->Recognize(ctx, jpeg);
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_NE(r.text.find("Harbour survey invoice"), std::string::npos) << r.text;
}

// Tesseract's monitor asks the context between words: a recognition whose
// context has ended (cancelled, or past its deadline) stops with an error and
// no text, and the recogniser serves the next call.
TEST(EngineTest, AnEndedContextStopsTheRecognition) {
  auto engine = Engine::Load("", 1);
  if (!engine) GTEST_SKIP() << "no tesseract language data: " << engine.error().message();
  const std::string words = testutil::ReadFile(kFixtures / "words.png");
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const base::Context expired = base::Context::Background().WithDeadline(base::Context::Clock::now());
  for (const base::Context* ctx : {&cancelled, &expired}) {
    Recognition r = (*engine)->Recognize(*ctx, words);
    ASSERT_TRUE(r.error.has_value()) << r.text;
    EXPECT_TRUE(r.error->message().starts_with("text recognition stopped: ")) << r.error->message();
    EXPECT_EQ(r.text, "");
  }
  Recognition r = (*engine)->Recognize(Bg(), words);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_NE(r.text.find("Harbour survey invoice"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace nuvra::ocr
