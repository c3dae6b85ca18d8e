// The file channels over the line protocol: the built executable with pipes
// on its standard streams, two users, and a folder of user-1 catalogued by
// the backend's own indexing worker. (No search server runs: a metadata edit
// is written and then reports the search index's error.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/base64.h"
#include "core/storage/storage_fixture.h"
#include "db/db.h"
#include "db/helpers.h"
#include "jsonobj/parse.h"
#include "main/backend.h"
#include "main/backend_reply.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using nuvra::testing::Issuer;

using nuvra::testing::Reply;

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class FilesChannelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testutil::TempDir();
    root_ = new fs::path(folder_->path() / "Folder");
    extra_ = new fs::path(folder_->path() / "Extra");
    fs::create_directories(*root_);
    fs::create_directories(*extra_);
    auto write = [](const std::string& name, const std::string& bytes) {
      std::ofstream(*root_ / name, std::ios::binary) << bytes;
    };
    write("big.bin", RandomBytes(10u << 20));
    write("notes.txt", "First line\r\n\r\n\r\n\r\nsecond   line\twith tab");
    write("50%_off.txt", "sale");
    write("50xxoff.txt", "not a sale");
    write("drawing.xyz", "?");
    write("memo.docx", "not really a package");
    write("memo.doc", "legacy");
    std::ofstream(folder_->path() / "outside.txt") << "secret";
    // The tests wait for the worker to catalogue a folder; the budget and the
    // pause while other programs keep the machine busy would hold it back on
    // a busy machine, and neither is under test here.
    b_ = new Backend({}, {std::string("ENCRYPTION_KEY=") + testing::kTestEncryptionKey, "NUVRA_RESOURCE_BUDGET=off",
                          "TOVK_HEADROOM=off"});
  }
  static void TearDownTestSuite() {
    b_->process().CloseStdin();
    b_->process().Wait();
    delete b_;
    delete root_;
    delete extra_;
    delete folder_;
  }

  Reply Ask(std::string_view channel, std::string_view args = "[]", std::string token = Backend::Token()) {
    static int next_id = 0;
    return nuvra::testing::AskReply(*b_, fmt::format("r{}", ++next_id), channel, args, token);
  }
  static std::string OtherToken() { return Issuer().Token("user-2", "two@example.com"); }

  db::DB& Database() {
    static db::DB db;
    if (!db) {
      auto opened = db::Open(b_->db_path().string());
      EXPECT_TRUE(opened.has_value());
      if (opened) db = std::move(*opened);
    }
    return db;
  }
  std::string Text(const std::string& sql, const db::Params& args = {}) {
    auto row = Database().QueryRow(base::Context::Background(), sql, args);
    if (!row) return "<no row>";
    const db::Value& v = (*row)[0];
    if (v.is_null()) return "NULL";
    return v.kind() == db::Value::Kind::kInt ? std::to_string(v.int_value()) : v.bytes();
  }
  void Exec(const std::string& sql, const db::Params& args = {}) {
    auto r = Database().Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // Connects the folder once and waits until the worker has catalogued it.
  void Indexed() {
    if (!location_.empty()) return;
    Reply r = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root_->string()) + "}]");
    ASSERT_TRUE(r.ok()) << r.line;
    location_ = r.data().Find("location")->Find("id")->string_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (Text("SELECT COUNT(*) FROM indexed_files WHERE storage_location_id = ?", {location_}) != "7") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not catalogue the folder";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // User 2 has a location of their own (empty); user 1 a second one
    // that nothing watches. (User 2's first request makes their account.)
    ASSERT_TRUE(Ask("storage.list", "[]", OtherToken()).ok());
    Exec("INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES "
         "('loc-2', 'user-2', 'local', '/nowhere', 'active'), ('loc-x', 'user-1', 'local', ?, 'active')",
         {extra_->string()});
  }
  std::string FileID(const std::string& name) {
    return Text("SELECT id FROM indexed_files WHERE storage_location_id = ? AND filename = ?", {location_, name});
  }
  // A catalogue row added by hand for a file of the unwatched folder.
  std::string AddRow(const std::string& name, int64_t size) {
    std::string id = db::NewID();
    Exec("INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, file_size, "
         "content_hash) VALUES (?, 'loc-x', ?, ?, 'unknown', ?, 'h')",
         {id, (*extra_ / name).string(), name, size});
    return id;
  }

  static testutil::TempDir* folder_;
  static fs::path* root_;
  static fs::path* extra_;
  static Backend* b_;
  static std::string location_;
};

