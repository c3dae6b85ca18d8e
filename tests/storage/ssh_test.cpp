#include "storage/ssh.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "hashing/digest.h"
#include "storage/errors.h"
#include "ssh_server.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
using testing::SSHServer;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string MD5(std::string_view bytes) { return hashing::Bytes("md5", bytes); }

class SSHTest : public testing::SSHServerSuite<> {
 protected:
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skip_reason_;
  }

  static SSHCredentials KeyLogin(const std::string& user = testing::CurrentUser()) {
    SSHCredentials c;
    c.Host = "127.0.0.1";
    c.Port = server_->port();
    c.Username = user;
    c.AuthType = "private_key";
    c.PrivateKey = server_->client_key();
    return c;
  }
  static Credentials With(const SSHCredentials& ssh) {
    Credentials c;
    c.SSH = ssh;
    return c;
  }
  // A folder on the server's machine that every login may read.
  static fs::path Tree(const testutil::TempDir& dir) {
    fs::permissions(dir.path(), fs::perms(0755));
    return dir.path();
  }
};

TEST_F(SSHTest, KeyLoginKeepsTheServersKeyAndAnotherKeyIsRefused) {
  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin()))) << "login by key";
  ASSERT_TRUE(ssh.credentials().has_value());
  EXPECT_EQ(ssh.credentials()->HostKey, server_->host_key());

  // The kept key lets the same server in again.
  SSHCredentials kept = *ssh.credentials();
  SSH again;
  EXPECT_TRUE(again.Authenticate(Ctx(), With(kept)));

  // A key of the same type and one of another type both stand for a server
  // that is not the one kept.
  const std::string other_ed = testutil::ReadFile(server_->MakeKey("other_ed").string() + ".pub");
  const std::string other_rsa = testutil::ReadFile(server_->MakeKey("other_rsa", "rsa").string() + ".pub");
  for (const std::string& other : {other_ed, other_rsa}) {
    SSHCredentials c = KeyLogin();
    c.HostKey = other;
    SSH refused;
    auto st = refused.Authenticate(Ctx(), With(c));
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().message(), "SSH authentication failed: getConnection: The host key of 127.0.0.1 differs from "
                                    "the one stored for this location; reconnect the location to accept the new key");
    EXPECT_FALSE(IsAuthFailure(st.error()));
    EXPECT_FALSE(refused.credentials().has_value());
    auto dial = DialSSH(Ctx(), c);
    ASSERT_FALSE(dial);
    EXPECT_NE(dial.error().message().find("differs from the one stored"), std::string::npos);
    EXPECT_EQ(c.HostKey, other) << "a refused key is never replaced";
  }
}

TEST_F(SSHTest, ForeignKeyIsAnAuthenticationFailure) {
  SSHCredentials c = KeyLogin();
  c.PrivateKey = testutil::ReadFile(server_->MakeKey("stranger"));
  SSH ssh;
  auto st = ssh.Authenticate(Ctx(), With(c));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SSH authentication failed: getConnection: All configured authentication methods failed");
  EXPECT_TRUE(IsAuthFailure(st.error()));
}

TEST_F(SSHTest, KeysThatCannotBeReadFailBeforeAnyTraffic) {
  std::atomic<int> lookups{0};
  SSHResolver counting = [&](const std::string& host, int port) {
    ++lookups;
    return ResolveSystem(host, port);
  };
  struct Case {
    std::string key;
    std::string passphrase;
    std::string text;
  };
  const std::string encrypted = testutil::ReadFile(server_->MakeKey("sealed", "ed25519", "secret words"));
  const Case cases[] = {
      {encrypted, "", "Cannot parse privateKey: Encrypted private OpenSSH key detected, but no passphrase given"},
      {"not a key", "", "Cannot parse privateKey: unsupported or malformed key"},
      {encrypted, "wrong words", "Cannot parse privateKey: wrong passphrase or malformed key"},
  };
  for (const Case& k : cases) {
    SSHCredentials c = KeyLogin();
    c.PrivateKey = k.key;
    c.Passphrase = k.passphrase;
    SSH ssh(counting);
    auto st = ssh.Authenticate(Ctx(), With(c));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "SSH authentication failed: getConnection: " + k.text);
  }
  EXPECT_EQ(lookups.load(), 0);
  // The right passphrase opens the key (the server does not admit it).
  SSHCredentials c = KeyLogin();
  c.PrivateKey = encrypted;
  c.Passphrase = "secret words";
  SSH ssh(counting);
  auto st = ssh.Authenticate(Ctx(), With(c));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAuthFailure(st.error())) << st.error().message();
}

