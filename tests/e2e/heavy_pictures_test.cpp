// Pictures that claim far more than their bytes hold, or decode to far more
// than their files: giant blank PNGs and TIFFs, Word files holding them,
// very tall pictures, a TIFF of one huge tile, JPEGs that lie about their
// size or their scans, HEIC grids of one shared tile, and PDFs drawing a
// JPEG that claims 28000 pixels a side. Indexed as a user's folders with the
// resource budget off, every file is catalogued and the worker (and its PDF
// helpers) stay within their memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/heavy_folder_support.h"
#include "imaging/heavy_pictures.h"
#include "office/zip_writer.h"
#include "pdfx/huge_jpeg_pdf.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr long kMiB = 1024;  // in kB

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A Word document of one sentence holding a picture.
std::string DocxWithPicture(const std::string& sentence, const std::string& png) {
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/><Override "
      "PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      sentence + "</w:t></w:r></w:p></w:body></w:document>";
  return office::testing::MakeZip(
      {{"[Content_Types].xml", types}, {"word/document.xml", document}, {"word/media/image1.png", png}});
}

struct Catalogued {
  std::string hash, thumbnail_url, metadata;
};

class HeavyPicturesTest : public HeavyFolderTest {
 protected:
  // Every row of indexed_files by file name.
  std::map<std::string, Catalogued> Rows() {
    std::map<std::string, Catalogued> out;
    const std::string rows = QueryRows(
        backend_->db_path(),
        "SELECT filename || char(31) || content_hash || char(31) || coalesce(thumbnail_url, '') || char(31) || "
        "replace(replace(metadata, char(10), ' '), char(13), ' ') FROM indexed_files");
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      const std::string line = rows.substr(at, end - at);
      std::vector<std::string> cols;
      for (size_t c = 0;;) {
        const size_t sep = line.find('\x1f', c);
        cols.push_back(line.substr(c, sep == std::string::npos ? std::string::npos : sep - c));
        if (sep == std::string::npos) break;
        c = sep + 1;
      }
      if (cols.size() == 4) out[cols[0]] = {cols[1], cols[2], cols[3]};
      at = end + 1;
    }
    return out;
  }

  // Indexes the folder and checks the job, the worker and its peak.
  void IndexAndCheck(const fs::path& root, long peak_kib) {
    ASSERT_NO_FATAL_FAILURE(StartWithWorker());
    const std::optional<pid_t> worker = worker_;
    jsonobj::Value job;
    ASSERT_TRUE(IndexFolder(root, job).has_value()) << jsonobj::ToJSON(job);
    EXPECT_EQ(Text(job.Find("status")), "completed") << jsonobj::ToJSON(job);
    EXPECT_EQ(WorkerOf(backend_->process().pid()), worker) << "the worker was replaced";
    const long peak = StatusKiB(*worker, "VmHWM");
    ASSERT_GT(peak, 0) << "the worker is gone";
    std::printf("worker peak %ld kB\n", peak);
    if (!kSanitized) {
      EXPECT_LT(peak, peak_kib) << "worker peak resident memory " << peak << " kB";
    }
  }

  static bool HasThumbnail(const Catalogued& c) {
    return !c.hash.empty() && c.thumbnail_url.find(c.hash) != std::string::npos;
  }
};

// Under AddressSanitizer the pictures are smaller: its shadow memory and
// checks make the full sizes take far too long, and its peaks are not ours.
constexpr int kGiant = kSanitized ? 4096 : 16384;

TEST_F(HeavyPicturesTest, GiantPngsTiffsAndWordFilesHoldingThemKeepTheWorkerUnderAGigabyte) {
  const fs::path root = dir_.path() / "Giants";
  fs::create_directories(root);
  const std::string png = imaging::testing::BlankPng(kGiant, kGiant, true);
  const std::string tiff = imaging::testing::DeflateTiff(kGiant, kGiant);
  for (int i = 1; i <= 2; ++i) {
    Write(root / fmt::format("giant-{}.png", i), png + std::string(i, '\0'));  // distinct hashes
    Write(root / fmt::format("giant-{}.tif", i), tiff + std::string(i, '\0'));
    Write(root / fmt::format("holds-a-giant-{}.docx", i),
          DocxWithPicture(fmt::format("Lighthouse keeper ledger number {}", i), png));
  }
  ASSERT_NO_FATAL_FAILURE(IndexAndCheck(root, 1024 * kMiB));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 6u);
  for (const char* name : {"giant-1.png", "giant-2.png", "giant-1.tif", "giant-2.tif"}) {
    ASSERT_TRUE(rows.contains(name)) << name;
    EXPECT_TRUE(HasThumbnail(rows.at(name))) << name << ": " << rows.at(name).thumbnail_url;
  }
  for (int i = 1; i <= 2; ++i) {
    const std::string name = fmt::format("holds-a-giant-{}.docx", i);
    ASSERT_TRUE(rows.contains(name)) << name;
    EXPECT_NE(rows.at(name).metadata.find(fmt::format("Lighthouse keeper ledger number {}", i)), std::string::npos)
        << rows.at(name).metadata.substr(0, 2000);
  }
}

