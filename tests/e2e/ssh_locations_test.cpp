// SSH locations end to end over the line protocol: the built backend (with
// its worker, search and embedding servers) against Debian's sshd on a free
// loopback port. The connection test and folder picker answer from the
// server; a location connected by key keeps its secrets sealed and the
// server's key; the worker indexes the remote tree, its words are found and
// its bytes read back; a file the server stops showing stays catalogued, a
// file deleted there goes; a server showing another key opens no job.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "base/base64.h"
#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "main/backend_reply.h"
#include "storage/ssh_server.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;

constexpr auto kPollBound = std::chrono::seconds(120);

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

// A text as an SQL literal.
std::string SQLText(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string Text(const jsonobj::Value* v) { return v && v->is_string() ? v->string_value() : std::string(); }

using nuvra::testing::Reply;

class SSHLocationsEndToEndTest : public storage::testing::SSHServerSuite<LocalServersTest> {
 protected:
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skip_reason_;
    StartBackend(true, {"ENCRYPTION_KEY=8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d",
                        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string()});
  }

  Reply Ask(std::string_view channel, std::string_view args = "[]") {
    return nuvra::testing::AskReply(*backend_, fmt::format("r{}", ++next_id_), channel, args);
  }

  // The connection fields as JSON: the login that is not root, by key.
  static std::string Fields(const std::string& key, const std::string& remote_path = "") {
    std::string f = fmt::format(R"({{"host":"127.0.0.1","port":{},"username":{},"authType":"private_key",)"
                                R"("privateKey":{})",
                                server_->port(), Quote(server_->unprivileged_user()), Quote(key));
    if (!remote_path.empty()) f += ",\"remotePath\":" + Quote(remote_path);
    return f + "}";
  }

  // The user's catalogued files: name -> id.
  std::map<std::string, std::string> Files() {
    Reply r = Ask("files.list", "[null,null,null,\"2000\"]");
    EXPECT_TRUE(r.ok()) << r.line;
    std::map<std::string, std::string> out;
    if (!r.ok()) return out;
    for (const auto& f : r.data().Find("files")->items()) out[Text(f.Find("filename"))] = Text(f.Find("id"));
    return out;
  }

  // Every row of a query on the backend's database, columns joined by "|",
  // rows ended by a line feed (NULL for a null column).
  std::string Rows(const std::string& sql) {
    sqlite3* conn = nullptr;
    std::string out;
    if (sqlite3_open_v2(backend_->db_path().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (int rc; (rc = sqlite3_step(st)) == SQLITE_ROW;) {
          for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            out += c > 0 ? "|" : "";
            out += t ? reinterpret_cast<const char*>(t) : "NULL";
          }
          out += "\n";
        }
      } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  // The location's jobs that completed.
  int64_t CompletedJobs(const std::string& location) {
    const std::string n = Rows(
        "SELECT count(*) FROM indexing_jobs WHERE status = 'completed' AND storage_location_id = " + SQLText(location));
    return n.empty() ? -1 : std::stoll(n);
  }
  // Waits until the location has n completed jobs and no task is queued.
  void WaitForCompletedJobs(const std::string& location, int64_t n) {
    const bool done = PollUntil(
        [&] { return CompletedJobs(location) >= n && Rows("SELECT count(*) FROM queued_tasks") == "0\n"; },
        kPollBound);
    ASSERT_TRUE(done) << "jobs:\n" << Rows("SELECT job_type, status, error_log FROM indexing_jobs");
  }
};

TEST_F(SSHLocationsEndToEndTest, TestAndBrowseBeforeConnecting) {
  const std::string stranger = testutil::ReadFile(server_->MakeKey("stranger"));
  const std::string auth_failed = "SSH authentication failed: getConnection: All configured authentication methods failed";

  Reply right = Ask("storage.testSshConnection", "[" + Fields(server_->client_key()) + "]");
  ASSERT_TRUE(right.ok()) << right.line;
  EXPECT_EQ(jsonobj::ToJSON(right.data()), "{\"reachable\":true,\"message\":\"Connected as " +
                                               server_->unprivileged_user() + "@127.0.0.1\"}");
  Reply wrong = Ask("storage.testSshConnection", "[" + Fields(stranger) + "]");
  ASSERT_TRUE(wrong.ok()) << wrong.line;
  EXPECT_EQ(jsonobj::ToJSON(wrong.data()), "{\"reachable\":false,\"message\":\"" + auth_failed + "\"}");

  // A blank path lists the login folder under its full name.
  Reply home = Ask("storage.listSshDirectory", "[" + Fields(server_->client_key()) + ",\"  \"]");
  ASSERT_TRUE(home.ok()) << home.line;
  EXPECT_TRUE(Text(home.data().Find("path")).starts_with("/")) << home.line;
  ASSERT_NE(home.data().Find("entries"), nullptr) << home.line;

  Reply refused = Ask("storage.listSshDirectory", "[" + Fields(stranger) + ",\"\"]");
  EXPECT_EQ(refused.Answer(), "400 " + auth_failed);
  EXPECT_EQ(Rows("SELECT count(*) FROM storage_locations"), "0\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM ssh_host_keys"), "0\n");
}

