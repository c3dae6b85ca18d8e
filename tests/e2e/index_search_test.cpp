// End to end over the line protocol: the built nuvra-backend with pipes on its
// standard streams starts its indexing worker and, as managed servers,
// nuvra-searchd and nuvra-embedd of this build on free loopback ports. A
// temporary folder tree is connected, indexed by the worker and searched,
// changed and reindexed, and indexed again after the worker is killed in the
// middle of a job. Every wait is a poll with a generous bound; nothing is
// timed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "e2e/e2e_support.h"
#include "main/backend.h"
#include "main/backend_reply.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using nuvra::testing::Issuer;
using Clock = std::chrono::steady_clock;

// 64 hex digits: a throw-away sealing key.
constexpr const char* kEncryptionKey = "8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d";
// A bound only for a wait that never ends: a sanitizer build on a busy
// machine takes over a minute for the 3000-file job.
constexpr auto kPollBound = std::chrono::seconds(300);

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The children of a process whose command line holds the word.
std::vector<pid_t> ChildrenWithArg(pid_t parent, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText("/proc/" + name + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::string cmdline = ReadText("/proc/" + name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" " + word) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  return e2e::PollUntil(done, kPollBound, every);
}

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

std::string OtherToken() { return Issuer().Token("user-2", "two@example.com"); }

using nuvra::testing::Reply;

int64_t IntField(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  if (!f || f->is_null()) return -1;
  return std::stoll(f->number_text());
}

std::string TextField(const jsonobj::Value& v, const char* key) {
  const jsonobj::Value* f = v.Find(key);
  return f && f->is_string() ? f->string_value() : std::string();
}

class EndToEndTest : public LocalServersTest {
 protected:
  void SetUp() override {
    launcher_ = Launcher();
    StartBackend(true,
                 {std::string("ENCRYPTION_KEY=") + kEncryptionKey,
                  "MEILISEARCH_BINARY_PATH=" + (testutil::BinDir() / SearchServer()).string(),
                  "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
                  // The busy-machine pause is not under test here; other tests
                  // running beside these would stretch every job.
                  "NUVRA_RESOURCE_BUDGET=" + Budget(), SearchServerSwitch()},
                 {}, launcher_);
  }
  // The search server program of this build that the backend runs, and one
  // more variable of its environment (unset by default).
  virtual std::string SearchServer() const { return "nuvra-searchd"; }
  virtual std::string SearchServerSwitch() const { return "NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS"; }
  // The resource budget; off unless under test, for the reason above.
  virtual std::string Budget() const { return "off"; }
  // The command line the backend is started through (none by default).
  virtual std::vector<std::string> Launcher() const { return {}; }
  Reply Ask(std::string_view channel, std::string_view args = "[]", std::string token = Backend::Token()) {
    return nuvra::testing::AskReply(*backend_, fmt::format("r{}", ++next_id_), channel, args, token);
  }

  std::string Connect(const fs::path& root) {
    Reply r = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]");
    EXPECT_TRUE(r.ok()) << r.line;
    return r.ok() ? TextField(*r.data().Find("location"), "id") : std::string();
  }

  // The location's jobs, newest first.
  std::vector<jsonobj::Value> Jobs(const std::string& location) {
    Reply r = Ask("storage.jobs", "[" + Quote(location) + "]");
    EXPECT_TRUE(r.ok()) << r.line;
    return r.ok() ? r.data().items() : std::vector<jsonobj::Value>{};
  }

  // How many of the location's jobs have completed.
  size_t CompletedJobs(const std::string& location) {
    size_t completed = 0;
    for (const auto& j : Jobs(location)) completed += TextField(j, "status") == "completed" ? 1 : 0;
    return completed;
  }

  // Waits until the location has `n` completed jobs and none waiting or
  // running; returns the newest.
  jsonobj::Value WaitForCompletedJobs(const std::string& location, size_t n) {
    std::vector<jsonobj::Value> jobs;
    const bool done = PollUntil([&] {
      jobs = Jobs(location);
      size_t completed = 0;
      for (const auto& j : jobs) {
        const std::string s = TextField(j, "status");
        if (s == "completed") ++completed;
        if (s == "pending" || s == "processing" || s == "running") return false;
      }
      // A task still queued has no job row yet (a catch-up scan queued by
      // an account switch, or the requested one behind it): wait for it too.
      return completed >= n && CountRows("SELECT count(*) FROM queued_tasks") == 0;
    });
    std::string all;
    for (const auto& j : jobs) all += jsonobj::ToJSON(j) + "\n";
    EXPECT_TRUE(done) << "jobs:\n" << all;
    return jobs.empty() ? jsonobj::Value() : jobs.front();
  }

  // The user's catalogued files: id -> file name.
  std::map<std::string, std::string> Files(std::string token = Backend::Token()) {
    Reply r = Ask("files.list", "[null,null,null,\"2000\"]", token);
    EXPECT_TRUE(r.ok()) << r.line;
    std::map<std::string, std::string> out;
    if (!r.ok()) return out;
    for (const auto& f : r.data().Find("files")->items()) out[TextField(f, "id")] = TextField(f, "filename");
    if (IntField(r.data(), "totalCount") <= 2000) {
      EXPECT_EQ(IntField(r.data(), "totalCount"), static_cast<int64_t>(out.size()));
    }
    return out;
  }

  // The ids of the hits of a query; nullopt while the search server starts.
  std::optional<std::vector<std::string>> HitIDs(const std::string& q, std::string token = Backend::Token()) {
    Reply r = Ask("search.query", "[" + Quote(q) + "]", token);
    if (!r.ok()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& h : r.data().Find("hits")->items()) ids.push_back(TextField(h, "id"));
    return ids;
  }

  // The file names of the hits in rank order, mapped through files.list.
  std::vector<std::string> HitNames(const std::string& q) {
    auto ids = HitIDs(q);
    if (!ids) return {"<search failed>"};
    auto files = Files();
    std::vector<std::string> names;
    for (const auto& id : *ids) names.push_back(files.count(id) ? files[id] : "<unknown " + id + ">");
    return names;
  }

  // Polls until the query's best hit is the named file (the engine applies
  // writes in the background; hybrid search also ranks files that are only
  // near in meaning, below the ones that hold the words); returns the last
  // best hit seen.
  std::string EventuallyTop(const std::string& q, const std::string& name) {
    std::string top;
    PollUntil(
        [&] {
          auto names = HitNames(q);
          top = names.empty() ? "<no hits>" : names.front();
          return top == name;
        },
        std::chrono::milliseconds(300));
    return top;
  }

  // The ids of every document the user can find: the empty query matches
  // all of them.
  std::set<std::string> AllDocumentIDs() {
    Reply r = Ask("search.query", "[\"\",\"1000\"]");
    EXPECT_TRUE(r.ok()) << r.line;
    std::set<std::string> ids;
    if (!r.ok()) return ids;
    for (const auto& h : r.data().Find("hits")->items()) ids.insert(TextField(h, "id"));
    EXPECT_EQ(IntField(r.data(), "totalCount"), static_cast<int64_t>(ids.size())) << r.line;
    return ids;
  }

  // The highlighted crops of the files for the query: id -> crop. A file
  // has one only when its indexed text holds the words.
  std::map<std::string, std::string> Snippets(const std::string& q, const std::vector<std::string>& ids,
                                              std::string token = Backend::Token()) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + Quote(id);
    Reply r = Ask("search.snippets", "[" + Quote(q) + ",[" + list + "]]", token);
    EXPECT_TRUE(r.ok()) << r.line;
    std::map<std::string, std::string> out;
    if (!r.ok() || !r.data().is_object()) return out;
    for (const auto& id : ids) {
      if (const jsonobj::Value* crop = r.data().Find(id)) out[id] = crop->string_value();
    }
    return out;
  }

  // Every row of a query on the backend's database, columns joined by "|",
  // rows ended by a line feed (NULL for a null column); empty on an error.
  std::string Rows(const std::string& sql) { return QueryRows(backend_->db_path(), sql); }

  // The first column of a query's first row as a number; -1 on an error.
  int64_t CountRows(const std::string& sql) {
    const std::string rows = Rows(sql);
    return rows.empty() ? -1 : std::stoll(rows);
  }

  std::vector<std::string> launcher_;
};

