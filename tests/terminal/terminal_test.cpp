// The terminal WebSocket end to end: the built backend's development server
// ("http" mode on a free port) opens login shells on Debian's sshd, run on
// loopback with its own configuration and keys, for a client that shares no
// code with the server (terminal_client.py on python3-websockets). Every wait
// is bounded and waits for an event; nothing is timed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "main/backend.h"
#include "storage/ssh_server.h"
#include "testutil/testutil.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
using storage::testing::SSHServer;
using testing::Backend;
using testing::Issuer;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kEncryptionKey = "8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d";
constexpr auto kBound = std::chrono::seconds(60);

std::string Q(std::string_view s) { return jsonobj::QuoteString(s); }

std::string OpenMessage(const std::string& token, const std::string& location, std::string_view cols = "80",
                        std::string_view rows = "24") {
  return fmt::format(R"({{"type":"open","token":{},"locationId":{},"cols":{},"rows":{}}})", Q(token), Q(location), cols,
                     rows);
}

// Polls until done() holds or the bound passes.
bool PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

bool ProcessGone(const std::string& pid) {
  const std::string stat = testutil::ReadFile("/proc/" + pid + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
}

// One session's outcome, as the client reports it.
struct Outcome {
  jsonobj::Value v;
  int status() const { return Int("status"); }
  int code() const { return Int("code"); }
  std::string reason() const { return Text("reason"); }
  std::string output() const { return Text("output"); }
  int Int(const char* key) const {
    const jsonobj::Value* f = v.Find(key);
    return f && f->is_number() ? static_cast<int>(f->number()) : -1;
  }
  std::string Text(const char* key) const {
    const jsonobj::Value* f = v.Find(key);
    return f && f->is_string() ? f->string_value() : std::string();
  }
  std::string failures() const {
    const jsonobj::Value* f = v.Find("failures");
    return f ? jsonobj::ToJSON(*f) : "[]";
  }
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::RunProcess({kPython, "-c", "import websockets"}).exit_code != 0) {
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::string skip;
    sshd_ = SSHServer::Start(&skip);
    if (!sshd_) GTEST_SKIP() << skip;
    port_ = storage::testing::FreePort();
    backend_ = std::make_unique<Backend>(std::vector<std::string>{"http"},
                                         std::vector<std::string>{
                                             "HOST=127.0.0.1",
                                             fmt::format("PORT={}", port_),
                                             std::string("ENCRYPTION_KEY=") + kEncryptionKey,
                                             "CORS_ALLOWED_ORIGINS",
                                         });
    ASSERT_TRUE(backend_->process().WaitForStderr(fmt::format("Dev HTTP server listening on 127.0.0.1:{}", port_),
                                                  kBound))
        << backend_->process().Stderr();
    fs::permissions(remote_.path(), fs::perms(0755));
    ssh_location_ = Connect(fmt::format(
        R"({{"provider":"ssh","ssh":{{"host":"127.0.0.1","port":{},"username":{},"authType":"private_key",)"
        R"("privateKey":{},"remotePath":{}}}}})",
        sshd_->port(), Q(storage::testing::CurrentUser()), Q(sshd_->client_key()), Q(remote_.path().string())));
    local_location_ =
        Connect(fmt::format(R"({{"provider":"local","rootPath":{}}})", Q(local_.path().string())));
    ASSERT_FALSE(ssh_location_.empty());
    ASSERT_FALSE(local_location_.empty());
  }

  void TearDown() override {
    if (!backend_) return;
    if (HasFailure()) ADD_FAILURE() << "backend log:\n" << backend_->process().Stderr().substr(0, 20000);
    backend_->process().Signal(SIGTERM);
    if (!backend_->process().Wait(kBound)) backend_->process().Signal(SIGKILL);
  }

  std::string Connect(const std::string& body) {
    httpclient::Request r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/storage/locations", port_);
    r.body = body;
    r.headers = {{"Authorization", "Bearer " + Backend::Token()}, {"Content-Type", "application/json"}};
    r.timeout = kBound;
    auto response = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    if (!response) return "";
    EXPECT_EQ(response->status, 201) << response->body;
    auto v = jsonobj::ParseValue(response->body);
    const jsonobj::Value* location = v ? v->Find("location") : nullptr;
    const jsonobj::Value* id = location ? location->Find("id") : nullptr;
    return id && id->is_string() ? id->string_value() : "";
  }

  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/terminal", port_); }

  // A session of the client's plan: its steps (a JSON array's items) and,
  // when given, the Origin header.
  std::string Session(const std::string& steps, std::optional<std::string> origin = std::nullopt) const {
    return fmt::format(R"({{"url":{},"origin":{},"steps":[{}]}})", Q(URL()), origin ? Q(*origin) : "null", steps);
  }

  // Runs the sessions at the same time; their outcomes in order.
  std::vector<Outcome> Run(const std::vector<std::string>& sessions) {
    std::string plan = R"({"sessions":[)";
    for (size_t i = 0; i < sessions.size(); ++i) plan += (i ? "," : "") + sessions[i];
    plan += "]}";
    auto r = testutil::RunProcess({kPython, std::string(NUVRA_SOURCE_DIR) + "/tests/terminal/terminal_client.py", plan});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Outcome> out;
    auto v = jsonobj::ParseValue(r.out);
    EXPECT_TRUE(v && v->is_array()) << r.out << r.err;
    if (v && v->is_array()) {
      for (const auto& item : v->items()) out.push_back(Outcome{item});
    }
    out.resize(sessions.size());
    return out;
  }
  Outcome RunOne(const std::string& session) { return Run({session})[0]; }

  // Runs SQL on the backend's database.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(backend_->db_path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  std::string KeptHostKey() {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(backend_->db_path().c_str(), &db) != SQLITE_OK) return out;
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT host_key FROM ssh_host_keys WHERE storage_location_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, ssh_location_.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::string Open(std::string_view cols = "80", std::string_view rows = "24") const {
    return R"({"text":)" + Q(OpenMessage(Backend::Token(), ssh_location_, cols, rows)) + "}";
  }
  static std::string Type(std::string_view keys) { return R"({"binary":)" + Q(keys) + "}"; }
  static std::string Expect(std::string_view text) { return R"({"expect":)" + Q(text) + "}"; }
  static std::string Text(std::string_view text) { return R"({"text":)" + Q(text) + "}"; }

  std::unique_ptr<SSHServer> sshd_;
  testutil::TempDir remote_;
  testutil::TempDir local_;
  int port_ = 0;
  std::unique_ptr<Backend> backend_;
  std::string ssh_location_;
  std::string local_location_;
};