testutil::TempDir* FilesChannelsTest::folder_ = nullptr;
fs::path* FilesChannelsTest::root_ = nullptr;
fs::path* FilesChannelsTest::extra_ = nullptr;
Backend* FilesChannelsTest::b_ = nullptr;
std::string FilesChannelsTest::location_;

TEST_F(FilesChannelsTest, ListGetVersionsCountsAndOwnership) {
  ASSERT_NO_FATAL_FAILURE(Indexed());
  Reply all = Ask("files.list");
  ASSERT_TRUE(all.ok()) << all.line;
  EXPECT_EQ(all.data().Find("totalCount")->number_text(), "7");
  ASSERT_EQ(all.data().Find("files")->items().size(), 7u);
  const jsonobj::Value& first = all.data().Find("files")->items()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "storage_location_id", "storage_file_id", "filename", "file_type",
                                            "mime_type", "file_size", "content_hash", "content_sha256",
                                            "perceptual_hash", "text_simhash", "thumbnail_url", "gltf_model_url",
                                            "indexed_at", "modified_at", "metadata", "created_at", "updated_at"}));
  // No extracted text leaves through the list.
  EXPECT_EQ(all.line.find("fullTextContent"), std::string::npos);

  // Paging, empty filters, and a literal LIKE search.
  Reply page = Ask("files.list", R"([null, "", "", "2", "1"])");
  EXPECT_EQ(page.data().Find("files")->items().size(), 2u);
  EXPECT_EQ(page.data().Find("totalCount")->number_text(), "7");
  EXPECT_EQ(page.data().Find("files")->items()[0].Find("id")->string_value(),
            all.data().Find("files")->items()[1].Find("id")->string_value());
  Reply like = Ask("files.list", R"(["50%_"])");
  ASSERT_EQ(like.data().Find("files")->items().size(), 1u);
  EXPECT_EQ(like.data().Find("files")->items()[0].Find("filename")->string_value(), "50%_off.txt");
  EXPECT_EQ(Ask("files.list", R"(["_"])").data().Find("totalCount")->number_text(), "1");
  EXPECT_EQ(Ask("files.list", R"([null, null, "loc-2"])").DataJSON(), R"({"files":[],"totalCount":0})");
  EXPECT_EQ(Ask("files.list", "[]", OtherToken()).DataJSON(), R"({"files":[],"totalCount":0})");
  EXPECT_EQ(Ask("files.list", "[5]").Answer().substr(0, 3), "400");

  const std::string notes = FileID("notes.txt");
  Reply got = Ask("files.get", "[" + Quote(notes) + "]");
  ASSERT_TRUE(got.ok()) << got.line;
  EXPECT_EQ(got.data().Find("filename")->string_value(), "notes.txt");
  for (const std::string& id : {notes, std::string("missing-id")}) {
    const std::string want = "404 File " + id + " not found";
    const std::string token = id == notes ? OtherToken() : Backend::Token();
    for (const char* channel : {"files.get", "files.versions", "files.excerpt", "files.content", "files.localSource",
                                "files.reindex", "files.officePreview"}) {
      EXPECT_EQ(Ask(channel, "[" + Quote(id) + "]", token).Answer(), want) << channel;
    }
  }
  // The scan wrote one version row; it leaves without extracted text too.
  Reply versions = Ask("files.versions", "[" + Quote(notes) + "]");
  ASSERT_EQ(versions.data().items().size(), 1u) << versions.line;
  EXPECT_EQ(versions.data().items()[0].Find("file_id")->string_value(), notes);
  EXPECT_EQ(versions.line.find("fullTextContent"), std::string::npos);

  Reply counts = Ask("files.counts");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.data().Find("totalCount")->number_text(), "7");
  EXPECT_EQ(jsonobj::ToJSON(*counts.data().Find("byLocation")), "{" + Quote(location_) + ":7}");
  EXPECT_EQ(counts.data().Find("dailyTrend")->items().size(), 1u);
  EXPECT_EQ(Ask("files.counts", "[]", OtherToken()).DataJSON(),
            R"({"totalCount":0,"byLocation":{},"byFileType":{},"recentCount":0,"dailyTrend":[]})");
  Reply unknown = Ask("files.unknownExtensions");
  EXPECT_NE(unknown.DataJSON().find(R"({"extension":".xyz","count":1})"), std::string::npos) << unknown.line;
}