using Names = std::set<std::string>;

TEST_F(EndToEndTest, ConnectIndexSearchAndReindexChanges) {
  const fs::path root = dir_.path() / "Projects";
  dir_.Write("Projects/notes/harbor.txt", "Minutes about the lighthouse renovation and quixotically tall masts.\n");
  dir_.Write("Projects/notes/garden.md", "# Garden\nPlant marigolds beside the greenhouse in spring.\n");
  dir_.Write("Projects/QuarterlyBudgetReport.txt", "Figures for the treasury review of the third quarter.\n");
  dir_.Write("Projects/recipes/soup.txt", "Simmer the parsnip chowder slowly with thyme.\n");
  dir_.Write("Projects/.DS_Store", "Bud1 lighthouse marigolds parsnip treasury\n");

  // Connected at once: the worker indexes while the api process is still
  // starting the search server and setting the index up, and nothing it
  // writes before that may be lost.
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  const jsonobj::Value job = WaitForCompletedJobs(location, 1);
  EXPECT_EQ(IntField(job, "total_files"), 4) << jsonobj::ToJSON(job);
  EXPECT_EQ(IntField(job, "processed_files"), 4) << jsonobj::ToJSON(job);
  EXPECT_EQ(IntField(job, "failed_files"), 0) << jsonobj::ToJSON(job);

  const Names all = {"harbor.txt", "garden.md", "QuarterlyBudgetReport.txt", "soup.txt"};
  auto files = Files();
  Names listed;
  for (const auto& [id, name] : files) listed.insert(name);
  EXPECT_EQ(listed, all);

  std::map<std::string, std::string> id_of;
  std::set<std::string> file_ids;
  for (const auto& [id, name] : files) {
    id_of[name] = id;
    file_ids.insert(id);
  }

  // Search answers 503 until the search server is ready.
  ASSERT_TRUE(PollUntil([&] { return HitIDs("lighthouse").has_value(); })) << Ask("search.query", "[\"x\"]").line;
  // One search document per catalogued file, and nothing else.
  std::set<std::string> docs;
  PollUntil([&] { return (docs = AllDocumentIDs()) == file_ids; });
  EXPECT_EQ(docs, file_ids);

  EXPECT_EQ(EventuallyTop("lighthouse", "harbor.txt"), "harbor.txt");
  // One typo still finds the word (hybrid ranking may put files near in
  // meaning first, so only its presence is checked here).
  std::vector<std::string> typo_hits;
  PollUntil([&] {
    typo_hits = HitNames("marigods");
    return std::find(typo_hits.begin(), typo_hits.end(), "garden.md") != typo_hits.end();
  });
  EXPECT_NE(std::find(typo_hits.begin(), typo_hits.end(), "garden.md"), typo_hits.end());
  // A part of a CamelCase file name finds the file.
  EXPECT_EQ(EventuallyTop("budget", "QuarterlyBudgetReport.txt"), "QuarterlyBudgetReport.txt");
  // Another user finds nothing of it.
  for (const char* q : {"lighthouse", "marigolds", "budget", "parsnip", ""}) {
    auto other = HitIDs(q, OtherToken());
    ASSERT_TRUE(other.has_value()) << q;
    EXPECT_TRUE(other->empty()) << q;
  }
  EXPECT_TRUE(Files(OtherToken()).empty());
  // The hidden system file is neither catalogued nor searchable: every hit
  // of its word is one of the four files.
  for (const std::string& name : HitNames("Bud1")) EXPECT_TRUE(all.count(name)) << name;
  EXPECT_EQ(CountRows("SELECT count(*) FROM indexed_files WHERE filename = '.DS_Store'"), 0);

  // Snippets: highlighted crops of the asked files that hold the word.
  auto crops = Snippets("lighthouse", {id_of["harbor.txt"], id_of["soup.txt"]});
  ASSERT_EQ(crops.size(), 1u);
  const std::string crop = crops[id_of["harbor.txt"]];
  EXPECT_NE(crop.find("lighthouse"), std::string::npos) << crop;
  EXPECT_NE(crop.find("renovation"), std::string::npos) << "the crop carries its surroundings: " << crop;
  EXPECT_NE(crop.find_first_of("\x01<"), std::string::npos) << "the word is marked: " << crop;
  // A typo is highlighted too; another user gets no crop of these files.
  EXPECT_EQ(Snippets("marigods", {id_of["garden.md"]}).size(), 1u);
  EXPECT_TRUE(Snippets("lighthouse", {id_of["harbor.txt"]}, OtherToken()).empty());

  // Edit one file, add one, delete one, then reindex.
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  dir_.Write("Projects/notes/garden.md", "# Garden\nPrune the wisteria along the pergola in autumn, not spring.\n");
  fs::last_write_time(root / "notes/garden.md", later);
  dir_.Write("Projects/recipes/bread.txt", "Knead the sourdough with rye flour overnight.\n");
  fs::remove(root / "recipes/soup.txt");
  // The other user's requests above switched the signed-in account back and
  // forth, and each switch queues a catch-up scan: count from here.
  const size_t completed = CompletedJobs(location);
  Reply reindex = Ask("storage.reindex", "[" + Quote(location) + "]");
  ASSERT_TRUE(reindex.ok()) << reindex.line;
  WaitForCompletedJobs(location, completed + 1);

  auto after = Files();
  Names after_names;
  std::set<std::string> after_ids;
  for (const auto& [id, name] : after) {
    after_names.insert(name);
    after_ids.insert(id);
  }
  EXPECT_EQ(after_names, (Names{"harbor.txt", "garden.md", "QuarterlyBudgetReport.txt", "bread.txt"}));
  // Unchanged and edited files keep their ids; the deleted one is gone.
  for (const auto& [id, name] : files) EXPECT_EQ(after.count(id), name == "soup.txt" ? 0u : 1u) << name;
  EXPECT_EQ(CountRows("SELECT count(*) FROM indexed_files"), 4);
  PollUntil([&] { return (docs = AllDocumentIDs()) == after_ids; });
  EXPECT_EQ(docs, after_ids);

  EXPECT_EQ(EventuallyTop("wisteria", "garden.md"), "garden.md");
  EXPECT_EQ(EventuallyTop("sourdough", "bread.txt"), "bread.txt");
  EXPECT_EQ(EventuallyTop("lighthouse", "harbor.txt"), "harbor.txt");
  // The edited file's old words are gone from its indexed text.
  EXPECT_TRUE(Snippets("marigolds", {id_of["garden.md"]}).empty());
  EXPECT_EQ(Snippets("wisteria", {id_of["garden.md"]}).size(), 1u);
}