TEST_F(TerminalTest, ShellRunsCommandsFollowsResizesAndEndsWithSessionEnded) {
  const Outcome o = RunOne(Session(fmt::format(
      "{},{},{},"
      // Cut toward zero.
      R"({{"text":"{{\"type\":\"resize\",\"cols\":120.9,\"rows\":40}}"}},{},{},)"
      // Without rows, not JSON, a second open: all ignored.
      R"({{"text":"{{\"type\":\"resize\",\"cols\":50}}"}},{},{},)"
      "{},{},{},{}",
      Open(), Type("stty size\n"), Expect("24 80"), Type("stty size\n"), Expect("40 120"), Text("{nope"), Open("10", "5"),
      Type("stty size; stty -a; echo END$((1+1))\n"), Expect("40 120"), Expect("END2"), Type("echo hi; exit\n"))));
  EXPECT_EQ(o.failures(), "[]");
  EXPECT_EQ(o.code(), 1000);
  EXPECT_EQ(o.reason(), "Session ended");
  // The last output arrives before the close.
  const std::string out = o.output();
  EXPECT_NE(out.find("hi\r\nlogout"), std::string::npos) << out;
  // The remote terminal echoes (its modes are the server's defaults: libssh
  // sends no chosen modes, and no speeds).
  EXPECT_NE(out.find(" echo "), std::string::npos) << out;
  EXPECT_EQ(out.find(" -echo "), std::string::npos) << out;
  EXPECT_LE(o.Int("max_frame"), 32768);
}

TEST_F(TerminalTest, AFirstMessageThatIsNoCompleteOpenClosesWith4000) {
  const std::string token = Backend::Token();
  const std::vector<std::string> firsts = {
      Text(fmt::format(R"({{"type":"open","token":{},"locationId":{},"cols":80}})", Q(token), Q(ssh_location_))),
      Type(OpenMessage(token, ssh_location_)),  // a binary frame
      Text("{\"type\":\"open\","),
      Text(fmt::format(R"({{"type":"resize","token":{},"locationId":{},"cols":80,"rows":24}})", Q(token),
                       Q(ssh_location_))),
      Text(fmt::format(R"({{"type":"open","token":null,"locationId":{},"cols":80,"rows":24}})", Q(ssh_location_))),
      Text(fmt::format(R"({{"type":"open","token":{},"locationId":{},"cols":"80","rows":24}})", Q(token),
                       Q(ssh_location_))),
      Text("[1,2]"),
      "",  // silence: the server gives up after 10 s
  };
  std::vector<std::string> sessions;
  for (const auto& first : firsts) sessions.push_back(Session(first));
  const auto outcomes = Run(sessions);
  for (size_t i = 0; i < firsts.size(); ++i) {
    EXPECT_EQ(outcomes[i].code(), 4000) << firsts[i];
    EXPECT_EQ(outcomes[i].reason(), "Expected an open message") << firsts[i];
  }
}

