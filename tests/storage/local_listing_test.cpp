#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "hashing/digest.h"
#include "hashing/file_reader.h"
#include "hashing/fingerprint.h"
#include "storage/js_time.h"
#include "storage/local.h"
#include "storage/skip_set.h"
#include "testutil/testutil.h"
#include "unprivileged.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

helpers::ResourceBudget& OffBudget() {
  static helpers::ResourceBudget* budget = [] {
    helpers::BudgetSettings settings;
    settings.share = "off";
    return new helpers::ResourceBudget(settings);
  }();
  return *budget;
}

struct Skip {
  std::string path;
  std::string reason;
  SkipKind kind = SkipKind::kByRule;
  bool operator==(const Skip&) const = default;
};

const char* KindName(SkipKind kind) { return kind == SkipKind::kUnseen ? "unseen" : "by-rule"; }

void PrintTo(const Skip& s, std::ostream* os) { *os << "{" << s.path << ", " << s.reason << ", " << KindName(s.kind) << "}"; }

struct Listing {
  std::vector<File> files;
  std::vector<Skip> skips;
};

Listing List(const std::string& root, ListOptions options = {}) {
  Listing out;
  options.OnSkip = [&out](const std::string& path, const std::string& reason, SkipKind kind) {
    out.skips.push_back({path, reason, kind});
  };
  Local local(&OffBudget());
  Result<std::vector<File>> files = local.ListFiles(base::Context::Background(), {root}, options);
  EXPECT_TRUE(files.has_value()) << files.error().message();
  if (files) out.files = std::move(*files);
  return out;
}

std::vector<std::string> Ids(const std::vector<File>& files) {
  std::vector<std::string> ids;
  for (const File& f : files) ids.push_back(f.id);
  return ids;
}