// How often the worker has read the content of files so far. The worker
// logs each read before its job ends, but the backend's standard error
// reaches the test through a reader thread of its own, so a count that must
// have grown is waited for, not read at once.
size_t ContentReads(const std::string& log, const std::string& path_part = "") {
  size_t n = 0;
  for (size_t at = 0; (at = log.find("Reading file content: ", at)) != std::string::npos; ++at) {
    const size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(path_part) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(EndToEndTest, RescansReadOnlyWhatChangedAndFollowTheCategoryChoice) {
  const fs::path root = dir_.path() / "Work";
  dir_.Write("Work/plan.txt", "The quarterly plan lists the flywheel prototype milestones.\n");
  dir_.Write("Work/notes.md", "Meeting notes about the aqueduct survey.\n");
  dir_.Write("Work/tools/convert.py", "def convert_gearbox(ratio):\n    return ratio * 2\n");
  dir_.Write("Work/broken.ipynb", "{\"cells\": [ this is not json");
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  const jsonobj::Value first = WaitForCompletedJobs(location, 1);
  // A notebook that does not read is catalogued with its error; the job
  // does not fail because of it.
  EXPECT_EQ(IntField(first, "processed_files"), 4) << jsonobj::ToJSON(first);
  EXPECT_EQ(IntField(first, "failed_files"), 0) << jsonobj::ToJSON(first);
  EXPECT_EQ(CountRows("SELECT count(*) FROM indexed_files WHERE filename = 'broken.ipynb' AND "
                      "json_extract(metadata, '$.extractionError') LIKE 'Unexpected token in JSON%'"),
            1);
  ASSERT_EQ(EventuallyTop("flywheel", "plan.txt"), "plan.txt");
  const auto files = Files();
  std::map<std::string, std::string> id_of;
  for (const auto& [id, name] : files) id_of[name] = id;
  // Every row's id, times and hash.
  auto state = [&] { return Rows("SELECT id, indexed_at, updated_at, content_hash FROM indexed_files ORDER BY id"); };
  const std::string before = state();
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 4) << before;
  PollUntil([&] { return ContentReads(backend_->process().Stderr()) >= 4; });
  const size_t reads_before = ContentReads(backend_->process().Stderr());
  EXPECT_EQ(reads_before, 4u);

  // A second full scan of the unchanged tree reads nothing and changes
  // nothing.
  ASSERT_TRUE(Ask("storage.reindex", "[" + Quote(location) + "]").ok());
  const jsonobj::Value second = WaitForCompletedJobs(location, 2);
  EXPECT_EQ(IntField(second, "failed_files"), 0) << jsonobj::ToJSON(second);
  EXPECT_EQ(ContentReads(backend_->process().Stderr()), reads_before);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(CountRows("SELECT count(*) FROM file_versions"), 4);

  // A forced reindex of one file reads it again although it did not change,
  // and makes no new version of it.
  Reply forced = Ask("files.reindex", "[" + Quote(id_of["plan.txt"]) + "]");
  ASSERT_TRUE(forced.ok()) << forced.line;
  WaitForCompletedJobs(location, 3);
  PollUntil([&] { return ContentReads(backend_->process().Stderr(), "plan.txt") >= 2; });
  EXPECT_EQ(ContentReads(backend_->process().Stderr(), "plan.txt"), 2u);
  EXPECT_EQ(ContentReads(backend_->process().Stderr()), reads_before + 1);
  EXPECT_EQ(CountRows("SELECT count(*) FROM file_versions"), 4);
  EXPECT_EQ(CountRows("SELECT count(*) FROM indexed_files"), 4);

  // Code is switched off: the next full scan removes the script from the
  // catalogue and from search, and keeps the rest.
  Reply chosen = Ask("settings.update", R"([{"enabledCategories":["document"]}])");
  ASSERT_TRUE(chosen.ok()) << chosen.line;
  ASSERT_TRUE(Ask("storage.reindex", "[" + Quote(location) + "]").ok());
  WaitForCompletedJobs(location, 4);
  Names kept;
  for (const auto& [id, name] : Files()) kept.insert(name);
  EXPECT_EQ(kept, (Names{"plan.txt", "notes.md"}));
  std::set<std::string> docs;
  const std::set<std::string> kept_ids = {id_of["plan.txt"], id_of["notes.md"]};
  PollUntil([&] { return (docs = AllDocumentIDs()) == kept_ids; });
  EXPECT_EQ(docs, kept_ids);
  EXPECT_EQ(CountRows("SELECT count(*) FROM file_versions WHERE file_id = '" + id_of["convert.py"] + "'"), 0);
}

// The backend without the right to read other people's files, so that a
// file nobody may read stays unreadable even when the tests run as root.
class UnprivilegedEndToEndTest : public EndToEndTest {
 protected:
  std::vector<std::string> Launcher() const override {
    if (geteuid() != 0) return {};
    std::vector<std::string> drop = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                                     "--inh-caps", "-dac_override,-dac_read_search"};
    std::vector<std::string> probe = drop;
    probe.push_back("/bin/true");
    if (!fs::exists(drop[0]) || testutil::RunProcess(probe).exit_code != 0) return {};
    return drop;
  }
  // Whether a file with no permissions is unreadable for the backend.
  bool Unprivileged() const { return geteuid() != 0 || !launcher_.empty(); }
};