TEST_F(TerminalTest, TokensAndLocationsThatCannotBeUsedGiveTheirCloseCodes) {
  const std::string multibyte = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  testing::TokenIssuer forger;
  struct Case {
    std::string open;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {OpenMessage(Issuer().Token("user-1", "one@example.com", std::chrono::seconds(-60)), ssh_location_), 4001,
       "Unauthorized"},
      {OpenMessage(forger.Token("user-1", "one@example.com"), ssh_location_), 4001, "Unauthorized"},
      {OpenMessage(Backend::Token(), local_location_), 4003,
       "Storage location " + local_location_ + " is not an SSH connection."},
      {OpenMessage(Issuer().Token("user-2", "two@example.com"), ssh_location_), 4003,
       "Storage location " + ssh_location_ + " not found"},
      {OpenMessage(Backend::Token(), "nope"), 4003, "Storage location nope not found"},
      // Too long for a close frame: cut at a character boundary.
      {OpenMessage(Backend::Token(), multibyte), 4003, ("Storage location " + multibyte).substr(0, 17 + 106)},
  };
  std::vector<std::string> sessions;
  for (const auto& c : cases) sessions.push_back(Session(Text(c.open)));
  const auto outcomes = Run(sessions);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i].code(), cases[i].code) << cases[i].open;
    EXPECT_EQ(outcomes[i].reason(), cases[i].reason) << cases[i].open;
    EXPECT_LE(outcomes[i].Int("reason_bytes"), 123);
  }
}

TEST_F(TerminalTest, WindowSizesOutOfRangeStillGiveAWorkingShell) {
  const Outcome o = RunOne(Session(
      fmt::format("{},{},{},{}", Open("1e30", "-3"), Type("stty size\n"), Expect("1 65535"), Type("exit\n"))));
  EXPECT_EQ(o.failures(), "[]");
  EXPECT_EQ(o.code(), 1000);
  EXPECT_EQ(o.reason(), "Session ended");
}

TEST_F(TerminalTest, OriginsOfOtherHostsAreRefusedBeforeTheUpgrade) {
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {fmt::format("http://127.0.0.1:{}", port_), true},  // the addressed host
      {"http://localhost:3000", true},                      // an allowed origin (the default)
      {"http://evil.example", false},
      {fmt::format("http://127.0.0.1:{}", port_ + 1), false},
  };
  std::vector<std::string> sessions;
  for (const auto& c : cases) sessions.push_back(Session(Text("{"), c.origin));
  const auto outcomes = Run(sessions);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string origin = cases[i].origin.value_or("(none)");
    if (cases[i].accepted) {
      EXPECT_EQ(outcomes[i].status(), 101) << origin;
      EXPECT_EQ(outcomes[i].code(), 4000) << origin;
    } else {
      EXPECT_EQ(outcomes[i].status(), 403) << origin;
    }
  }
}

TEST_F(TerminalTest, AMessageAbove16MiBEndsTheConnection) {
  const Outcome o = RunOne(Session(fmt::format("{},{},{}", Open(), Type("echo READY$((1+1))\n"), Expect("READY2")) +
                                   R"(,{"big":17825792})"));
  EXPECT_EQ(o.code(), 1009);
}

