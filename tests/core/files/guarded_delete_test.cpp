// The guarded delete against real folders, the user's Trash and the search
// server: files leave through their provider, and the last copy of a content
// stays unless the user confirmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/indexing/search_stack.h"
#include "storage/seal.h"
#include "storage/ssh_server.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using testing::Exec;
using testing::QueryInt;

class GuardedDeleteTest : public testing::SearchStackTest {
 protected:
  void SetUp() override {
    SearchStackTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_->OnMeiliReady(ctx()).has_value());
    indexing().WaitForTasks();
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u3', 'c@x')");
  }

  std::string Folder(const std::string& user, const fs::path& root) {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, ?, 'local', ?, "
         "'active')",
         {id, user, root.string()});
    return id;
  }

  std::string Row(const std::string& loc, const fs::path& path, const std::string& hash) {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash) "
         "VALUES (?, ?, ?, ?, 'text', ?)",
         {id, loc, path.string(), path.filename().string(), hash});
    return id;
  }

  DeleteFilesResult Delete(const std::vector<std::string>& ids, const std::vector<std::string>& confirmed = {},
                           const auth::AuthenticatedUser& user = {"u1", "a@x"}) {
    auto r = app_->files->DeleteFiles(ctx(), user, ids, confirmed);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : DeleteFilesResult{};
  }

  bool Catalogued(const std::string& id) {
    return QueryInt(*app_, "SELECT COUNT(*) FROM indexed_files WHERE id = ?", {id}) == 1;
  }

  std::string Failure(const DeleteFilesResult& r, const std::string& id) {
    for (const auto& f : r.failed) {
      if (f.id == id) return f.error;
    }
    return "";
  }

  fs::path Trash() const { return trash_.path() / "Trash"; }

  testutil::TempDir files_;
  testutil::TempDir trash_;
  testutil::ScopedEnv xdg_{"XDG_DATA_HOME", trash_.path().string()};
};

TEST_F(GuardedDeleteTest, TwoCopies) {
  const fs::path a = files_.Write("a/r.txt", "r"), b = files_.Write("b/r.txt", "r");
  const std::string la = Folder("u1", files_.path() / "a"), lb = Folder("u1", files_.path() / "b");
  const std::string ra = Row(la, a, "hr"), rb = Row(lb, b, "hr");

  // Both unconfirmed: both kept.
  DeleteFilesResult r = Delete({ra, rb});
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_EQ(Failure(r, ra), kKeptLastCopy);
  EXPECT_EQ(Failure(r, rb), kKeptLastCopy);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));

  // One of them: deleted to the Trash, the other untouched.
  r = Delete({ra});
  EXPECT_EQ(r.deleted, std::vector<std::string>{ra});
  EXPECT_EQ(r.trashed.at(ra), true);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(Trash() / "files" / "r.txt"));
  EXPECT_TRUE(fs::exists(Trash() / "info" / "r.txt.trashinfo"));
  EXPECT_FALSE(Catalogued(ra));
  EXPECT_TRUE(Catalogued(rb) && fs::exists(b));

  // Now the only copy: deleted.
  r = Delete({rb});
  EXPECT_EQ(r.deleted, std::vector<std::string>{rb});
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(GuardedDeleteTest, ConfirmedDeletesEveryCopy) {
  const fs::path a = files_.Write("a/c.txt", "c"), b = files_.Write("b/c.txt", "c");
  const std::string ra = Row(Folder("u1", files_.path() / "a"), a, "hc");
  const std::string rb = Row(Folder("u1", files_.path() / "b"), b, "hc");
  auto backfill = indexing().BackfillMissingSearchDocuments(ctx());
  ASSERT_TRUE(backfill.has_value()) << backfill.error().message();
  Sync();
  ASSERT_TRUE(Document(ra).has_value());
  const DeleteFilesResult r = Delete({ra, rb}, {rb});
  EXPECT_EQ(r.deleted, (std::vector<std::string>{ra, rb}));
  EXPECT_FALSE(fs::exists(a) || fs::exists(b));
  EXPECT_TRUE(fs::exists(Trash() / "info" / "c.txt.trashinfo"));
  EXPECT_TRUE(fs::exists(Trash() / "info" / "c (1).txt.trashinfo"));
  EXPECT_FALSE(Catalogued(ra) || Catalogued(rb));
  Sync();
  EXPECT_FALSE(Document(ra).has_value());
  EXPECT_FALSE(Document(rb).has_value());
}