TEST_F(UnprivilegedEndToEndTest, AnUnreadableFileFailsAloneAndIsListed) {
  if (!Unprivileged()) GTEST_SKIP() << "running as root and setpriv cannot drop the right to read every file";
  const fs::path root = dir_.path() / "Shared";
  dir_.Write("Shared/readme.txt", "Directions to the observatory on the hill.\n");
  dir_.Write("Shared/private/diary.txt", "Nobody reads this.\n");
  dir_.Write("Shared/zeppelin.txt", "Hangar schedule for the zeppelin.\n");
  fs::permissions(root / "private/diary.txt", fs::perms::none);
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  const jsonobj::Value job = WaitForCompletedJobs(location, 1);
  EXPECT_EQ(IntField(job, "total_files"), 3) << jsonobj::ToJSON(job);
  EXPECT_EQ(IntField(job, "processed_files"), 2) << jsonobj::ToJSON(job);
  EXPECT_EQ(IntField(job, "failed_files"), 1) << jsonobj::ToJSON(job);
  const jsonobj::Value* log = job.Find("error_log");
  if (log && log->is_object()) log = log->Find("errors");
  ASSERT_TRUE(log && log->is_array() && log->items().size() == 1) << jsonobj::ToJSON(job);
  EXPECT_EQ(TextField(log->items()[0], "filename"), "diary.txt") << jsonobj::ToJSON(job);
  EXPECT_NE(TextField(log->items()[0], "message").find("EACCES"), std::string::npos) << jsonobj::ToJSON(job);

  Names listed;
  for (const auto& [id, name] : Files()) listed.insert(name);
  EXPECT_EQ(listed, (Names{"readme.txt", "zeppelin.txt"}));
  EXPECT_EQ(EventuallyTop("observatory", "readme.txt"), "readme.txt");
  EXPECT_EQ(EventuallyTop("zeppelin", "zeppelin.txt"), "zeppelin.txt");
}