void SetMtime(const fs::path& path, int64_t sec, int64_t nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Counts the bytes that hashing's paced readers return, for the life of the
// object.
class ReadCounter {
 public:
  ReadCounter() {
    hashing::SetReadPacer([bytes = bytes_](size_t n) { *bytes += n; });
  }
  ~ReadCounter() { hashing::SetReadPacer({}); }
  uint64_t bytes() const { return *bytes_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The tree that the listing tests walk: every kind of entry the walk treats
// specially, plus a folder outside the root for links to point at.
class FixtureTree {
 public:
  FixtureTree() {
    root_ = (dir_.path() / "root").string();
    outside_ = (dir_.path() / "outside").string();
    dir_.Write("outside/secret.txt", "outside content");
    dir_.Write("root/.gitignore", "# build output\n*.log\n!keep.log\nbuild/\ndist/\n");
    dir_.Write("root/a.txt", "alpha");
    dir_.Write("root/a.log", "ignored log");
    dir_.Write("root/keep.log", "kept log");
    dir_.Write("root/build/x.txt", "in an ignored folder");
    dir_.Write("root/dist", "a file named like a folder pattern");
    dir_.Write("root/.hidden.txt", "hidden");
    dir_.Write("root/.cache/c.txt", "cache");
    dir_.Write("root/.git/config", "[core]");
    dir_.Write("root/node_modules/pkg/index.js", "js");
    dir_.Write("root/venv/bin/python", "py");
    dir_.Write("root/Thumbs.db", "thumbs");
    dir_.Write("root/.report.pdf.icloud", "placeholder");
    dir_.Write("root/sub/b.log", "nested log");
    dir_.Write("root/sub/caf\xc3\xa9.txt", "accented");
    dir_.Write("root/sub/bad\xff.txt", "not utf-8");
    dir_.Write("root/sub/__pycache__/m.pyc", "pyc");
    dir_.Write("root/sub/deep/c.md", "# deep");
    dir_.Write("root/locked/z.txt", "behind a locked door");
    fs::create_symlink("..", root_ + "/sub/loop");
    fs::create_symlink("does-not-exist", root_ + "/broken");
    fs::create_symlink("selfloop", root_ + "/selfloop");
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/outside.txt");
    fs::create_directory_symlink("sub/deep", root_ + "/linkdir");
    EXPECT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    // Readable by anyone except the locked folder, so a child that drops to
    // an unprivileged user can walk it.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_symlink()) continue;
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(root_ + "/locked", fs::perms::none);
  }

  ~FixtureTree() { fs::permissions(root_ + "/locked", fs::perms(0755)); }

  const std::string& root() const { return root_; }
  const std::string& outside() const { return outside_; }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
  std::string root_;
  std::string outside_;
};

// Runs the listing where a folder without permissions is unreadable, also
// when the tests run as root; the child sends one line per file and skip.
Listing ListAsUnprivilegedUser(const std::string& root) {
  const std::string text = testing::RunUnprivileged([&root] {
    Listing listing = List(root);
    std::string out;
    for (const File& f : listing.files) out += "F\t" + f.id + "\t" + f.parents.at(0) + "\t" + f.md5_checksum + "\n";
    for (const Skip& s : listing.skips) out += "S\t" + s.path + "\t" + s.reason + "\t" + KindName(s.kind) + "\n";
    return out;
  });
  Listing listing;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) parts.push_back(field);
    if (parts.size() < 3) continue;
    if (parts[0] == "F") {
      File f;
      f.id = parts[1];
      f.parents = {parts[2]};
      f.md5_checksum = parts.size() > 3 ? parts[3] : "";
      listing.files.push_back(f);
    } else {
      const SkipKind kind = parts.size() > 3 && parts[3] == "unseen" ? SkipKind::kUnseen : SkipKind::kByRule;
      listing.skips.push_back({parts[1], parts[2], kind});
    }
  }
  return listing;
}

TEST(LocalListingTest, SkipSet) {
  for (std::string_view name : {".git", "node_modules", ".DS_Store", "Thumbs.db", "venv", "__pycache__"}) {
    EXPECT_TRUE(IsSkippedName(name)) << name;
  }
  for (std::string_view name : {".GIT", "Node_modules", "thumbs.db", "venv2", "x/.git", ""}) {
    EXPECT_FALSE(IsSkippedName(name)) << name;
  }
}

TEST(LocalListingTest, ExactListingAndSkipReasonsOfTheFixtureTree) {
  FixtureTree tree;
  const std::string r = tree.root();
  const Listing listing = ListAsUnprivilegedUser(r);

  const std::vector<std::pair<std::string, std::string>> want_files = {
      {r + "/a.txt", r},
      {r + "/dist", r},
      {r + "/keep.log", r},
      {r + "/linkdir/c.md", r + "/linkdir"},
      {r + "/outside.txt", r},
      {r + "/sub/b.log", r + "/sub"},
      {r + "/sub/bad\xff.txt", r + "/sub"},
      {r + "/sub/caf\xc3\xa9.txt", r + "/sub"},
      {r + "/sub/deep/c.md", r + "/sub/deep"},
  };
  std::vector<std::pair<std::string, std::string>> got_files;
  for (const File& f : listing.files) got_files.emplace_back(f.id, f.parents.at(0));
  EXPECT_EQ(got_files, want_files);

  const std::vector<Skip> want_skips = {
      {r + "/.report.pdf.icloud",
       "iCloud file not downloaded to this Mac. Open it in Finder to download, then reindex.", SkipKind::kByRule},
      {r + "/a.log", "excluded by .gitignore", SkipKind::kByRule},
      {r + "/broken", "broken symlink/junction: ENOENT: no such file or directory, stat '" + r + "/broken'",
       SkipKind::kUnseen},
      {r + "/build", "excluded by .gitignore", SkipKind::kByRule},
      {r + "/locked", "unreadable: EACCES: permission denied, scandir '" + r + "/locked'", SkipKind::kUnseen},
      {r + "/selfloop", "broken symlink/junction: too many levels of symbolic links", SkipKind::kUnseen},
      {r + "/sub/loop", "symlink or junction cycle - not followed", SkipKind::kByRule},
  };
  EXPECT_EQ(listing.skips, want_skips);

  // The link to a file outside the root is listed under the link's path with
  // the target's content.
  for (const File& f : listing.files) {
    if (f.id == r + "/outside.txt") {
      EXPECT_EQ(f.md5_checksum, hashing::MD5("outside content"));
    }
    if (f.id == r + "/a.txt") {
      EXPECT_EQ(f.md5_checksum, hashing::MD5("alpha"));
    }
  }
}

TEST(LocalListingTest, FileRecordsOfAListing) {
  FixtureTree tree;
  const std::string r = tree.root();
  SetMtime(r + "/a.txt", 1'700'000'000, 123'500'000);
  const Listing listing = List(r);
  if (geteuid() == 0) {
    // Root reads the locked folder.
    const std::vector<std::string> ids = Ids(listing.files);
    EXPECT_NE(std::find(ids.begin(), ids.end(), r + "/locked/z.txt"), ids.end());
  }
  const File& a = listing.files.at(0);
  EXPECT_EQ(a.id, r + "/a.txt");
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.mime_type, "text/plain");
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.modified_time.time_since_epoch().count(), 1'700'000'000'124'000'000);  // rounded half up
  EXPECT_EQ(a.md5_checksum, hashing::MD5("alpha"));
  EXPECT_EQ(a.parents, std::vector<std::string>{r});
  EXPECT_TRUE(a.web_url.empty());
  EXPECT_FALSE(a.cloud_placeholder);
  for (const File& f : listing.files) {
    if (f.name == "dist") {
      EXPECT_EQ(f.mime_type, "application/octet-stream");
    }
  }
}