TEST_F(HeavyPicturesTest, PicturesThatLieAboutTheirSizeAreCataloguedWithinAGigabyte) {
  const fs::path root = dir_.path() / "Liars";
  fs::create_directories(root);
  const int tall = kSanitized ? 65535 : 524287;
  const std::string tall_png = imaging::testing::TallOneBitPng(512, tall);
  for (int i = 1; i <= 3; ++i) Write(root / fmt::format("tall-{}.png", i), tall_png + std::string(i, '\0'));
  const std::string tile = imaging::testing::TiffInOneHugeTile(256, 256, 32768);
  for (int i = 1; i <= 2; ++i) Write(root / fmt::format("one-tile-{}.tif", i), tile + std::string(i, '\0'));
  const std::string empty = imaging::testing::EmptyProgressiveJpeg(16384, 16384);
  for (int i = 1; i <= 3; ++i) Write(root / fmt::format("empty-claim-{}.jpg", i), empty + std::string(i, '\0'));
  Write(root / "many-scans.jpg", imaging::testing::ManyScansJpeg(900));

  ASSERT_NO_FATAL_FAILURE(IndexAndCheck(root, 1024 * kMiB));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 9u);
  for (int i = 1; i <= 3; ++i) {
    const std::string name = fmt::format("tall-{}.png", i);
    ASSERT_TRUE(rows.contains(name)) << name;
    EXPECT_TRUE(HasThumbnail(rows.at(name))) << name << ": " << rows.at(name).thumbnail_url;
  }
}

TEST_F(HeavyPicturesTest, HeicGridsOfOneSharedTileDecodeOneAtATime) {
  const fs::path root = dir_.path() / "Grids";
  fs::create_directories(root);
  const std::string heic = imaging::testing::HeicGridOfOneTile(kSanitized ? 4 : 16, 1024);
  for (int i = 1; i <= 3; ++i) Write(root / fmt::format("grid-{}.heic", i), heic + std::string(i, '\0'));
  ASSERT_NO_FATAL_FAILURE(IndexAndCheck(root, 2560 * kMiB));
  EXPECT_EQ(Rows().size(), 3u);
}

// The resident memory of every PDF helper of the machine, summed.
long PdfHelpersKiB() {
  long sum = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string program;
    if (!std::getline(comm, program) || program != "nuvra-pdfx") continue;
    const long rss = StatusKiB(static_cast<pid_t>(std::stol(name)), "VmRSS");
    if (rss > 0) sum += rss;
  }
  return sum;
}

TEST_F(HeavyPicturesTest, PdfsDrawingAHugeJpegKeepTheirHelpersWithinTheirBound) {
  const fs::path root = dir_.path() / "Drawings";
  fs::create_directories(root);
  const std::string pdf = pdfx::testing::PdfDrawingHugeJpeg(28000);
  for (int i = 1; i <= 2; ++i) Write(root / fmt::format("drawing-{}.pdf", i), pdf + std::string(i, '\n'));
  // The helpers' resident memory, summed, looked at while the job runs.
  std::atomic<bool> done{false};
  std::atomic<long> helpers_peak{0};
  std::jthread sampler([&] {
    while (!done) {
      helpers_peak = std::max(helpers_peak.load(), PdfHelpersKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_NO_FATAL_FAILURE(IndexAndCheck(root, 1024 * kMiB));
  done = true;
  sampler.join();
  std::printf("PDF helpers' peak together %ld kB\n", helpers_peak.load());
  if (!kSanitized) {
    EXPECT_LT(helpers_peak.load(), 1536 * kMiB);
  }
  // Their renders fail; their text is still read.
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& [name, row] : rows) {
    EXPECT_NE(row.metadata.find("Huge picture page"), std::string::npos) << name << ": " << row.metadata;
  }
}

}  // namespace
}  // namespace nuvra::e2e
