// The format extractors end to end over the line protocol: the built backend
// indexes, through its worker, a folder with one file of each media, office
// and statistics kind and pictures with words in them; a word of each file's
// text or a tag value finds it, and "files.get" shows its author and date.
// A second run without tesseract's language data, ffprobe or Python shows
// text recognition switched off with its warning and the tools' "not
// available" texts, while the files are still catalogued and found.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "e2e/e2e_support.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Backend;

bool Eventually(const std::function<bool()>& done) { return PollUntil(done, std::chrono::seconds(120)); }

std::string Fixture(const std::string& relative) {
  return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures" / relative);
}

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

std::string Text(const jsonobj::Value* v) { return v && v->is_string() ? v->string_value() : std::string(); }

// A python3 with what the statistics script needs (the first on PATH may be
// a version manager's without SciPy).
std::string StatsPython() {
  auto r = testutil::RunProcess(
      {"/bin/sh", "-c", "p=$(command -v python3) && \"$p\" -c 'import pandas, scipy' 2>/dev/null && printf %s \"$p\""});
  return r.exit_code == 0 && !r.out.empty() ? r.out : "/usr/bin/python3";
}

const char* const kOcrWarning = "Text in pictures won't be read this session (the OCR engine couldn't start: ";

class ExtractorsEndToEndTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env) {
    const fs::path bin = testutil::BinDir();
    std::vector<std::string> full = {
        "ENCRYPTION_KEY=8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d",
        "MEILISEARCH_BINARY_PATH=" + (bin / "nuvra-searchd").string(),
        fmt::format("MEILISEARCH_URL=http://127.0.0.1:{}", FreeLoopbackPort()),
        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
        "MEILISEARCH_API_KEY",
        // No embedding server: search is by keyword only, so a query's hits
        // are exactly the files whose words match, whatever is near in meaning.
        "EMBEDDING_BINARY_PATH=/nonexistent/llama-server",
        "LLM_URL=http://127.0.0.1:9",
        "NUVRA_RESOURCE_BUDGET=off",
        "TOVK_HEADROOM=off",
        "NUVRA_PDF_HELPER_PATH=" + (bin / "nuvra-pdfx").string(),
        "TZ=UTC",
        // The tools and language data as installed, whatever the runner sets;
        // nothing is ever downloaded for a missing tool.
        "FFPROBE_BINARY_PATH",
        "FFMPEG_BINARY_PATH",
        "NUVRA_OCR_DATA_PATH",
        "NUVRA_DOWNLOAD_SHA256",
    };
    full.insert(full.end(), env.begin(), env.end());
    backend_ = std::make_unique<Backend>(std::vector<std::string>{}, std::move(full));
  }
  void TearDown() override {
    if (!backend_) return;
    if (HasFailure()) ADD_FAILURE() << "backend log:\n" << backend_->process().Stderr().substr(0, 20000);
    backend_->process().CloseStdin();
    if (!backend_->process().Wait(std::chrono::seconds(30))) backend_->process().Signal(SIGKILL);
  }

  jsonobj::Value Ask(std::string_view channel, const std::string& args) {
    const std::string line = backend_->Ask(fmt::format("r{}", ++next_id_), channel, args);
    auto parsed = jsonobj::ParseValue(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    return parsed ? *parsed : jsonobj::Value();
  }
  static bool Ok(const jsonobj::Value& reply) { return reply.Find("ok") && reply.Find("ok")->bool_value(); }

  // Connects the folder and waits for its first job; the job's row.
  jsonobj::Value IndexFolder(const fs::path& root) {
    jsonobj::Value connected = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]");
    EXPECT_TRUE(Ok(connected)) << jsonobj::ToJSON(connected);
    if (!Ok(connected)) return {};
    const std::string location = Text(connected.Find("data")->Find("location")->Find("id"));
    jsonobj::Value job;
    const bool done = Eventually([&] {
      jsonobj::Value jobs = Ask("storage.jobs", "[" + Quote(location) + "]");
      if (!Ok(jobs) || jobs.Find("data")->items().empty()) return false;
      job = jobs.Find("data")->items().front();
      return Text(job.Find("status")) == "completed";
    });
    EXPECT_TRUE(done) << jsonobj::ToJSON(job);
    return job;
  }

  // File name -> id of the user's catalogued files.
  std::map<std::string, std::string> Files() {
    jsonobj::Value r = Ask("files.list", "[null,null,null,\"100\"]");
    std::map<std::string, std::string> out;
    if (!Ok(r)) return out;
    for (const auto& f : r.Find("data")->Find("files")->items()) out[Text(f.Find("filename"))] = Text(f.Find("id"));
    return out;
  }

  // The ids of a query's hits in rank order; nullopt while search starts.
  std::optional<std::vector<std::string>> HitIDs(const std::string& q) {
    jsonobj::Value r = Ask("search.query", "[" + Quote(q) + "]");
    if (!Ok(r)) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& h : r.Find("data")->Find("hits")->items()) ids.push_back(Text(h.Find("id")));
    return ids;
  }

  // Polls until the query's hits are exactly the files; the last hits seen.
  std::set<std::string> EventuallyHits(const std::string& q, const std::set<std::string>& want,
                                       const std::map<std::string, std::string>& id_of) {
    std::map<std::string, std::string> name_of;
    for (const auto& [name, id] : id_of) name_of[id] = name;
    std::set<std::string> hits;
    Eventually([&] {
      hits.clear();
      auto ids = HitIDs(q);
      if (!ids) return false;
      for (const auto& id : *ids) hits.insert(name_of.count(id) ? name_of[id] : "<unknown " + id + ">");
      return hits == want;
    });
    return hits;
  }

  // The ids among `ids` whose indexed text holds the query's words.
  std::set<std::string> WithCrops(const std::string& q, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + Quote(id);
    jsonobj::Value r = Ask("search.snippets", "[" + Quote(q) + ",[" + list + "]]");
    EXPECT_TRUE(Ok(r)) << jsonobj::ToJSON(r);
    std::set<std::string> out;
    if (!Ok(r)) return out;
    for (const auto& id : ids) {
      if (r.Find("data")->Find(id)) out.insert(id);
    }
    return out;
  }

  // The stored extracted text of a file (which "files.get" leaves out).
  std::string StoredText(const std::string& filename) {
    std::string out;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(backend_->db_path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, "SELECT json_extract(metadata, '$.fullTextContent') FROM indexed_files WHERE filename = ?",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, filename.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
          out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  size_t Occurrences(const std::string& text) {
    const std::string log = backend_->process().Stderr();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  testutil::TempDir dir_;
  std::unique_ptr<Backend> backend_;
  int next_id_ = 0;
};

TEST_F(ExtractorsEndToEndTest, EveryKindIsFoundByItsWordsAndShowsItsAuthor) {
  struct Kind {
    const char* name;     // in the indexed folder; no query word in it
    const char* fixture;  // under tests/fixtures
    const char* query;    // a word of its text or a tag value
    const char* author;   // "files.get" metadata; "" for none
    const char* created;
  };
  const Kind kinds[] = {
      {"letter.pdf", "pdf/letter.pdf", "Revenue", "Ada Lovelace", "2023-04-05T06:07:08.000Z"},
      {"photo.jpg", "media/photo.jpg", "Nikon", "Ana Pereira", "2021-05-01T04:00:07.000Z"},
      {"track.mp3", "media/cbr.mp3", "Morning", "Ana Pereira", ""},
      {"video.mp4", "media/video.mp4", "dawn", "Ana Pereira", "2023-05-06T07:08:09.000Z"},
      // Read by ffprobe, not the MP4 reader.
      {"festival.mkv", "media/video.mkv", "Lantern", "Jo Doe", "2022-09-10T11:12:13.000Z"},
      {"composite.psd", "imaging/layers.psd", "layer", "", ""},
      {"survey.dta", "stats/sample.dta", "income", "", ""},
      {"memo.docx", "office/sample.docx", "paragraph", "Ada Lovelace", "2021-06-15T09:30:00.000Z"},
      {"memo-old.doc", "office/sample.doc", "paragraph", "Ada Lovelace", "2021-06-15T09:30:00.000Z"},
      {"budget.xlsx", "office/sample.xlsx", "Sheet1", "Grace Hopper", "2019-11-02T08:15:00.000Z"},
      {"budget-old.xls", "office/sample.xls", "Sheet1", "Grace Hopper", "2019-11-02T08:15:00.000Z"},
      {"deck.pptx", "office/sample.pptx", "Speaker", "Alan Turing", "2020-02-29T23:45:00.000Z"},
      // Words only in pixels: a picture file, and a picture in a Word package.
      {"scan.png", "ocr/words.png", "Seventeen", "", ""},
      {"figure.docx", "ocr/words.docx", "Seventeen", "", ""},
  };
  Start({"PYTHON_BINARY_PATH=" + StatsPython()});
  for (const auto& k : kinds) dir_.Write(std::string("Folder/") + k.name, Fixture(k.fixture));
  // A picture without words: only its own lines.
  dir_.Write("Folder/blank.png", Fixture("ocr/blank.png"));
  const size_t files = std::size(kinds) + 1;

  const jsonobj::Value job = IndexFolder(dir_.path() / "Folder");
  EXPECT_EQ(Text(job.Find("status")), "completed") << jsonobj::ToJSON(job);
  ASSERT_EQ(job.Find("processed_files")->number_text(), std::to_string(files)) << jsonobj::ToJSON(job);
  EXPECT_EQ(job.Find("failed_files")->number_text(), "0") << jsonobj::ToJSON(job);

  const auto id_of = Files();
  ASSERT_EQ(id_of.size(), files);
  ASSERT_TRUE(Eventually([&] { return HitIDs("x").has_value(); })) << "search never became ready";

  std::map<std::string, std::set<std::string>> by_query;
  for (const auto& k : kinds) by_query[k.query].insert(k.name);
  for (const auto& [query, names] : by_query) {
    EXPECT_EQ(EventuallyHits(query, names, id_of), names) << query;
    // The word is in the extracted text itself (not only a name or tag
    // field of the search document): the text has a crop around it.
    std::vector<std::string> ids;
    for (const auto& n : names) ids.push_back(id_of.at(n));
    EXPECT_EQ(WithCrops(query, ids).size(), names.size()) << query;
  }

  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    jsonobj::Value got = Ask("files.get", "[" + Quote(id_of.at(k.name)) + "]");
    ASSERT_TRUE(Ok(got)) << jsonobj::ToJSON(got);
    const jsonobj::Value* metadata = got.Find("data")->Find("metadata");
    ASSERT_TRUE(metadata && metadata->is_object()) << jsonobj::ToJSON(got);
    EXPECT_EQ(Text(metadata->Find("author")), k.author) << jsonobj::ToJSON(*metadata);
    EXPECT_EQ(Text(metadata->Find("createdDate")), k.created) << jsonobj::ToJSON(*metadata);
    EXPECT_EQ(metadata->Find("extractionError"), nullptr) << jsonobj::ToJSON(*metadata);
    // The extracted text stays in the backend.
    EXPECT_EQ(metadata->Find("fullTextContent"), nullptr) << jsonobj::ToJSON(*metadata);
  }
  // The picture's own lines come first, its words after an empty line.
  EXPECT_TRUE(StoredText("scan.png").starts_with("900x300\n\nHarbour survey invoice")) << StoredText("scan.png");
  EXPECT_EQ(StoredText("blank.png"), "900x300");
  EXPECT_EQ(Occurrences(kOcrWarning), 0u);
}

TEST_F(ExtractorsEndToEndTest, WithoutLanguageDataOrToolsFilesAreStillCatalogued) {
  fs::create_directories(dir_.path() / "no-language-data");
  Start({
      "NUVRA_OCR_DATA_PATH=" + (dir_.path() / "no-language-data").string(),
      "FFPROBE_BINARY_PATH=no-such-ffprobe",
      "FFMPEG_BINARY_PATH=no-such-ffmpeg",
      "PYTHON_BINARY_PATH=no-such-python",
  });
  dir_.Write("Folder/scan.png", Fixture("ocr/words.png"));
  dir_.Write("Folder/figure.docx", Fixture("ocr/words.docx"));
  dir_.Write("Folder/festival.mkv", Fixture("media/video.mkv"));
  dir_.Write("Folder/survey.dta", Fixture("stats/sample.dta"));

  const jsonobj::Value job = IndexFolder(dir_.path() / "Folder");
  ASSERT_EQ(job.Find("processed_files")->number_text(), "4") << jsonobj::ToJSON(job);
  EXPECT_EQ(job.Find("failed_files")->number_text(), "0") << jsonobj::ToJSON(job);

  // Recognition is off after the first failed start; two files may have
  // passed the switch before it was set. The worker wrote the warning
  // before it finished the job, but the backend's standard error reaches
  // this process through a reader thread of its own: wait for it.
  EXPECT_TRUE(backend_->process().WaitForStderr(kOcrWarning, std::chrono::seconds(120)));
  const size_t warnings = Occurrences(kOcrWarning);
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 2u);
  // Everything but the pictures' words was still extracted.
  EXPECT_EQ(StoredText("scan.png"), "900x300");
  EXPECT_EQ(StoredText("figure.docx"), "See the figure.\n\n");

  const auto id_of = Files();
  ASSERT_EQ(id_of.size(), 4u);
  struct Case {
    const char* name;
    const char* error;
    const char* file_type;
  };
  const Case cases[] = {
      {"festival.mkv", "ffprobe is not available on this platform", "video"},
      {"survey.dta", "Python is not available on this platform", "statistical_data"},
  };
  for (const auto& c : cases) {
    jsonobj::Value got = Ask("files.get", "[" + Quote(id_of.at(c.name)) + "]");
    ASSERT_TRUE(Ok(got)) << jsonobj::ToJSON(got);
    const jsonobj::Value& file = *got.Find("data");
    const jsonobj::Value* metadata = file.Find("metadata");
    ASSERT_TRUE(metadata && metadata->is_object()) << jsonobj::ToJSON(file);
    EXPECT_EQ(Text(metadata->Find("extractionError")), c.error) << c.name;
    // The indexing job's own keys still follow the failed extractor's.
    EXPECT_EQ(Text(metadata->Find("driveParentFolderId")), (dir_.path() / "Folder").string()) << c.name;
    EXPECT_EQ(Text(file.Find("file_type")), c.file_type) << c.name;
    EXPECT_EQ(file.Find("file_size")->number_text(), std::to_string(fs::file_size(dir_.path() / "Folder" / c.name)));
    EXPECT_EQ(Text(file.Find("content_hash")).size(), 32u) << jsonobj::ToJSON(file);
    EXPECT_FALSE(Text(file.Find("thumbnail_url")).empty()) << jsonobj::ToJSON(file);
  }
  // Found by name in search.
  ASSERT_TRUE(Eventually([&] { return HitIDs("x").has_value(); })) << "search never became ready";
  EXPECT_EQ(EventuallyHits("festival", {"festival.mkv"}, id_of), std::set<std::string>{"festival.mkv"});
  EXPECT_EQ(EventuallyHits("survey", {"survey.dta"}, id_of), std::set<std::string>{"survey.dta"});
}

}  // namespace
}  // namespace nuvra::e2e