TEST(LocalListingTest, LinkToAFileInsideIsListedTwiceAndRootLinkIsACycle) {
  testutil::TempDir dir;
  const std::string r = dir.path().string();
  dir.Write("f.txt", "f");
  fs::create_directories(r + "/sub");
  fs::create_symlink(r + "/f.txt", r + "/sub/f-link.txt");
  fs::create_symlink(r, r + "/sub/up");
  const Listing listing = List(r);
  EXPECT_EQ(Ids(listing.files), (std::vector<std::string>{r + "/f.txt", r + "/sub/f-link.txt"}));
  EXPECT_EQ(listing.skips, (std::vector<Skip>{{r + "/sub/up", "symlink or junction cycle - not followed"}}));
}

TEST(LocalListingTest, FolderReachableThroughTwoLinksIsListedUnderBoth) {
  testutil::TempDir dir;
  const std::string r = dir.path().string();
  dir.Write("data/x.txt", "x");
  fs::create_directory_symlink(r + "/data", r + "/l1");
  fs::create_directory_symlink(r + "/data", r + "/l2");
  EXPECT_EQ(Ids(List(r).files), (std::vector<std::string>{r + "/data/x.txt", r + "/l1/x.txt", r + "/l2/x.txt"}));
}

TEST(LocalListingTest, MissingRootAndBadArguments) {
  testutil::TempDir dir;
  const std::string missing = dir.path().string() + "/nope";
  const Listing listing = List(missing);
  EXPECT_TRUE(listing.files.empty());
  EXPECT_EQ(listing.skips,
            (std::vector<Skip>{{missing, "unreadable: ENOENT: no such file or directory, scandir '" + missing + "'",
                                SkipKind::kUnseen}}));

  Local local(&OffBudget());
  for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    Result<std::vector<File>> r = local.ListFiles(base::Context::Background(), roots, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "listFiles requires a root directory path for the local filesystem provider.");
  }
}

TEST(LocalListingTest, OnlyTheFirstRootIsListed) {
  testutil::TempDir a, b;
  a.Write("one.txt", "1");
  b.Write("two.txt", "2");
  Local local(&OffBudget());
  Result<std::vector<File>> r =
      local.ListFiles(base::Context::Background(), {a.path().string(), b.path().string()}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Ids(*r), std::vector<std::string>{a.path().string() + "/one.txt"});
}