// Rows that are not copies on storage of their own.
TEST_F(GuardedDeleteTest, OneFileSeenTwiceIsOneCopy) {
  // The same folder connected twice.
  const fs::path one = files_.Write("twice/one.txt", "1");
  const std::string t1 = Row(Folder("u1", files_.path() / "twice"), one, "h1");
  const std::string t2 = Row(Folder("u1", files_.path() / "twice"), one, "h1");
  // A link beside its target.
  const fs::path target = files_.Write("linked/target.txt", "2");
  fs::create_symlink(target, files_.path() / "linked/link.txt");
  const std::string ll = Folder("u1", files_.path() / "linked");
  const std::string lt = Row(ll, target, "h2"), lk = Row(ll, files_.path() / "linked/link.txt", "h2");
  // A copy removed behind the catalogue's back.
  const fs::path kept = files_.Write("gone/kept.txt", "3");
  const std::string lg = Folder("u1", files_.path() / "gone");
  const std::string gone = Row(lg, files_.path() / "gone/removed.txt", "h3"), gk = Row(lg, kept, "h3");

  for (const std::string& id : {t1, t2, lt, lk, gk}) {
    EXPECT_EQ(Failure(Delete({id}), id), kKeptLastCopy) << id;
    EXPECT_TRUE(Catalogued(id));
  }
  EXPECT_TRUE(fs::exists(one) && fs::exists(target) && fs::exists(kept));
  (void)gone;
}

TEST_F(GuardedDeleteTest, OtherUsersFilesNeitherCountNorDelete) {
  const fs::path a = files_.Write("a/o.txt", "o"), b = files_.Write("b/o.txt", "o"), theirs = files_.Write("c/o.txt", "o");
  const std::string ra = Row(Folder("u1", files_.path() / "a"), a, "ho");
  const std::string rb = Row(Folder("u1", files_.path() / "b"), b, "ho");
  const std::string rc = Row(Folder("u2", files_.path() / "c"), theirs, "ho");
  const DeleteFilesResult r = Delete({ra, rb, rc});
  EXPECT_EQ(Failure(r, ra), kKeptLastCopy);
  EXPECT_EQ(Failure(r, rb), kKeptLastCopy);
  EXPECT_EQ(Failure(r, rc), "File " + rc + " not found");
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(theirs));
}

TEST_F(GuardedDeleteTest, PathOutsideItsRootIsRefused) {
  const fs::path outside = files_.Write("elsewhere/x.txt", "x");
  const std::string id = Row(Folder("u1", files_.path() / "root"), outside, "hx");
  const DeleteFilesResult r = Delete({id});
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_FALSE(Failure(r, id).empty());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(Catalogued(id));
}

// Simultaneous requests, each naming two copies of a content with four,
// leave what every serial order leaves: two copies (the first request
// deletes two, the others are refused or name rows already gone).
TEST_F(GuardedDeleteTest, SimultaneousRequestsKeepTwoCopies) {
  for (int round = 0; round < 5; ++round) {
    const std::string hash = "hq" + std::to_string(round);
    std::vector<fs::path> paths;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      const std::string sub = "q" + std::to_string(round) + "_" + std::to_string(i);
      paths.push_back(files_.Write(sub + "/q.txt", "q"));
      ids.push_back(Row(Folder("u1", files_.path() / sub), paths.back(), hash));
    }
    const std::vector<std::vector<std::string>> requests = {{ids[0], ids[1]}, {ids[2], ids[3]}, {ids[0], ids[1]}};
    std::vector<std::thread> threads;
    for (const auto& req : requests) threads.emplace_back([&, req] { Delete(req); });
    for (auto& t : threads) t.join();
    int left = 0;
    for (const auto& p : paths) left += fs::exists(p) ? 1 : 0;
    EXPECT_EQ(left, 2) << "round " << round;
  }
}