// Runs one statement on the backend's database, as a damaged or hand-edited
// file would hold it; false on an error.
bool WriteDatabase(const std::string& db_path, const std::string& sql) {
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(conn, 5000);
    ok = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(conn);
  return ok;
}

TEST_F(UnprivilegedEndToEndTest, GitignoreLeavesDeletedFilesFreeToGoAndUnreadableFoldersKeepTheirs) {
  const fs::path root = dir_.path() / "Repo";
  dir_.Write("Repo/.gitignore", "secret.env\nbuild/\n");
  dir_.Write("Repo/README.md", "How to build the orrery simulator.\n");
  dir_.Write("Repo/obsolete.txt", "Notes about the decommissioned gramophone.\n");
  dir_.Write("Repo/scratch.txt", "Scratch thoughts about a kaleidoscope.\n");
  dir_.Write("Repo/secret.env", "TOKEN=gramophone-kaleidoscope\n");
  dir_.Write("Repo/build/out.txt", "Generated gramophone listing.\n");
  dir_.Write("Repo/vault/ledger.txt", "Ledger of the harpsichord sales.\n");
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  WaitForCompletedJobs(location, 1);
  std::map<std::string, std::string> id_of;
  for (const auto& [id, name] : Files()) id_of[name] = id;
  ASSERT_EQ(id_of.size(), 4u);
  ASSERT_EQ((Names{"README.md", "obsolete.txt", "scratch.txt", "ledger.txt"}),
            (Names{id_of.begin()->first, std::next(id_of.begin())->first, std::next(id_of.begin(), 2)->first,
                   std::next(id_of.begin(), 3)->first}));
  ASSERT_TRUE(PollUntil([&] { return HitIDs("gramophone").has_value(); }));
  std::set<std::string> docs;
  PollUntil([&] { return (docs = AllDocumentIDs()).size() == 4; });
  ASSERT_EQ(docs.size(), 4u);

  // One file is deleted, another newly excluded, and (where the backend can
  // be kept out) a folder becomes unreadable.
  fs::remove(root / "obsolete.txt");
  std::ofstream(root / ".gitignore", std::ios::app) << "scratch.txt\n";
  const bool lock = Unprivileged();
  if (lock) fs::permissions(root / "vault", fs::perms::none);
  Reply reindex = Ask("storage.reindex", "[" + Quote(location) + "]");
  ASSERT_TRUE(reindex.ok()) << reindex.line;
  WaitForCompletedJobs(location, 2);
  if (lock) fs::permissions(root / "vault", fs::perms::owner_all);

  Names after;
  for (const auto& [id, name] : Files()) after.insert(name);
  EXPECT_EQ(after, (Names{"README.md", "ledger.txt"}));
  const std::set<std::string> kept = {id_of["README.md"], id_of["ledger.txt"]};
  PollUntil([&] { return (docs = AllDocumentIDs()) == kept; });
  EXPECT_EQ(docs, kept);
  for (const char* word : {"gramophone", "kaleidoscope"}) {
    auto hits = HitIDs(word);
    ASSERT_TRUE(hits.has_value()) << word;
    for (const auto& id : *hits) EXPECT_TRUE(kept.count(id)) << word << " finds " << id;
  }
  // What was left out is still reported.
  EXPECT_GE(CountRows("SELECT count(*) FROM system_logs WHERE level = 'warning' AND message LIKE '%scratch.txt "
                      "(excluded by .gitignore)%'"),
            1);
  if (lock) {
    EXPECT_GE(CountRows("SELECT count(*) FROM system_logs WHERE message LIKE '%vault (unreadable: EACCES%'"), 1);
  }
}