TEST_F(SSHTest, ConnectionFailuresCarryTheirTexts) {
  // Name lookup goes through the resolver given.
  SSHResolver unknown = [](const std::string& host, int) -> Result<std::vector<SSHAddress>> {
    return Fail("getaddrinfo ENOTFOUND " + host);
  };
  SSHCredentials named = KeyLogin();
  named.Host = "files.example";
  SSH lookup(unknown);
  auto st = lookup.Authenticate(Ctx(), With(named));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SSH authentication failed: getConnection: getaddrinfo ENOTFOUND files.example");

  SSHCredentials closed = KeyLogin();
  closed.Port = testing::FreePort();
  SSH refused;
  st = refused.Authenticate(Ctx(), With(closed));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("SSH authentication failed: getConnection: connect ECONNREFUSED 127.0.0.1:{}", closed.Port));

  // A listener that never speaks SSH.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SSHCredentials silent = KeyLogin();
  silent.Port = ntohs(a.sin_port);
  SSH waiting;
  st = waiting.Authenticate(Ctx(), With(silent));
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SSH authentication failed: getConnection: Timed out while waiting for handshake");
}

TEST_F(SSHTest, IPv6LiteralConnects) {
  if (!server_->ipv6()) GTEST_SKIP() << "no ::1 on this machine";
  SSHCredentials c = KeyLogin();
  c.Host = "::1";
  SSH ssh;
  EXPECT_TRUE(ssh.Authenticate(Ctx(), With(c)));
}

TEST_F(SSHTest, OperationsNeedAuthenticate) {
  SSH ssh;
  for (auto r : {ssh.GetFileMetadata(Ctx(), "/x").error(), ssh.ListDirectory(Ctx(), "/").error(),
                 ssh.DeleteFile(Ctx(), "/x", "").error()}) {
    EXPECT_EQ(r.message(), "Not authenticated. Call authenticate() first.");
  }
  auto st = ssh.Authenticate(Ctx(), Credentials{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SshStorageProvider.authenticate() requires SSH credentials.");
  EXPECT_EQ(ssh.ListFiles(Ctx(), {}, {}).error().message(),
            "listFiles requires a remote root directory path for the SSH provider.");
}

// A busy machine can take longer than a hash command's limit to start the
// login's shell, and the files would then be streamed instead: tests that
// count the bytes read give the commands time.
struct GenerousHashLimit {
  GenerousHashLimit() { seams::SetHashCommandLimit(std::chrono::minutes(4)); }
  ~GenerousHashLimit() { seams::SetHashCommandLimit(std::chrono::seconds(15)); }
};

TEST_F(SSHTest, ListingHashesOnTheServerAndReusesKnownHashes) {
  GenerousHashLimit limit;
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  const std::string odd_name = "a$b\"c.txt";
  const std::map<std::string, std::string> visible = {
      {"a.txt", "alpha\n"}, {"sub/b.md", "# bee\n"}, {"sub/deep/c (1).txt", "sea"}, {odd_name, "dollar and quote"}};
  for (const auto& [name, content] : visible) dir.Write(name, content);
  for (const char* hidden : {".hidden", ".git/config", "node_modules/m.js", "sub/.cache/x", "venv/y"}) {
    dir.Write(hidden, "never listed");
  }
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_symlink(root / "sub", root / "linked_folder");

  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin())));
  std::vector<int64_t> progress;
  ListOptions options;
  options.OnDiscoveryProgress = [&](int64_t n) { progress.push_back(n); };
  options.OnSkip = [](const std::string& path, const std::string& reason, SkipKind) {
    ADD_FAILURE() << "skipped " << path << ": " << reason;
  };
  auto files = ssh.ListFiles(Ctx(), {root.string()}, options);
  ASSERT_TRUE(files) << files.error().message();
  std::map<std::string, File> by_id;
  for (const File& f : *files) by_id[f.id] = f;
  ASSERT_EQ(by_id.size(), visible.size());
  for (const auto& [name, content] : visible) {
    const std::string id = (root / name).string();
    ASSERT_TRUE(by_id.contains(id)) << id;
    const File& f = by_id[id];
    EXPECT_EQ(f.md5_checksum, MD5(content)) << id;
    EXPECT_EQ(f.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(f.parents, std::vector<std::string>{(root / name).parent_path().string()});
    struct stat st {};
    ::stat(id.c_str(), &st);
    EXPECT_EQ(f.modified_time, Time(std::chrono::seconds(st.st_mtime)));
  }
  EXPECT_EQ(by_id[(root / "sub/b.md").string()].mime_type, "text/markdown");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), static_cast<int64_t>(visible.size()));
  // Only the name that cannot go into a command was streamed.
  EXPECT_EQ(ssh.ContentBytesRead(), static_cast<int64_t>(visible.at(odd_name).size()));

  // Known files with the listed size and second keep their hash unread; one
  // whose size changed is hashed again.
  ListOptions known;
  for (const File& f : *files) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.modified_time.time_since_epoch()).count();
    known.KnownFiles[f.id] = KnownFile{f.size, ms + 999, "kept-" + f.name};
  }
  known.KnownFiles[(root / "a.txt").string()].Size = 1;
  const int64_t before = ssh.ContentBytesRead();
  auto again = ssh.ListFiles(Ctx(), {root.string()}, known);
  ASSERT_TRUE(again);
  for (const File& f : *again) {
    EXPECT_EQ(f.md5_checksum, f.name == "a.txt" ? MD5("alpha\n") : "kept-" + f.name) << f.id;
  }
  EXPECT_EQ(ssh.ContentBytesRead(), before);
}