TEST_F(TerminalTest, ConnectionFailuresCloseWith4004) {
  // A server that shows another key than the one kept for the location.
  const std::string kept = KeptHostKey();
  ASSERT_EQ(kept, sshd_->host_key());
  const std::string other = testutil::ReadFile(sshd_->MakeKey("other_host").string() + ".pub");
  Exec(fmt::format("UPDATE ssh_host_keys SET host_key = '{}' WHERE storage_location_id = '{}'",
                   other.substr(0, other.find_last_not_of(" \n") + 1), ssh_location_));
  Outcome o = RunOne(Session(Open()));
  EXPECT_EQ(o.code(), 4004);
  EXPECT_EQ(o.reason(),
            "The host key of 127.0.0.1 differs from the one stored for this location; reconnect the location to "
            "accept the new key");
  EXPECT_LE(o.Int("reason_bytes"), 120);

  // A location without a kept key keeps the one its server shows.
  Exec(fmt::format("DELETE FROM ssh_host_keys WHERE storage_location_id = '{}'", ssh_location_));
  o = RunOne(Session(fmt::format("{},{},{}", Open(), Type("echo hi$((1+1)); exit\n"), Expect("hi2"))));
  EXPECT_EQ(o.failures(), "[]");
  EXPECT_EQ(o.code(), 1000);
  EXPECT_EQ(KeptHostKey(), sshd_->host_key());

  // A login the server refuses.
  const std::string stranger = testutil::ReadFile(sshd_->MakeKey("stranger").string() + ".pub");
  const fs::path keys = sshd_->dir() / "authorized_keys";
  const std::string admitted = testutil::ReadFile(keys);
  {
    std::ofstream(keys, std::ios::trunc) << stranger;
  }
  o = RunOne(Session(Open()));
  std::ofstream(keys, std::ios::trunc) << admitted;
  EXPECT_EQ(o.code(), 4004);
  EXPECT_EQ(o.reason(), "All configured authentication methods failed");
}

TEST_F(TerminalTest, LongOutputArrivesWholeAndInOrderWhileMemoryStaysFlat) {
  const Outcome o = RunOne(Session(fmt::format(R"({},{},{{"expect_seq":3000000,"pid":{}}})", Open(),
                                               Type("seq 1 3000000; exit\n"), backend_->process().pid())));
  EXPECT_EQ(o.failures(), "[]");
  EXPECT_EQ(o.code(), 1000);
  EXPECT_EQ(o.reason(), "Session ended");
  EXPECT_LE(o.Int("max_frame"), 32768);
  EXPECT_GT(o.Int("bytes"), 20000000);
  // The output passes through; the backend holds no more than a few frames.
  // Under the address sanitizer the backend's resident memory grows with
  // the blocks its allocator holds back after they are freed (quarantine),
  // whatever the code keeps, so the bound means something only in an
  // ordinary build.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(o.Int("rss_max_kb") - o.Int("rss_start_kb"), 16 * 1024) << o.Int("rss_start_kb");
#endif
}

TEST_F(TerminalTest, ClosingMidOutputEndsTheRemoteShellAndLeavesNoThread) {
  const pid_t backend = backend_->process().pid();
  const int threads_before = ThreadCount(backend);
  const Outcome o = RunOne(Session(fmt::format(
      R"({},{},{},{{"close":true}})", Open(),
      Type("echo PIDS $$ $PPID; seq 1 1000000000\n"), Expect("\r\n200000\r\n"))));
  EXPECT_EQ(o.failures(), "[]");
  // The login shell and the server's process of the session.
  std::string shell, session;
  ASSERT_TRUE(RE2::PartialMatch(o.Text("head"), R"(PIDS (\d+) (\d+)\r\n)", &shell, &session))
      << o.Text("head").substr(0, 2000);
  EXPECT_TRUE(PollUntil([&] { return ProcessGone(shell) && ProcessGone(session); })) << shell << " " << session;
  EXPECT_TRUE(PollUntil([&] { return ThreadCount(backend) <= threads_before; }))
      << ThreadCount(backend) << " threads, " << threads_before << " before";
}

TEST_F(TerminalTest, TwoTerminalsOnOneLocationRunIndependently) {
  const auto outcomes = Run({
      Session(fmt::format(R"({},{},{},{{"signal":"a"}},{{"await":"b"}},{},{})", Open(), Type("echo A$((20+1))\n"),
                          Expect("A21"), Type("echo A$((30+2)); exit\n"), Expect("A32"))),
      Session(fmt::format(R"({},{{"await":"a"}},{},{},{{"wait_close":true}},{{"signal":"b"}})", Open(),
                          Type("echo B$((20+2)); exit\n"), Expect("B22"))),
  });
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.failures(), "[]");
    EXPECT_EQ(o.code(), 1000);
    EXPECT_EQ(o.reason(), "Session ended");
  }
  EXPECT_EQ(outcomes[0].output().find("B22"), std::string::npos);
  EXPECT_EQ(outcomes[1].output().find("A21"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