TEST_F(EndToEndTest, AnEmptyCategoryChoiceKeepsNothingAndADamagedOneKeepsAll) {
  const fs::path root = dir_.path() / "Mixed";
  dir_.Write("Mixed/plan.txt", "The plan for the observatory dome.\n");
  dir_.Write("Mixed/tools/convert.py", "def convert_dome(ratio):\n    return ratio * 2\n");
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  WaitForCompletedJobs(location, 1);
  ASSERT_EQ(Files().size(), 2u);
  ASSERT_TRUE(PollUntil([&] { return HitIDs("dome").has_value(); }));

  // Every category switched off: a full scan leaves nothing.
  Reply none = Ask("settings.update", R"([{"enabledCategories":[]}])");
  ASSERT_TRUE(none.ok()) << none.line;
  ASSERT_TRUE(Ask("storage.reindex", "[" + Quote(location) + "]").ok());
  WaitForCompletedJobs(location, 2);
  EXPECT_TRUE(Files().empty());
  std::set<std::string> docs;
  PollUntil([&] { return (docs = AllDocumentIDs()).empty(); });
  EXPECT_TRUE(docs.empty());

  // A stored value that does not decode is damage, not a choice: every
  // category counts, and the catalogue fills again.
  ASSERT_TRUE(WriteDatabase(backend_->db_path().string(), "UPDATE users SET enabled_categories = '[\"docu'"));
  ASSERT_TRUE(Ask("storage.reindex", "[" + Quote(location) + "]").ok());
  WaitForCompletedJobs(location, 3);
  Names names;
  std::set<std::string> ids;
  for (const auto& [id, name] : Files()) {
    names.insert(name);
    ids.insert(id);
  }
  EXPECT_EQ(names, (Names{"plan.txt", "convert.py"}));
  PollUntil([&] { return (docs = AllDocumentIDs()) == ids; });
  EXPECT_EQ(docs, ids);
  Reply settings = Ask("settings.get");
  EXPECT_TRUE(settings.ok()) << settings.line;
}

// The backend without the right to raise a thread's priority, with the
// budget on: the right the idle scheduling class takes away for good.
class UnprivilegedPriorityEndToEndTest : public EndToEndTest {
 protected:
  std::vector<std::string> Launcher() const override {
    if (geteuid() != 0) return {};
    std::vector<std::string> drop = {"/usr/bin/setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice"};
    std::vector<std::string> probe = drop;
    probe.push_back("/bin/true");
    if (!fs::exists(drop[0]) || testutil::RunProcess(probe).exit_code != 0) return {};
    return drop;
  }
  std::string Budget() const override { return "1.5%"; }
  // Whether the backend's threads may not leave the idle class.
  bool Unprivileged() const {
    rlimit nice{};
    return (geteuid() != 0 || !launcher_.empty()) && getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur < 20;
  }
};

// Scheduling policy by thread id, of every thread of a process; with
// `named`, only the threads of that name.
std::map<int, int> ThreadPolicies(pid_t pid, const std::string& named = "") {
  std::map<int, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (!named.empty()) {
      std::string comm = ReadText((e.path() / "comm").string());
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != named) continue;
    }
    const int tid = std::stoi(e.path().filename().string());
    const int policy = sched_getscheduler(tid);
    if (policy >= 0) out[tid] = policy;
  }
  return out;
}

std::string ShowPolicies(const std::map<int, int>& threads) {
  std::string s;
  for (const auto& [tid, p] : threads) s += fmt::format("{}:{} ", tid, p == SCHED_IDLE ? "SCHED_IDLE" : "SCHED_OTHER");
  return s;
}