TEST(LocalListingTest, CancelledContextFailsTheListing) {
  testutil::TempDir dir;
  dir.Write("a.txt", "a");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Local local(&OffBudget());
  Result<std::vector<File>> r = local.ListFiles(ctx, {dir.path().string()}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to list local files: context canceled");
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
}

struct ReuseCase {
  const char* name;
  int64_t file_sec, file_nsec;  // the file's modification time
  std::optional<KnownFile> known;
  bool defer;
  std::string want;  // "<md5>" for a fresh hash
};

TEST(LocalListingTest, HashReuseTable) {
  constexpr int64_t kSec = 1'700'000'000;
  const std::string content = "hello";
  const std::vector<ReuseCase> cases = {
      {"same second, 300 ms apart", kSec, 100'000'000, KnownFile{5, kSec * 1000 + 400, "known"}, false, "known"},
      {"previous second", kSec, 100'000'000, KnownFile{5, kSec * 1000 - 100, "known"}, false, "<md5>"},
      {"other size", kSec, 100'000'000, KnownFile{6, kSec * 1000 + 100, "known"}, false, "<md5>"},
      {"placeholder hash", kSec, 100'000'000, KnownFile{5, kSec * 1000 + 100, "cloud-placeholder:abc"}, false,
       "<md5>"},
      {"empty known hash is kept", kSec, 100'000'000, KnownFile{5, kSec * 1000 + 100, ""}, false, ""},
      {"ms truncated, not rounded", kSec, 999'600'000, KnownFile{5, kSec * 1000, "known"}, false, "known"},
      {"new file", kSec, 0, std::nullopt, false, "<md5>"},
      {"new file, deferred", kSec, 0, std::nullopt, true, ""},
      {"changed known file, deferred", kSec, 0, KnownFile{4, kSec * 1000, "known"}, true, "<md5>"},
      {"unchanged known file, deferred", kSec, 0, KnownFile{5, kSec * 1000, "known"}, true, "known"},
  };
  for (const ReuseCase& c : cases) {
    testutil::TempDir dir;
    const fs::path path = dir.Write("f.txt", content);
    SetMtime(path, c.file_sec, c.file_nsec);
    ListOptions options;
    options.DeferNewHashes = c.defer;
    if (c.known) options.KnownFiles[path.string()] = *c.known;
    const Listing listing = List(dir.path().string(), options);
    ASSERT_EQ(listing.files.size(), 1u) << c.name;
    const std::string want = c.want == "<md5>" ? hashing::MD5(content) : c.want;
    EXPECT_EQ(listing.files[0].md5_checksum, want) << c.name;
  }
}

TEST(LocalListingTest, UnchangedSecondListingReadsNoContent) {
  testutil::TempDir dir;
  for (int i = 0; i < 40; ++i) dir.Write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", std::string(1000 + i, 'x'));
  const std::string r = dir.path().string();
  Listing first;
  {
    ReadCounter counter;
    first = List(r);
    EXPECT_EQ(counter.bytes(), 40u * 1000 + 39 * 40 / 2);  // every byte once
  }
  ListOptions options;
  for (const File& f : first.files) {
    options.KnownFiles[f.id] = KnownFile{f.size, UnixMilli(f.modified_time), f.md5_checksum};
  }
  ReadCounter counter;
  const Listing second = List(r, options);
  EXPECT_EQ(counter.bytes(), 0u);
  ASSERT_EQ(second.files.size(), first.files.size());
  for (size_t i = 0; i < first.files.size(); ++i) {
    EXPECT_EQ(second.files[i].id, first.files[i].id);
    EXPECT_EQ(second.files[i].md5_checksum, first.files[i].md5_checksum);
  }
}

// The kernel's count of bytes this process has read.
uint64_t ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(LocalListingTest, LargeFileBoundary) {
  testutil::TempDir dir;
  const std::string exact = (dir.path() / "exact.bin").string();
  const std::string over = (dir.path() / "over.bin").string();
  for (const auto& [path, size] : {std::pair{exact, kLargeFileThreshold}, std::pair{over, kLargeFileThreshold + 1}}) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
    close(fd);
  }
  SetMtime(over, 1'700'000'000, 250'000'000);
  SetMtime(exact, 1'700'000'000, 0);

  {
    // Over 1 GiB: the sampled fingerprint, without reading the file whole.
    ListOptions options;
    options.KnownFiles[exact] = KnownFile{kLargeFileThreshold, 1'700'000'000'000, "skip-the-exact-one"};
    const uint64_t before = ReadChars();
    ReadCounter counter;
    const Listing listing = List(dir.path().string(), options);
    const uint64_t read = ReadChars() - before;
    ASSERT_EQ(listing.files.size(), 2u);
    const File& big = listing.files[1];
    EXPECT_EQ(big.id, over);
    EXPECT_EQ(big.md5_checksum, hashing::FingerprintLargeFile(over, kLargeFileThreshold + 1, 1'700'000'000'250).value());
    EXPECT_TRUE(big.md5_checksum.starts_with("fp:"));
    EXPECT_EQ(counter.bytes(), 0u);
    EXPECT_LT(read, uint64_t{16} << 20);  // three 1 MiB samples, not 1 GiB
  }
  {
    // Exactly 1 GiB: the MD5 of the whole file.
    ListOptions options;
    options.KnownFiles[over] = KnownFile{kLargeFileThreshold + 1, 1'700'000'000'000, "skip-the-big-one"};
    ReadCounter counter;
    const Listing listing = List(dir.path().string(), options);
    ASSERT_EQ(listing.files.size(), 2u);
    EXPECT_EQ(listing.files[0].id, exact);
    EXPECT_EQ(listing.files[0].md5_checksum.size(), 32u);
    EXPECT_FALSE(listing.files[0].md5_checksum.starts_with("fp:"));
    EXPECT_EQ(counter.bytes(), static_cast<uint64_t>(kLargeFileThreshold));
    EXPECT_EQ(listing.files[1].md5_checksum, "skip-the-big-one");
  }
}

TEST(LocalListingTest, UnreadableFileIsLeftOut) {
  testutil::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir.Write("ok.txt", "ok"), fs::perms(0644));
  fs::permissions(dir.Write("secret.txt", "no"), fs::perms::none);
  const std::string r = dir.path().string();
  const Listing listing = ListAsUnprivilegedUser(r);
  EXPECT_EQ(Ids(listing.files), std::vector<std::string>{r + "/ok.txt"});
  EXPECT_TRUE(listing.skips.empty());  // logged, not reported
}

}  // namespace
}  // namespace nuvra::storage
