#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/storage/storage_fixture.h"
#include "storage/unprivileged.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

class StorageConnectTest : public testing::StorageTest {
 protected:
  Result<ConnectResult> ConnectLocal(std::optional<std::string> root) {
    return service().Connect(ctx(), alice_, ConnectStorageBody{"local", std::move(root), std::nullopt});
  }
  Result<ConnectResult> ConnectSSH(std::optional<SSHConnectFields> fields) {
    return service().Connect(ctx(), alice_, ConnectStorageBody{"ssh", std::nullopt, std::move(fields)});
  }
  // An SSH provider that accepts one password and shows one host key.
  void FakeSSHServer(std::string host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0") {
    service().seams().ssh_authenticate = [this, host_key](const base::Context&, storage::SSHCredentials& c) -> Status {
      seen_ = c;
      if (c.Password != "right" && c.PrivateKey.empty()) {
        return Fail("SSH authentication failed: getConnection: All configured authentication methods failed");
      }
      if (c.HostKey.empty()) c.HostKey = host_key;
      return {};
    };
  }
  static SSHConnectFields Fields(std::string password = "right") {
    SSHConnectFields f;
    f.host = "files.example.test";
    f.username = "ann";
    f.authType = "password";
    f.password = std::move(password);
    f.remotePath = "";
    return f;
  }

  testutil::TempDir dir_;
  storage::SSHCredentials seen_;
};

TEST_F(StorageConnectTest, ConnectingAFolderStoresItsAbsoluteRootWatchesAndQueuesAScan) {
  const fs::path root = dir_.path() / "empty";
  fs::create_directories(root);
  auto r = ConnectLocal(root.string() + "/./");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const db::StorageLocation& row = r->location;
  EXPECT_EQ(row.user_id, "u1");
  EXPECT_EQ(row.provider, "local");
  EXPECT_EQ(row.provider_account_id, root.string());
  EXPECT_EQ(row.status, "active");
  EXPECT_FALSE(row.volume_uuid.Valid);
  EXPECT_FALSE(row.volume_online.Valid);
  EXPECT_TRUE(row.created_at.Valid);
  EXPECT_EQ(QueryText(*app_, "SELECT id FROM queued_tasks"), r->taskId);
  EXPECT_EQ(QueryText(*app_, "SELECT payload FROM queued_tasks"),
            "{\"locationId\":\"" + row.id + "\",\"mode\":\"full\"}");
  EXPECT_EQ(Events(), (std::vector<std::string>{"watch " + row.id}));
  const std::string json = db::RecordJSON(*r);
  EXPECT_TRUE(json.starts_with("{\"location\":{\"id\":\"" + row.id + "\",")) << json;
  EXPECT_TRUE(json.ends_with("},\"taskId\":\"" + r->taskId + "\"}")) << json;
}

TEST_F(StorageConnectTest, RelativeAndEmptyRootsAreTakenAgainstTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  const fs::path root = dir_.path() / "sub";
  fs::create_directories(root / "deeper");
  auto relative = ConnectLocal((fs::relative(root, cwd) / "deeper" / "..").string());
  ASSERT_TRUE(relative.has_value()) << relative.error().message();
  EXPECT_EQ(relative->location.provider_account_id, root.string());

  auto absent = ConnectLocal(std::nullopt);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(absent->location.provider_account_id, cwd.string());
  auto empty = ConnectLocal("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->location.provider_account_id, cwd.string());
}

TEST_F(StorageConnectTest, TheSameFolderTwiceGivesTwoLocations) {
  auto first = ConnectLocal(dir_.path().string());
  auto second = ConnectLocal(dir_.path().string());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->location.id, second->location.id);
  EXPECT_NE(first->taskId, second->taskId);
  EXPECT_EQ(
      QueryInt(*app_, "SELECT count(*) FROM storage_locations WHERE provider_account_id = ?", {dir_.path().string()}),
      2);
}