TEST_F(SSHTest, UnreadablePlacesAreReportedAndTheRestListed) {
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  dir.Write("open.txt", "open");
  dir.Write("locked/inside.txt", "hidden");
  dir.Write("secret.txt", "secret");
  fs::permissions(root / "locked", fs::perms(0700));
  fs::permissions(root / "secret.txt", fs::perms(0600));
  if (::geteuid() != 0) {
    fs::permissions(root / "locked", fs::perms::none);
    fs::permissions(root / "secret.txt", fs::perms::none);
  }
  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin(server_->unprivileged_user()))));
  std::map<std::string, std::pair<std::string, SkipKind>> skipped;
  ListOptions options;
  options.OnSkip = [&](const std::string& path, const std::string& reason, SkipKind kind) {
    skipped[path] = {reason, kind};
  };
  auto files = ssh.ListFiles(Ctx(), {root.string()}, options);
  if (::geteuid() != 0) {
    fs::permissions(root / "locked", fs::perms(0700));
    fs::permissions(root / "secret.txt", fs::perms(0600));
  }
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().id, (root / "open.txt").string());
  EXPECT_EQ(files->front().md5_checksum, MD5("open"));
  ASSERT_EQ(skipped.size(), 2u);
  for (const char* name : {"locked", "secret.txt"}) {
    const auto it = skipped.find((root / name).string());
    ASSERT_NE(it, skipped.end()) << name;
    EXPECT_NE(it->second.first.find("permission denied"), std::string::npos) << it->second.first;
    EXPECT_EQ(it->second.second, SkipKind::kUnseen);
  }
}

TEST_F(SSHTest, ManyFilesAreHashedOnTheServerWithoutReadingThem) {
  // Enough files for several hash batches, with every kind of character the
  // server may be given (blanks, runs of blanks, a trailing blank,
  // parentheses, brackets, colons) and empty and larger files; one known
  // file; when the login is not root, one unreadable file among them.
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  std::map<std::string, std::string> contents;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::vector<std::string>{
        fmt::format("f{}.txt", i),        fmt::format("sub/with blank {}.md", i), fmt::format("par ({}).c", i),
        fmt::format("br [{}]/x:{}.h", i % 3, i), fmt::format("two  blanks {}", i), fmt::format("trail {} ", i)}[i % 6];
    std::string bytes(std::vector<size_t>{0, 1, 100, 70000}[i % 4], '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    dir.Write(name, bytes);
    contents[(root / name).string()] = bytes;
  }
  const bool unprivileged = ::geteuid() != 0;
  if (unprivileged) {
    dir.Write("sub/locked.txt", "locked");
    fs::permissions(root / "sub/locked.txt", fs::perms::none);
  }
  GenerousHashLimit limit;
  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin())));
  std::map<std::string, std::string> skipped;
  ListOptions options;
  options.OnSkip = [&](const std::string& path, const std::string& reason, SkipKind) { skipped[path] = reason; };
  const std::string known = (root / "f0.txt").string();
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  options.KnownFiles[known] = KnownFile{0, static_cast<int64_t>(st.st_mtime) * 1000, "kept"};
  auto files = ssh.ListFiles(Ctx(), {root.string()}, options);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), contents.size());
  for (const File& f : *files) {
    ASSERT_TRUE(contents.contains(f.id)) << f.id;
    EXPECT_EQ(f.md5_checksum, f.id == known ? "kept" : MD5(contents.at(f.id))) << f.id;
  }
  EXPECT_EQ(ssh.ContentBytesRead(), 0);
  if (unprivileged) {
    fs::permissions(root / "sub/locked.txt", fs::perms(0600));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[(root / "sub/locked.txt").string()].find("permission denied"), std::string::npos);
  } else {
    EXPECT_TRUE(skipped.empty());
  }
}

