// Previews end to end over the line protocol: the built backend indexes a
// folder with a turned photo, a PDF, a short video, a Photoshop document, an STL
// model and a text file through its worker; every file's row then carries
// its thumbnail address, the preview channels serve the files to their
// owner only, and a forced reindex keeps the model's measured figures.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/base64.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "e2e/e2e_support.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Backend;
using testing::Issuer;

// Polls the check for up to 120 s, long enough for indexing and previews on a slow machine.
bool Eventually(const std::function<bool()>& done) { return PollUntil(done, std::chrono::seconds(120)); }

std::string Fixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures" / relative);
}

// Width and height from a PNG's header; {0, 0} when it is no PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // A PNG begins with its eight-byte signature and then the IHDR chunk, whose 4-byte length and
  // 4-byte type fill bytes 8 to 15, so the width sits at byte 16 and the height at byte 20;
  // anything under 24 bytes cannot hold both.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return {0, 0};
  // Reads four bytes as a big-endian unsigned number, the byte order PNG uses.
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(png[at])} << 24) | (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(png[at + 3])};
  };
  return {be32(16), be32(20)};
}

class PreviewsEndToEndTest : public LocalServersTest {
 protected:
  // Each test gets its own backend, with search data in the test's temporary folder and the PDF
  // helper taken from this build's binaries.
  void SetUp() override {
    StartBackend(true, {"ENCRYPTION_KEY=8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d",
                        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
                        "NUVRA_PDF_HELPER_PATH=" + (testutil::BinDir() / "nuvra-pdfx").string()});
  }

  static bool Ok(const jsonobj::Value& reply) { return reply.Find("ok") && reply.Find("ok")->bool_value(); }

  // Returns -1 while any job of the location is still pending, processing or running, or when the
  // request fails; otherwise it returns the number of completed jobs. For example, [completed,
  // processing] gives -1 and [completed, failed] gives 1, so a wait for ">= n" only ends once
  // nothing is in flight.
  int CompletedJobs(const std::string& location) {
    jsonobj::Value jobs = Request("storage.jobs", "[" + jsonobj::QuoteString(location) + "]");
    if (!Ok(jobs)) return -1;
    int completed = 0;
    for (const auto& j : jobs.Find("data")->items()) {
      const std::string s = j.Find("status") ? j.Find("status")->string_value() : "";
      if (s == "pending" || s == "processing" || s == "running") return -1;
      if (s == "completed") ++completed;
    }
    return completed;
  }