TEST_F(UnprivilegedPriorityEndToEndTest, FileThreadsFollowTheAppAndComeBackToNormalPriority) {
  if (!Unprivileged()) GTEST_SKIP() << "setpriv cannot take the right to raise priority from the backend";
  const fs::path root = dir_.path() / "Desk";
  dir_.Write("Desk/memo.txt", "A memo about the lighthouse keeper.\n");
  dir_.Write("Desk/list.txt", "Groceries: lentils, saffron, quince.\n");
  const pid_t api = backend_->process().pid();
  std::vector<pid_t> workers;
  ASSERT_TRUE(PollUntil([&] { return !(workers = ChildrenWithArg(api, "worker")).empty(); }));
  const pid_t worker = workers.front();

  // Every thread of the api process, of its managed servers and of the
  // worker other than its file threads is at normal priority.
  auto others_normal = [&](std::string& seen) {
    seen.clear();
    std::vector<pid_t> procs = {api};
    for (pid_t child : ChildrenWithArg(api, "")) procs.push_back(child);
    bool normal = true;
    for (pid_t p : procs) {
      const std::map<int, int> all = ThreadPolicies(p);
      const std::map<int, int> files = p == worker ? ThreadPolicies(p, "nuvra-file") : std::map<int, int>{};
      for (const auto& [tid, policy] : all) {
        if (files.contains(tid)) continue;
        if (policy != SCHED_OTHER) {
          normal = false;
          seen += fmt::format("pid {} thread {} policy {}; ", p, tid, policy);
        }
      }
    }
    return normal;
  };
  auto file_threads_in = [&](int policy, std::map<int, int>& seen) {
    seen = ThreadPolicies(worker, "nuvra-file");
    if (seen.empty()) return false;
    for (const auto& [tid, p] : seen) {
      if (p != policy) return false;
    }
    return true;
  };

  ASSERT_TRUE(Ask("app.activity", "[true]").ok());
  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  WaitForCompletedJobs(location, 1);
  std::map<int, int> files;
  std::string others;
  EXPECT_TRUE(PollUntil([&] { return file_threads_in(SCHED_OTHER, files); })) << ShowPolicies(files);
  EXPECT_TRUE(others_normal(others)) << others;

  ASSERT_TRUE(Ask("app.activity", "[false]").ok());
  EXPECT_TRUE(PollUntil([&] { return file_threads_in(SCHED_IDLE, files); })) << ShowPolicies(files);
  const std::map<int, int> idle = files;
  EXPECT_TRUE(others_normal(others)) << others;

  ASSERT_TRUE(Ask("app.activity", "[true]").ok());
  EXPECT_TRUE(PollUntil([&] { return file_threads_in(SCHED_OTHER, files); })) << ShowPolicies(files);
  // The idle threads could not return; fresh ones took their places.
  for (const auto& [tid, policy] : idle) EXPECT_FALSE(files.contains(tid)) << tid;
  EXPECT_TRUE(others_normal(others)) << others;
  std::printf("worker %d file threads after front, back, front: %s\n", worker, ShowPolicies(files).c_str());

  // And they still work: a changed file is indexed again.
  dir_.Write("Desk/memo.txt", "A memo about the lighthouse keeper and the foghorn.\n");
  ASSERT_TRUE(Ask("storage.reindex", "[" + Quote(location) + "]").ok());
  WaitForCompletedJobs(location, 2);
  EXPECT_EQ(EventuallyTop("foghorn", "memo.txt"), "memo.txt");
}

TEST_F(EndToEndTest, KilledWorkerRerunLosesAndDuplicatesNothing) {
  constexpr int kFiles = 3000;
  const fs::path root = dir_.path() / "Archive";
  for (int i = 0; i < kFiles; ++i) {
    dir_.Write(fmt::format("Archive/d{:02}/note-{:04}.txt", i % 30, i),
               fmt::format("Archive note number {} about item{} in shelf {}.\n", i, i, i % 30));
  }
  std::vector<pid_t> workers;
  ASSERT_TRUE(PollUntil([&] { return !(workers = ChildrenWithArg(backend_->process().pid(), "worker")).empty(); },
                        std::chrono::milliseconds(20)));
  ASSERT_EQ(workers.size(), 1u);

  const std::string location = Connect(root);
  ASSERT_FALSE(location.empty());
  // Killed once some files are catalogued and others are not yet.
  bool mid_job = PollUntil(
      [&] {
        const int64_t n = CountRows("SELECT count(*) FROM indexed_files");
        return n > 0 && n < kFiles;
      },
      std::chrono::milliseconds(2));
  ASSERT_TRUE(mid_job) << "the job ended before it could be interrupted";
  ASSERT_EQ(kill(workers.front(), SIGKILL), 0);

  // The bridge starts a new worker, and the interrupted work is done again.
  ASSERT_TRUE(PollUntil([&] {
    auto now = ChildrenWithArg(backend_->process().pid(), "worker");
    return !now.empty() && now.front() != workers.front();
  }));
  const jsonobj::Value last = WaitForCompletedJobs(location, 1);
  EXPECT_EQ(IntField(last, "failed_files"), 0) << jsonobj::ToJSON(last);
  // The interrupted job is closed out as failed, not left running.
  auto jobs = Jobs(location);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(TextField(jobs.back(), "status"), "failed") << jsonobj::ToJSON(jobs.back());

  Reply listed = Ask("files.list", "[null,null,null,\"1\"]");
  ASSERT_TRUE(listed.ok()) << listed.line;
  EXPECT_EQ(IntField(listed.data(), "totalCount"), kFiles);
  EXPECT_EQ(CountRows("SELECT count(*) FROM indexed_files"), kFiles);
  EXPECT_EQ(CountRows("SELECT count(DISTINCT storage_file_id) FROM indexed_files"), kFiles);
  EXPECT_EQ(CountRows("SELECT count(*) FROM file_versions"), kFiles);
}