TEST_F(SSHTest, StreamedFilesShareTheListingConnectionWithoutStalling) {
  // Names that cannot go into a command are streamed over the listing
  // connection by every mapping task at once; sizes around the read size
  // end transfers with short answers, end-of-file answers and requests
  // still in flight.
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  std::map<std::string, std::string> contents;
  std::mt19937 rng(11);
  int64_t total = 0;
  for (int i = 0; i < 40; ++i) {
    const size_t size = std::vector<size_t>{0, 4, 32767, 32768, 32769, 100000, 300000}[i % 7];
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string name = fmt::format("n${}.bin", i);
    dir.Write(name, bytes);
    contents[(root / name).string()] = bytes;
    total += static_cast<int64_t>(size);
  }
  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin())));
  ListOptions options;
  options.OnSkip = [](const std::string& path, const std::string& reason, SkipKind) {
    ADD_FAILURE() << "skipped " << path << ": " << reason;
  };
  auto files = ssh.ListFiles(Ctx(), {root.string()}, options);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), contents.size());
  for (const File& f : *files) EXPECT_EQ(f.md5_checksum, MD5(contents.at(f.id))) << f.id;
  EXPECT_EQ(ssh.ContentBytesRead(), total);
  // The connection is still in step: a read after the listing answers.
  auto again = ssh.GetFileContent(Ctx(), (root / "n$5.bin").string(), root.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again == contents.at((root / "n$5.bin").string()));
}

TEST_F(SSHTest, ReadsMetadataAndDeletesWithinTheRoot) {
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  std::string big(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  dir.Write("big.bin", big);
  dir.Write("gone.txt", "bye");

  SSH ssh;
  // Refused before any connection, even unauthenticated.
  auto outside = ssh.GetFileContent(Ctx(), "/etc/passwd", "/home/u");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Refusing to read /etc/passwd: outside the connected volume's root (/home/u)");
  EXPECT_EQ(ssh.DeleteFile(Ctx(), "/home/u/../x", "/home/u").error().message(),
            "Refusing to delete /home/u/../x: outside the connected volume's root (/home/u)");

  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin())));
  auto content = ssh.GetFileContent(Ctx(), (root / "big.bin").string(), root.string());
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_TRUE(*content == big) << "size " << content->size();

  auto meta = ssh.GetFileMetadata(Ctx(), (root / "big.bin").string());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Name, "big.bin");
  EXPECT_EQ(meta->Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(meta->MimeType, "application/octet-stream");
  EXPECT_EQ(meta->CreatedTime, meta->ModifiedTime);

  ASSERT_TRUE(ssh.DeleteFile(Ctx(), (root / "gone.txt").string(), root.string()));
  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  auto missing = ssh.GetFileMetadata(Ctx(), (root / "gone.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound)) << missing.error().message();
}

TEST_F(SSHTest, FolderPickerListsVisibleFoldersByName) {
  testutil::TempDir dir;
  const fs::path root = Tree(dir);
  for (const char* folder : {"B", "a", "C", ".config", "node_modules"}) fs::create_directory(root / folder);
  dir.Write("file.txt", "not a folder");
  SSH ssh;
  ASSERT_TRUE(ssh.Authenticate(Ctx(), With(KeyLogin())));
  auto entries = ssh.ListDirectory(Ctx(), root.string() + "/");
  ASSERT_TRUE(entries) << entries.error().message();
  const std::vector<SSHDirectoryEntry> want = {
      {"a", (root / "a").string()}, {"B", (root / "B").string()}, {"C", (root / "C").string()}};
  EXPECT_EQ(*entries, want);

  auto home = ssh.ResolvePath(Ctx(), ".");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_TRUE(home->starts_with("/")) << *home;
  auto resolved = ssh.ResolvePath(Ctx(), root.string() + "/a/../B");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (root / "B").string());
}

TEST(SSHPathTest, WindowsNativePath) {
  EXPECT_EQ(ToWindowsNativePath("/C:/data/a.txt"), "C:\\data\\a.txt");
  EXPECT_EQ(ToWindowsNativePath("/C:"), "C:");
}

}  // namespace
}  // namespace nuvra::storage