TEST_F(FilesChannelsTest, ExcerptContentAndLocalSource) {
  ASSERT_NO_FATAL_FAILURE(Indexed());
  EXPECT_EQ(Ask("files.excerpt", "[" + Quote(FileID("notes.txt")) + "]").DataJSON(),
            R"({"excerpt":"First line\n\nsecond line with tab"})");
  EXPECT_EQ(Ask("files.excerpt", "[" + Quote(FileID("big.bin")) + "]").DataJSON(), R"({"excerpt":null})");

  // 10 MiB byte for byte.
  Reply content = Ask("files.content", "[" + Quote(FileID("big.bin")) + "]");
  ASSERT_TRUE(content.ok()) << content.line.substr(0, 300);
  EXPECT_EQ(content.data().Find("filename")->string_value(), "big.bin");
  auto bytes = base::Base64Decode(content.data().Find("buffer")->string_value());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == RandomBytes(10u << 20));
  // Keys in their order.
  EXPECT_EQ(content.line.find("\"data\":{\"buffer\":\""), content.line.find("\"data\":"));

  // Over 300 MiB: refused from the catalogued size before any read.
  {
    const fs::path sparse = *extra_ / "huge.bin";
    std::ofstream(sparse, std::ios::binary).close();
    fs::resize_file(sparse, 314'572'801);
    const std::string huge = AddRow("huge.bin", 314'572'801);
    EXPECT_EQ(Ask("files.content", "[" + Quote(huge) + "]").Answer(),
              "400 This file is too large to open in the app from this storage location. Open it in its own app "
              "instead.");
    // The same limit holds when the catalogued size is stale.
    const std::string stale = AddRow("huge.bin.stale", 10);
    fs::create_symlink(sparse, *extra_ / "huge.bin.stale");
    EXPECT_EQ(Ask("files.content", "[" + Quote(stale) + "]").Answer().substr(0, 36),
              "400 This file is too large to open i");
  }

  Reply local = Ask("files.localSource", "[" + Quote(FileID("notes.txt")) + "]");
  ASSERT_TRUE(local.ok()) << local.line;
  EXPECT_EQ(local.data().Find("path")->string_value(), (*root_ / "notes.txt").string());
  // Files made after the scan live in a second, unwatched folder of user-1
  // with rows written by hand.
  EXPECT_EQ(local.data().Find("size")->number_text(), std::to_string(fs::file_size(*root_ / "notes.txt")));
  EXPECT_EQ(local.data().Find("mimeType")->string_value(), "text/plain");
  // A link inside the folder that leads outside it, a missing file and a
  // folder answer null.
  fs::create_symlink(folder_->path() / "outside.txt", *extra_ / "link-out.txt");
  fs::create_directories(*extra_ / "now-a-folder");
  for (const char* name : {"link-out.txt", "gone.txt", "now-a-folder"}) {
    EXPECT_EQ(Ask("files.localSource", "[" + Quote(AddRow(name, 1)) + "]").DataJSON(), "null") << name;
  }
}