// The search server's test build, which fails the document tasks named by
// Failing() (counted from 1) after it has accepted them.
class FailedIndexWritesTest : public EndToEndTest {
 protected:
  std::string SearchServer() const override { return "nuvra-searchd-faults"; }
  std::string SearchServerSwitch() const override { return "NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS=" + Failing(); }
  virtual std::string Failing() const = 0;

  // Waits until search answers, so that the index is set up before the job
  // sends its first batch (the first document task), then indexes a folder
  // of five files in one job.
  std::string IndexFolder() {
    EXPECT_TRUE(PollUntil([&] { return HitIDs("anything").has_value(); }));
    const fs::path root = dir_.path() / "Archive";
    for (const char* word : {"albatross", "bassoon", "cormorant", "dulcimer", "egret"}) {
      dir_.Write(std::string("Archive/") + word + ".txt", std::string("Field notes about the ") + word + ".\n");
    }
    const std::string location = Connect(root);
    EXPECT_FALSE(location.empty());
    job_ = WaitForCompletedJobs(location, 1);
    return location;
  }
  std::set<std::string> FileIDs() {
    std::set<std::string> ids;
    for (const auto& [id, name] : Files()) ids.insert(id);
    return ids;
  }

  jsonobj::Value job_;
};

class OneFailedBatchTest : public FailedIndexWritesTest {
  std::string Failing() const override { return "1"; }
};

TEST_F(OneFailedBatchTest, TheBatchIsSentAgainAndEveryFileIsFound) {
  IndexFolder();
  EXPECT_EQ(IntField(job_, "processed_files"), 5) << jsonobj::ToJSON(job_);
  EXPECT_EQ(IntField(job_, "failed_files"), 0) << jsonobj::ToJSON(job_);
  const jsonobj::Value* errors = job_.Find("error_log");
  EXPECT_TRUE(errors == nullptr || errors->is_null()) << jsonobj::ToJSON(job_);
  // The job ends once the engine applied the second sending: every file is
  // searchable at once.
  const std::set<std::string> ids = FileIDs();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(AllDocumentIDs(), ids);
  EXPECT_EQ(EventuallyTop("cormorant", "cormorant.txt"), "cormorant.txt");
  // The failure is in the log with the engine's error (the worker's
  // standard error reaches the test through a reader thread: wait for it).
  EXPECT_TRUE(backend_->process().WaitForStderr(
      "failed on purpose (NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS); sending it again", kPollBound));
  const std::string log = backend_->process().Stderr();
  const size_t failed = log.find("The search index failed to apply 5 document(s) of the indexing job for location");
  ASSERT_NE(failed, std::string::npos) << log.substr(0, 20000);
  const std::string line = log.substr(failed, log.find('\n', failed) - failed);
  EXPECT_NE(line.find(": Index `files`: task "), std::string::npos) << line;
  EXPECT_NE(line.find(" failed on purpose (NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS); sending it again"), std::string::npos)
      << line;
  EXPECT_EQ(log.find("The search index lost"), std::string::npos);
}

class TwiceFailedBatchTest : public FailedIndexWritesTest {
  std::string Failing() const override { return "1,2"; }
};

TEST_F(TwiceFailedBatchTest, TheLostFilesAreInTheJobsErrorLog) {
  IndexFolder();
  EXPECT_EQ(IntField(job_, "processed_files"), 0) << jsonobj::ToJSON(job_);
  EXPECT_EQ(IntField(job_, "failed_files"), 5) << jsonobj::ToJSON(job_);
  const jsonobj::Value* errors = job_.Find("error_log");
  if (errors && errors->is_object()) errors = errors->Find("errors");
  ASSERT_TRUE(errors && errors->is_array() && errors->items().size() == 5) << jsonobj::ToJSON(job_);
  Names listed;
  for (const auto& entry : errors->items()) {
    listed.insert(TextField(entry, "filename"));
    EXPECT_NE(TextField(entry, "message").find("The search index did not take this file: Index `files`: task"),
              std::string::npos)
        << jsonobj::ToJSON(entry);
  }
  EXPECT_EQ(listed, (Names{"albatross.txt", "bassoon.txt", "cormorant.txt", "dulcimer.txt", "egret.txt"}));
  EXPECT_TRUE(backend_->process().WaitForStderr("The search index lost 5 document(s) of the indexing job", kPollBound))
      << backend_->process().Stderr().substr(0, 20000);
  // The files stay catalogued; a forced reindex of one sends its document.
  const std::set<std::string> ids = FileIDs();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_TRUE(AllDocumentIDs().empty());
  std::string egret;
  for (const auto& [id, name] : Files()) egret = name == "egret.txt" ? id : egret;
  ASSERT_TRUE(Ask("files.reindex", "[" + Quote(egret) + "]").ok());
  EXPECT_EQ(EventuallyTop("egret", "egret.txt"), "egret.txt");
}

}  // namespace
}  // namespace nuvra::e2e