TEST_F(StorageConnectTest, PathsThatAreNotDirectoriesAreRefusedWithTheirAbsolutePath) {
  const fs::path file = dir_.Write("notes.txt", "x");
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  fs::create_directories(dir_.path() / "real");
  fs::create_symlink(dir_.path() / "real", dir_.path() / "link");
  const std::string d = dir_.path().string();
  for (const std::string& path : {file.string(), d + "/missing", d + "/dangling"}) {
    EXPECT_EQ(Answer(ConnectLocal(path)), "400 " + path + " is not an accessible directory") << path;
  }
  // Cleaned lexically first, so "notes.txt/.." names the folder holding it.
  auto cleaned = ConnectLocal(d + "/notes.txt/..");
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->location.provider_account_id, d);
  // A link to a folder is followed; the location keeps the link's path.
  auto linked = ConnectLocal(d + "/link");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->location.provider_account_id, d + "/link");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 2);
}

TEST_F(StorageConnectTest, AnUnreadableFolderGetsThePermissionMessage) {
  const fs::path locked = dir_.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ASSERT_EQ(chmod(locked.c_str(), 0311), 0);  // search allowed, listing not
  // The check fails before the database is touched, so the child may run it.
  const std::string answer = nuvra::storage::testing::RunUnprivileged([&] {
    return Answer(service().Connect(ctx(), alice_, ConnectStorageBody{"local", locked.string(), std::nullopt}));
  });
  EXPECT_EQ(answer, "400 Nuvra Engine doesn't have permission to read " + locked.string() +
                        ". Allow access in your system's privacy settings, then try attaching it again.");
  chmod(locked.c_str(), 0755);
}

TEST_F(StorageConnectTest, OtherProvidersAreRefused) {
  for (const char* provider : {"onedrive", "google_drive", "", "LOCAL"}) {
    auto r = service().Connect(ctx(), alice_, ConnectStorageBody{provider, dir_.path().string(), std::nullopt});
    EXPECT_EQ(Answer(r), "400 Only the local provider can be registered until the OAuth connect flow is built.")
        << provider;
  }
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 0);
}

TEST_F(StorageConnectTest, AFolderOnARemovableDriveKeepsTheDrive) {
  service().seams().volume_for = [this](const std::string& path) -> std::optional<storage::RemovableVolume> {
    if (path != dir_.path().string()) return std::nullopt;
    storage::RemovableVolume v;
    v.MountPath = "/media/ann/STICK";
    v.VolumeID = "1234-ABCD";
    v.Kind = "usb";
    return v;
  };
  auto r = ConnectLocal(dir_.path().string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->location.volume_uuid.S, "1234-ABCD");
  EXPECT_EQ(r->location.volume_mount_path.S, "/media/ann/STICK");
  EXPECT_EQ(r->location.volume_kind.S, "usb");
  EXPECT_TRUE(r->location.volume_online.Valid && r->location.volume_online.B);
  EXPECT_EQ(QueryInt(*app_, "SELECT volume_online FROM storage_locations"), 1);
}