TEST_F(FilesChannelsTest, ReindexPreviewAndMetadataEdits) {
  ASSERT_NO_FATAL_FAILURE(Indexed());
  const std::string notes = FileID("notes.txt");
  EXPECT_EQ(Ask("files.officePreview", "[" + Quote(FileID("memo.doc")) + "]").Answer(),
            "400 Only .docx, .xlsx and .pptx files can be previewed in the app. Open it in its own app instead.");
  // A good DOCX is rendered; one that is not really a package is damaged.
  const fs::path sample = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/office/sample.docx";
  fs::copy_file(sample, *extra_ / "good.docx", fs::copy_options::overwrite_existing);
  Reply good = Ask("files.officePreview",
                   "[" + Quote(AddRow("good.docx", static_cast<int64_t>(fs::file_size(sample)))) + "]");
  EXPECT_NE(good.DataJSON().find(R"("kind":"word")"), std::string::npos) << good.line;
  EXPECT_NE(good.DataJSON().find(R"(<article class=\"doc\">)"), std::string::npos) << good.line;
  EXPECT_EQ(Ask("files.officePreview", "[" + Quote(FileID("memo.docx")) + "]").Answer(),
            "400 This file couldn't be read for a preview. It may be damaged or password protected.");

  // The three kinds as the front end receives them: {"kind", "html", "truncated"}.
  {
    const fs::path office = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/office";
    auto golden = [&](const char* name) {
      std::string text = testutil::ReadFile(office / name);
      if (text.ends_with('\n')) text.pop_back();
      return text;
    };
    auto preview = [&](const char* fixture, const std::string& name) {
      fs::copy_file(office / fixture, *extra_ / name, fs::copy_options::overwrite_existing);
      return Ask("files.officePreview",
                 "[" + Quote(AddRow(name, static_cast<int64_t>(fs::file_size(office / fixture)))) + "]");
    };
    EXPECT_EQ(preview("document.docx", "Report.DOCX").DataJSON(),
              R"({"kind":"word","html":)" +
                  Quote("<article class=\"doc\">" + golden("document.docx.html") + "</article>") +
                  R"(,"truncated":false})");
    EXPECT_EQ(preview("sample.pptx", "deck.pptx").DataJSON(),
              R"({"kind":"powerpoint","html":)" + Quote(golden("sample.pptx.preview.html")) +
                  R"(,"truncated":false})");
    // (The workbook's formula dates are written in the backend's time zone,
    // so its HTML is compared up to the first sheet's title.)
    Reply sheet = preview("workbook.xlsx", "model.xlsm");
    ASSERT_TRUE(sheet.ok()) << sheet.line.substr(0, 300);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sheet.data().members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "html", "truncated"}));
    EXPECT_EQ(sheet.data().Find("kind")->string_value(), "excel");
    EXPECT_TRUE(sheet.data().Find("html")->string_value().starts_with("<section class=\"sheet\"><h2>Parts</h2>"))
        << sheet.line.substr(0, 300);
    EXPECT_EQ(jsonobj::ToJSON(*sheet.data().Find("truncated")), "false");
  }
  // Above 50 MiB by the catalogue the file is refused unread (sparse files:
  // nothing is written); at exactly 50 MiB it is read, and these zeros are no
  // package.
  for (const int64_t size : {int64_t{60} << 20, int64_t{52'428'801}, int64_t{52'428'800}}) {
    const std::string name = "big-" + std::to_string(size) + ".docx";
    std::ofstream(*extra_ / name, std::ios::binary).close();
    fs::resize_file(*extra_ / name, static_cast<uintmax_t>(size));
    EXPECT_EQ(Ask("files.officePreview", "[" + Quote(AddRow(name, size)) + "]").Answer(),
              size > 52'428'800
                  ? "400 This file is too large to preview in the app. Open it in its own app instead."
                  : "400 This file couldn't be read for a preview. It may be damaged or password protected.")
        << size;
  }

  // Validation comes first, for anyone's file.
  struct Case {
    std::string edit, want;
  };
  const std::string tags21 = [] {
    std::string s = "[";
    for (int i = 0; i < 21; ++i) s += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    return s + "]";
  }();
  const Case cases[] = {
      {R"({"mass": 0})", "400 mass must be a positive number"},
      {R"({"mass": -1})", "400 mass must be a positive number"},
      {R"({"mass": null})", "400 mass must be a positive number"},
      {R"({"mass": "5"})", "400 mass must be a positive number"},
      {R"({"tags": "a"})", "400 tags must be an array of strings"},
      {R"({"tags": [1]})", "400 tags must be an array of strings"},
      {"{\"tags\": [\"" + std::string(51, 'x') + "\"]}", "400 tags must be 50 characters or fewer"},
      {"{\"tags\": " + tags21 + "}", "400 a file can have at most 20 tags"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask("files.updateMetadata", "[" + Quote(notes) + "," + c.edit + "]", OtherToken()).Answer(), c.want)
        << c.edit;
  }
  EXPECT_EQ(Ask("files.updateMetadata", "[" + Quote(notes) + R"(,{"mass": 1}])", OtherToken()).Answer(),
            "404 File " + notes + " not found");
  const std::string untouched = Text("SELECT json(metadata) FROM indexed_files WHERE id = ?", {notes});
  EXPECT_EQ(untouched.find("\"mass\""), std::string::npos) << untouched;
  EXPECT_EQ(untouched.find("\"tags\""), std::string::npos) << untouched;

  // A valid edit is written; without a search server the reply is the
  // index's error.
  Reply edited = Ask("files.updateMetadata", "[" + Quote(notes) + R"(,{"tags": ["CAD", " cad "], "mass": 2.5}])");
  EXPECT_FALSE(edited.ok());
  const std::string after = Text("SELECT json(metadata) FROM indexed_files WHERE id = ?", {notes});
  EXPECT_NE(after.find(R"("mass":2.5,"tags":["CAD"])"), std::string::npos) << after;

  // Reindexing queues a new forced task each time.
  Reply first = Ask("files.reindex", "[" + Quote(notes) + "]");
  Reply second = Ask("files.reindex", "[" + Quote(notes) + "]");
  ASSERT_TRUE(first.ok() && second.ok()) << first.line;
  EXPECT_NE(first.data().Find("taskId")->string_value(), second.data().Find("taskId")->string_value());
  const std::string payload =
      Text("SELECT payload FROM queued_tasks WHERE id = ?", {first.data().Find("taskId")->string_value()});
  if (payload != "<no row>") {  // the worker may already have run it
    EXPECT_NE(payload.find("\"incremental\""), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"force\":true"), std::string::npos) << payload;
  }
}

}  // namespace
}  // namespace nuvra::core