  // filename -> the row's columns, "|"-joined.
  std::map<std::string, std::string> Rows(const std::string& columns) {
    std::map<std::string, std::string> out;
    sqlite3* conn = nullptr;
    // The database is opened read-only, and the busy timeout lets the read wait out the backend's
    // own writes instead of failing at once.
    if (sqlite3_open_v2(backend_->db_path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 5000);
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT filename, " + columns + " FROM indexed_files";
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        // Columns after the filename are joined with "|", and NULL becomes the text "NULL". Rows
        // are keyed by filename, so a later row with the same name replaces an earlier one.
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::string row;
          for (int c = 1; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row += (c > 1 ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
          }
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = row;
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  // The decoded buffer of a preview reply; empty when it failed.
  std::string Buffer(const jsonobj::Value& reply) {
    // Yields an empty string both for a failed reply and for a buffer that is not valid base64.
    if (!Ok(reply)) return "";
    auto bytes = base::Base64Decode(reply.Find("data")->Find("buffer")->string_value());
    return bytes ? *bytes : "";
  }
};

TEST_F(PreviewsEndToEndTest, IndexedFilesGetTheirPreviewsAndOnlyTheirOwnerSeesThem) {
  const fs::path root = dir_.path() / "Work";
  // Stored 16 x 24 with Exif orientation 6: upright it is 24 x 16.
  dir_.Write("Work/turned.jpg", Fixture("imaging/orient-6.jpg"));
  dir_.Write("Work/letter.pdf", Fixture("pdf/letter.pdf"));
  dir_.Write("Work/clip.mp4", Fixture("media/video.mp4"));
  dir_.Write("Work/layers.psd", Fixture("imaging/layers.psd"));
  dir_.Write("Work/cube.stl", testutil::ReadFile(fs::path(NUVRA_SHARED_FIXTURES) / "cad/meshes/20mm-xyz-cube.stl"));
  dir_.Write("Work/notes.txt", "Previews for every file.\n\tIndented line.\n");

  jsonobj::Value connected = Request(
      "storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(root.string()) + "}]");
  ASSERT_TRUE(Ok(connected)) << jsonobj::ToJSON(connected);
  const std::string location = connected.Find("data")->Find("location")->Find("id")->string_value();
  ASSERT_TRUE(Eventually([&] { return CompletedJobs(location) >= 1; }));

  // Every row must read "hash|/previews/hash/thumbnail.png|model", where model is
  // "/previews/hash/model.glb" only for the STL file and "NULL" for the others.
  auto rows = Rows("content_hash, thumbnail_url, gltf_model_url");
  ASSERT_EQ(rows.size(), 6u);
  std::map<std::string, std::string> hash_of;
  for (const auto& [name, row] : rows) {
    const std::string hash = row.substr(0, row.find('|'));
    hash_of[name] = hash;
    const std::string model = name == "cube.stl" ? "/previews/" + hash + "/model.glb" : "NULL";
    EXPECT_EQ(row, hash + "|/previews/" + hash + "/thumbnail.png|" + model) << name;

    // Every file type gets a thumbnail at most 512 pixels wide. The photo's 24 x 16 shows that its
    // Exif turn was applied before scaling.
    const std::string png = Buffer(Request("preview.thumbnail", "[" + jsonobj::QuoteString(hash) + "]"));
    auto [w, h] = PngSize(png);
    EXPECT_GT(w, 0u) << name;
    EXPECT_LE(w, 512u) << name;
    if (name == "turned.jpg") {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(24u, 16u)) << "upright";
    }
  }

  // A binary glTF file starts with the four bytes "glTF".
  const std::string glb = Buffer(Request("preview.model", "[" + jsonobj::QuoteString(hash_of["cube.stl"]) + "]"));
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  // The Khronos validator accepts the model (when node has it installed).
  const std::string glb_file = dir_.Write("cube.glb", glb).string();
  // Without node the script prints SKIP and exits 0, so only an installed validator can fail this
  // check. Its verdict is read from a line that starts with the file's path followed by a 0 field.
  auto validated = testutil::RunProcess(
      {"/bin/sh", "-c",
       "command -v node >/dev/null || { echo SKIP no node; exit 0; }; NODE_PATH=\"$(npm root -g 2>/dev/null)\" exec node " +
           std::string(NUVRA_SOURCE_DIR) + "/tests/cad/gltf_validate.js '" + glb_file + "'"});
  EXPECT_EQ(validated.exit_code, 0) << validated.err;
  if (validated.out.rfind("SKIP", 0) != 0) {
    EXPECT_EQ(validated.out.rfind(glb_file + "\t0\t", 0), 0u) << validated.out;
  }

  // Turns an error reply into "statusCode message", or "ok" when the reply carries no error.
  auto error_text = [](const jsonobj::Value& reply) {
    const jsonobj::Value* e = reply.Find("error");
    return e ? fmt::format("{} {}", e->Find("statusCode")->number_text(), e->Find("message")->string_value()) : "ok";
  };
  // Another user asking for a hash this owner has gets the same 404 as a hash that does not exist.
  const std::string other = Issuer().Token("user-2", "two@example.com");
  EXPECT_EQ(error_text(Request("preview.thumbnail", "[" + jsonobj::QuoteString(hash_of["notes.txt"]) + "]", other)),
            "404 Preview not found");
  // A reference that tries to climb out of the preview folder is refused before any lookup.
  EXPECT_EQ(error_text(Request("preview.thumbnail", "[\"../data\"]")), "404 Invalid preview reference");
  EXPECT_EQ(error_text(Request("preview.model", "[" + jsonobj::QuoteString(hash_of["notes.txt"]) + "]")),
            "404 Model not found");

  // A forced reindex of the model reuses its files and keeps its figures.
  const auto before = Rows("json_extract(metadata, '$.boundingBox'), json_extract(metadata, '$.volume')");
  // The fixture cube is 20 mm on a side, so its bounding box size starts at 20.
  ASSERT_NE(before.at("cube.stl").find("\"size\":[20"), std::string::npos) << before.at("cube.stl");
  std::string cube_id = Rows("id").at("cube.stl");
  ASSERT_TRUE(Ok(Request("files.reindex", "[" + jsonobj::QuoteString(cube_id) + "]")));
  // The forced reindex is a second job, so the wait is for two completed jobs with none still in
  // flight.
  ASSERT_TRUE(Eventually([&] { return CompletedJobs(location) >= 2; }));
  EXPECT_EQ(Rows("json_extract(metadata, '$.boundingBox'), json_extract(metadata, '$.volume')").at("cube.stl"),
            before.at("cube.stl"));
}

}  // namespace
}  // namespace nuvra::e2e