TEST_F(StorageConnectTest, AFailedEnqueueKeepsTheRowAndItsWatch) {
  service().seams().enqueue = [](const base::Context&, const std::string&, std::string_view,
                                 const std::vector<std::string>&,
                                 bool) -> Result<std::string> { return Fail("database is locked"); };
  EXPECT_EQ(Answer(ConnectLocal(dir_.path().string())), "plain: database is locked");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 1);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(StorageConnectTest, ConnectingAnSSHServerSealsItsSecretsAndKeepsItsHostKey) {
  FakeSSHServer();
  auto r = ConnectSSH(Fields());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen_.Port, 22);
  EXPECT_EQ(seen_.HostKey, "");  // a new server: any key is accepted
  const db::StorageLocation& row = r->location;
  EXPECT_EQ(row.provider, "ssh");
  EXPECT_EQ(row.provider_account_id, "ann@files.example.test");
  EXPECT_EQ(row.ssh_host.S, "files.example.test");
  EXPECT_EQ(row.ssh_port.N, 22);
  EXPECT_EQ(row.ssh_username.S, "ann");
  EXPECT_EQ(row.ssh_auth_type.S, "password");
  ASSERT_TRUE(row.ssh_password_encrypted.Valid);
  EXPECT_EQ(row.ssh_password_encrypted.S.find("right"), std::string::npos);
  EXPECT_EQ(*storage::DecryptToken(row.ssh_password_encrypted.S), "right");
  EXPECT_FALSE(row.ssh_private_key_encrypted.Valid);
  EXPECT_FALSE(row.ssh_passphrase_encrypted.Valid);
  EXPECT_TRUE(row.ssh_remote_path.Valid);
  EXPECT_EQ(row.ssh_remote_path.S, "");
  EXPECT_TRUE(row.ssh_reachable.B);
  EXPECT_TRUE(row.ssh_last_checked_at.Valid);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(QueryText(*app_, "SELECT host_key FROM ssh_host_keys WHERE storage_location_id = ?", {row.id}),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0");
  EXPECT_EQ(Events(), (std::vector<std::string>{"watch " + row.id}));
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM queued_tasks"), 1);

  // Later connections hand the kept key to the provider.
  auto credentials = service().CredentialsFor(ctx(), row);
  ASSERT_TRUE(credentials.has_value());
  ASSERT_TRUE(credentials->SSH.has_value());
  EXPECT_EQ(credentials->SSH->HostKey, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0");
  EXPECT_EQ(credentials->SSH->Password, "right");
}

TEST_F(StorageConnectTest, SSHFieldsAreUsedAsGiven) {
  FakeSSHServer();
  SSHConnectFields f = Fields();
  f.host = " h ";
  f.port = 70000;  // no range check
  f.authType = "private_key";
  f.password = "";
  f.privateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  f.passphrase = "pp";
  f.remotePath = "/srv/data";
  auto r = ConnectSSH(f);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen_.Host, " h ");
  EXPECT_EQ(r->location.provider_account_id, "ann@ h ");
  EXPECT_EQ(r->location.ssh_port.N, 70000);
  EXPECT_FALSE(r->location.ssh_password_encrypted.Valid);
  EXPECT_EQ(*storage::DecryptToken(r->location.ssh_private_key_encrypted.S), f.privateKey);
  EXPECT_EQ(*storage::DecryptToken(r->location.ssh_passphrase_encrypted.S), "pp");
  EXPECT_EQ(r->location.ssh_remote_path.S, "/srv/data");
}

TEST_F(StorageConnectTest, SSHConnectionFailuresStoreNothing) {
  FakeSSHServer();
  EXPECT_EQ(Answer(ConnectSSH(std::nullopt)), "400 Missing SSH connection details.");
  EXPECT_EQ(Answer(ConnectSSH(Fields("wrong"))),
            "400 SSH authentication failed: getConnection: All configured authentication methods failed");
  {
    testutil::ScopedEnv no_key("ENCRYPTION_KEY", std::nullopt);
    const std::string answer = Answer(ConnectSSH(Fields()));
    EXPECT_TRUE(answer.starts_with("plain: ")) << answer;  // not an answer of its own: the generic 500
  }
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 0);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM ssh_host_keys"), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(StorageConnectTest, AnUnreachableServerAnswersAsAFailedTest) {
  // The SSH provider itself, against a loopback port where nothing listens.
  SSHConnectFields f = Fields();
  f.host = "127.0.0.1";
  f.port = 1;
  const std::string text = "SSH authentication failed: getConnection: connect ECONNREFUSED 127.0.0.1:1";
  auto r = ConnectSSH(f);
  EXPECT_EQ(Answer(r), "400 " + text);
  auto test = service().TestSSHConnection(ctx(), alice_, f);
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(db::RecordJSON(*test), "{\"reachable\":false,\"message\":\"" + text + "\"}");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 0);
}