// Randomised request sets over two contents, one with four copies and one
// with six: two to four simultaneous unconfirmed requests, each naming two
// copies of one content, leave on disk and in the catalogue exactly what
// some serial order of the same requests leaves on a fresh tree (never all
// copies of a content gone).
TEST_F(GuardedDeleteTest, SimultaneousRequestsMatchASerialOrder) {
  const int kCopies[] = {4, 6};
  std::mt19937 rng(20261214);
  int tree = 0;
  // Makes the copies, runs the requests (all at once, or one after another in
  // the given order) and returns which copies are left.
  auto run = [&](const std::vector<std::array<int, 3>>& requests, const std::vector<int>* order) {
    const std::string tag = "t" + std::to_string(tree++);
    std::vector<std::vector<std::pair<fs::path, std::string>>> copies(2);
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < kCopies[c]; ++i) {
        const std::string sub = fmt::format("{}/{}_{}", tag, c, i);
        const fs::path path = files_.Write(sub + "/f.txt", tag + std::to_string(c));
        copies[c].emplace_back(path, Row(Folder("u1", files_.path() / sub), path, tag + "-" + std::to_string(c)));
      }
    }
    auto ids = [&](const std::array<int, 3>& r) {
      return std::vector<std::string>{copies[r[0]][r[1]].second, copies[r[0]][r[2]].second};
    };
    if (order == nullptr) {
      std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
      std::vector<std::thread> threads;
      for (const auto& r : requests) {
        threads.emplace_back([&, r] {
          start.arrive_and_wait();
          Delete(ids(r));
        });
      }
      for (auto& t : threads) t.join();
    } else {
      for (int k : *order) Delete(ids(requests[k]));
    }
    std::set<std::pair<int, int>> left;
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < kCopies[c]; ++i) {
        const bool on_disk = fs::exists(copies[c][i].first);
        EXPECT_EQ(on_disk, Catalogued(copies[c][i].second)) << tag << " copy " << c << "/" << i;
        if (on_disk) left.emplace(c, i);
      }
    }
    return left;
  };

  for (int round = 0; round < 8; ++round) {
    // The copies of each content paired up at random; the requests are two
    // to four of these pairs, so that they often name every copy together.
    std::vector<std::array<int, 3>> pairs;
    for (int c = 0; c < 2; ++c) {
      std::vector<int> shuffled(kCopies[c]);
      for (int i = 0; i < kCopies[c]; ++i) shuffled[i] = i;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (int i = 0; i < kCopies[c]; i += 2) pairs.push_back({c, shuffled[i], shuffled[i + 1]});
    }
    std::shuffle(pairs.begin(), pairs.end(), rng);
    const std::vector<std::array<int, 3>> requests(pairs.begin(), pairs.begin() + 2 + rng() % 3);
    std::string described;
    for (const auto& r : requests) described += fmt::format(" {}:{}+{}", r[0], r[1], r[2]);
    const auto concurrent = run(requests, nullptr);
    std::set<std::set<std::pair<int, int>>> serial;
    std::vector<int> order(requests.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
    do {
      serial.insert(run(requests, &order));
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_TRUE(serial.contains(concurrent)) << "round " << round << ", requests" << described;
  }
}

class GuardedDeleteSSHTest : public storage::testing::SSHServerSuite<GuardedDeleteTest> {
 protected:
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skip_reason_;
    GuardedDeleteTest::SetUp();
  }

  // A location of the user on the test server, rooted at the folder.
  std::string Remote(const fs::path& root) {
    auto key = storage::EncryptToken(server_->client_key());
    EXPECT_TRUE(key.has_value());
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status, ssh_host, ssh_port, "
         "ssh_username, ssh_auth_type, ssh_private_key_encrypted, ssh_remote_path) "
         "VALUES (?, 'u1', 'ssh', ?, 'active', '127.0.0.1', ?, ?, 'private_key', ?, ?)",
         {id, "ssh-" + id, static_cast<int64_t>(server_->port()), storage::testing::CurrentUser(), key.value_or(""),
          root.string()});
    return id;
  }

  testutil::ScopedEnv key_{"ENCRYPTION_KEY", "8f2d0c4b6a1e3f5d7c9b0a2e4f6d8c1b3a5e7f9d0c2b4a6e8f1d3c5b7a9e0f2d"};
};

// SSH files leave through the server, with no Trash; one remote file seen
// through two connections of its folder is one copy.
TEST_F(GuardedDeleteSSHTest, RemoteFilesAreDeletedNotTrashed) {
  fs::permissions(files_.path(), fs::perms(0755));
  const fs::path remote = files_.Write("remote/r.txt", "r"), local = files_.Write("local/r.txt", "r");
  const std::string rr = Row(Remote(files_.path() / "remote"), remote, "hr");
  const std::string rl = Row(Folder("u1", files_.path() / "local"), local, "hr");
  const fs::path twice = files_.Write("remote/twice.txt", "t");
  const std::string t1 = Row(Remote(files_.path() / "remote"), twice, "ht");
  const std::string t2 = Row(Remote(files_.path() / "remote"), twice, "ht");

  DeleteFilesResult r = Delete({t1});
  EXPECT_EQ(Failure(r, t1), kKeptLastCopy);
  EXPECT_TRUE(fs::exists(twice) && Catalogued(t1) && Catalogued(t2));

  r = Delete({rr});
  EXPECT_EQ(r.deleted, std::vector<std::string>{rr});
  ASSERT_EQ(r.trashed.count(rr), 1u);
  EXPECT_FALSE(r.trashed.at(rr));
  EXPECT_TRUE(r.failed.empty()) << r.failed.front().error;
  EXPECT_FALSE(fs::exists(remote));
  EXPECT_FALSE(fs::exists(Trash() / "files" / "r.txt"));
  EXPECT_FALSE(Catalogued(rr));
  EXPECT_TRUE(fs::exists(local) && Catalogued(rl));
}

}  // namespace
}  // namespace nuvra::core