TEST_F(SSHLocationsEndToEndTest, ConnectIndexSearchReadAndFollowTheServer) {
  testutil::TempDir tree;
  fs::permissions(tree.path(), fs::perms(0755));
  const fs::path root = tree.path();
  const std::string guide = "A guide to the harbour: the heron stands in the shallows at dawn.\n";
  tree.Write("guide.md", guide);
  tree.Write("notes/quokka.txt", "The quokka of Rottnest island smiles at visitors.\n");
  tree.Write("private/ledger.txt", "The walrus ledger lists every tusk.\n");
  tree.Write("gone.txt", "An ephemeral pelican passes by.\n");

  // Connected by key: the row, sealed secrets and the server's key kept.
  Reply connected = Ask("storage.connect", "[{\"provider\":\"ssh\",\"ssh\":" +
                                               Fields(server_->client_key(), root.string()) + "}]");
  ASSERT_TRUE(connected.ok()) << connected.line;
  const jsonobj::Value* row = connected.data().Find("location");
  ASSERT_NE(row, nullptr) << connected.line;
  const std::string location = Text(row->Find("id"));
  EXPECT_EQ(Text(row->Find("provider")), "ssh");
  EXPECT_EQ(connected.line.find("PRIVATE KEY"), std::string::npos) << "the key never leaves sealed";
  const std::string sealed = Rows("SELECT ssh_private_key_encrypted FROM storage_locations");
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos) << sealed;
  EXPECT_NE(sealed, "NULL\n");
  EXPECT_EQ(Rows("SELECT host_key FROM ssh_host_keys WHERE storage_location_id = " + SQLText(location)),
            server_->host_key() + "\n");

  // The worker indexes the remote tree; its words are found.
  ASSERT_NO_FATAL_FAILURE(WaitForCompletedJobs(location, 1));
  auto files = Files();
  for (const char* name : {"guide.md", "quokka.txt", "ledger.txt", "gone.txt"}) {
    EXPECT_TRUE(files.contains(name)) << name;
  }
  std::string top;
  PollUntil(
      [&] {
        Reply r = Ask("search.query", "[\"quokka\"]");
        if (!r.ok() || r.data().Find("hits")->items().empty()) return false;
        top = Text(r.data().Find("hits")->items().front().Find("id"));
        return top == files["quokka.txt"];
      },
      kPollBound);
  EXPECT_EQ(top, files["quokka.txt"]);

  // Its bytes come back from the server.
  Reply content = Ask("files.content", "[" + Quote(files["guide.md"]) + "]");
  ASSERT_TRUE(content.ok()) << content.line;
  auto bytes = base::Base64Decode(Text(content.data().Find("buffer")));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, guide);

  // A file the server no longer lets the login see stays catalogued (the
  // login is not root, so the folder's permissions apply).
  fs::permissions(root / "private", fs::perms::none);
  ASSERT_TRUE(Ask("files.reindex", "[" + Quote(files["ledger.txt"]) + "]").ok());
  ASSERT_NO_FATAL_FAILURE(WaitForCompletedJobs(location, 2));
  fs::permissions(root / "private", fs::perms(0755));
  EXPECT_TRUE(Files().contains("ledger.txt"));

  // A file deleted there goes.
  fs::remove(root / "gone.txt");
  const int64_t before = CompletedJobs(location);
  ASSERT_TRUE(Ask("files.reindex", "[" + Quote(files["gone.txt"]) + "]").ok());
  ASSERT_NO_FATAL_FAILURE(WaitForCompletedJobs(location, before + 1));
  files = Files();
  EXPECT_FALSE(files.contains("gone.txt"));
  EXPECT_TRUE(files.contains("ledger.txt"));
  EXPECT_TRUE(files.contains("guide.md"));

  // The server shows another key: no job, the location marked unreachable,
  // the reason logged, nothing removed.
  const std::string other = testutil::ReadFile(server_->MakeKey("other_host").string() + ".pub");
  Rows("UPDATE ssh_host_keys SET host_key = " + SQLText(other) + " WHERE storage_location_id = " + SQLText(location));
  ASSERT_EQ(Rows("SELECT host_key = " + SQLText(server_->host_key()) + " FROM ssh_host_keys"), "0\n");
  const std::string jobs_before = Rows("SELECT count(*) FROM indexing_jobs");
  const std::string files_before = Rows("SELECT count(*) FROM indexed_files");
  Reply reindex = Ask("storage.reindex", "[" + Quote(location) + "]");
  ASSERT_TRUE(reindex.ok()) << reindex.line;
  EXPECT_TRUE(backend_->process().WaitForStderr("The host key of 127.0.0.1 differs from the one stored for this location",
                                                std::chrono::duration_cast<std::chrono::milliseconds>(kPollBound)));
  ASSERT_TRUE(PollUntil([&] { return Rows("SELECT count(*) FROM queued_tasks") == "0\n"; }, kPollBound));
  EXPECT_EQ(Rows("SELECT count(*) FROM indexing_jobs"), jobs_before);
  EXPECT_EQ(Rows("SELECT ssh_reachable FROM storage_locations"), "0\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM indexed_files"), files_before);
}

}  // namespace
}  // namespace nuvra::e2e