TEST_F(StorageConnectTest, TestingAnSSHConnectionAnswersEitherWayAndStoresNothing) {
  FakeSSHServer();
  auto bad = service().TestSSHConnection(ctx(), alice_, Fields("wrong"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(db::RecordJSON(*bad),
            "{\"reachable\":false,\"message\":\"SSH authentication failed: getConnection: All configured "
            "authentication methods failed\"}");
  auto good = service().TestSSHConnection(ctx(), alice_, Fields());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(db::RecordJSON(*good), "{\"reachable\":true,\"message\":\"Connected as ann@files.example.test\"}");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM storage_locations"), 0);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM ssh_host_keys"), 0);
}

TEST_F(StorageConnectTest, ListingAnSSHFolder) {
  FakeSSHServer();
  std::vector<std::string> calls;
  service().seams().ssh_resolve_path = [&calls](const base::Context&, const storage::SSHCredentials& c,
                                                const std::string& path) -> Result<std::string> {
    calls.push_back("resolve " + path + " key=" + c.HostKey);
    return std::string("/home/ann");
  };
  service().seams().ssh_list_directory = [&calls](const base::Context&, const storage::SSHCredentials&,
                                                  const std::string& path) -> Result<std::vector<DirectoryEntry>> {
    calls.push_back("list " + path);
    if (path == "/nope") return Fail("sftp.list: no such file");
    return std::vector<DirectoryEntry>{{"docs", path + "/docs"}};
  };
  auto home = service().ListSSHDirectory(ctx(), alice_, Fields(), " \t ");
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_EQ(db::RecordJSON(*home),
            "{\"path\":\"/home/ann\",\"entries\":[{\"name\":\"docs\",\"path\":\"/home/ann/docs\"}]}");
  // A given path is used exactly as given.
  auto given = service().ListSSHDirectory(ctx(), alice_, Fields(), " /srv");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->path, " /srv");
  EXPECT_EQ(calls, (std::vector<std::string>{"resolve . key=ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0", "list /home/ann",
                                             "list  /srv"}));
  EXPECT_EQ(Answer(service().ListSSHDirectory(ctx(), alice_, Fields(), "/nope")), "400 sftp.list: no such file");
  EXPECT_EQ(Answer(service().ListSSHDirectory(ctx(), alice_, Fields("wrong"), "/srv")),
            "400 SSH authentication failed: getConnection: All configured authentication methods failed");
  service().seams().ssh_resolve_path = [](const base::Context&, const storage::SSHCredentials&,
                                          const std::string&) -> Result<std::string> {
    return Fail("sftp.realPath timed out after 15000ms");
  };
  EXPECT_EQ(Answer(service().ListSSHDirectory(ctx(), alice_, Fields(), "")),
            "400 sftp.realPath timed out after 15000ms");
}

TEST_F(StorageConnectTest, EstimateCountsSmallTreesExactlyAndStopsAtTheBound) {
  dir_.Write("small/a.txt", "a");
  dir_.Write("small/sub/b.txt", "b");
  dir_.Write("small/.hidden", "h");
  auto small = service().EstimateFolderSize((dir_.path() / "small").string());
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->file_count, 2);
  EXPECT_FALSE(small->approximate);

  const fs::path big = dir_.path() / "big";
  for (int d = 0; d < 11; ++d) {
    fs::create_directories(big / std::to_string(d));
    for (int f = 0; f < 500; ++f) dir_.Write("big/" + std::to_string(d) + "/" + std::to_string(f), "");
  }
  auto large = service().EstimateFolderSize(big.string());
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->file_count, storage::kEstimateFileLimit);
  EXPECT_TRUE(large->approximate);
  EXPECT_EQ(storage::ToJSON(*large).Bytes(), "{\"fileCount\":5000,\"approximate\":true}");

  const fs::path file = dir_.Write("f", "");
  EXPECT_EQ(Answer(service().EstimateFolderSize(file.string())),
            "400 " + file.string() + " is not an accessible directory");
}

}  // namespace
}  // namespace nuvra::core
