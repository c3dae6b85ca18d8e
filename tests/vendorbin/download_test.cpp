/*
 * Tests ToolDownloader's fetching of ffmpeg and a Python runtime from a local HTTP server: digest
 * and size checks, unpacking into the configured folders, refusal of unsafe paths and archives,
 * backoff after failure, and that a failure leaves nothing unpacked. Archives builds the test
 * archives once per process with the system's tar and python3, and FileServer serves them from
 * memory, counting GETs per name and able to hold answers so a test can catch a download in
 * flight. Each DownloadTest gets a fresh temporary folder and its own server, preloaded with both
 * archives in SetUp. Its settings carry digests that match the shared archives and no retry
 * backoff. The last test covers ParseDigestList.
 */
#include "vendorbin/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "hashing/digest.h"
#include "helpers/child_process.h"
#include "server/http/server.h"
#include "testutil/testutil.h"
#include "vendorbin/once.h"

namespace nuvra::vendorbin {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The single top-level folder inside the ffmpeg archive; the downloader is expected to place its
// bin/ffmpeg and bin/ffprobe directly in tools/bin.
constexpr const char* kFfmpegAsset = "ffmpeg-n8.1-latest-linux64-lgpl-8.1";
// Asset names fetched under the base URLs and used as keys of the sha256 map; the server answers
// 404 for any other name.
constexpr const char* kFfmpegArchive = "ffmpeg-n8.1-latest-linux64-lgpl-8.1.tar.xz";
constexpr const char* kPythonArchive = "python-linux-x64.tar.gz";

// Filled from base::RandomBytes so it does not compress, which keeps each archive above the size
// minimum after gzip or xz.
std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  base::RandomBytes(s.data(), n);
  return s;
}

// Makes archives with the system's tar, padded past the 10,000,000-byte
// minimum with random bytes (which do not compress).
class Archives {
 public:
  // ffmpeg is packed with tar -C so member names start with kFfmpegAsset/, and XZ_OPT=-0 picks
  // xz's fastest preset for the 10 MB of padding.
  Archives() {
    fs::path src = dir_.path() / "ffmpeg-src";
    dir_.Write(std::string("ffmpeg-src/") + kFfmpegAsset + "/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    dir_.Write(std::string("ffmpeg-src/") + kFfmpegAsset + "/bin/ffprobe", "#!/bin/sh\necho ffprobe\n");
    dir_.Write(std::string("ffmpeg-src/") + kFfmpegAsset + "/pad.bin", RandomBytes(10'100'000));
    ffmpeg_ = Tar({helpers::LookPath("tar").value_or("/usr/bin/tar"), "cJf", (dir_.path() / "ffmpeg.tar.xz").string(), "-C", src.string(), kFfmpegAsset},
                  "ffmpeg.tar.xz", {{"XZ_OPT=-0"}});
    // The body runs with t (the open archive), pad, outside and add_file already defined by the
    // script that Python wraps around it.
    python_ = Python("python.tar.gz", R"(
t.add(pad, "pad.bin"); add_file("bin/python3", b"#!/bin/sh\necho python\n"); add_file("lib/os.py", b""))");
    // A runtime whose members try to leave the folder: "../", an absolute
    // name and a link out of it with a file written through the link.
    hostile_python_ = Python("hostile.tar.gz", R"(
t.add(pad, "pad.bin"); add_file("bin/python3", b"#!/bin/sh\necho python\n")
add_file("../escaped.txt", b"x"); add_file(outside + "/absolute.txt", b"x")
link = tarfile.TarInfo("evil"); link.type = tarfile.SYMTYPE; link.linkname = outside; t.addfile(link)
add_file("evil/planted.txt", b"x"))");
  }
  const std::string& ffmpeg() const { return ffmpeg_; }
  const std::string& python() const { return python_; }
  const std::string& hostile_python() const { return hostile_python_; }
  // Where the hostile members point.
  fs::path outside() const { return dir_.path() / "outside"; }

 private:
  // Runs argv, expects exit code 0 (failing the test with tar's standard error otherwise) and
  // returns the bytes of the file `name` in the folder.
  std::string Tar(const std::vector<std::string>& argv, const std::string& name, std::vector<std::string> env) {
    auto r = testutil::RunProcess(argv, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return testutil::ReadFile(dir_.path() / name);
  }
  // Creates the outside folder so the hostile link has a real target, and writes pad.bin only once
  // so both runtime archives share it; compresslevel=1 keeps gzip fast.
  std::string Python(const std::string& name, const std::string& body) {
    fs::create_directories(outside());
    if (!fs::exists(dir_.path() / "pad.bin")) dir_.Write("pad.bin", RandomBytes(10'100'000));
    std::string script = "import io, tarfile, sys\nout, pad, outside = sys.argv[1:4]\n"
                         "t = tarfile.open(out, 'w:gz', compresslevel=1)\n"
                         "def add_file(name, data):\n"
                         "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n" +
                         body + "\nt.close()\n";
    fs::path out = dir_.path() / name;
    return Tar({"/usr/bin/python3", "-c", script, out.string(), (dir_.path() / "pad.bin").string(),
                outside().string()},
               name, {});
  }

  TempDir dir_;
  std::string ffmpeg_, python_, hostile_python_;
};

// Built on first call and kept for the rest of the process, so every test shares one set of
// archives instead of packing 10 MB of padding again each time.
const Archives& SharedArchives() {
  static Archives* a = new Archives();
  return *a;
}

// Serves named bodies, counts the GETs per name, can hold answers.
class FileServer {
 public:
  FileServer() {
    server::http::Router router;
    // The GET is counted and waiters are woken before the handler blocks on hold_, so WaitForGet
    // sees a request whose answer is still held. Unknown names are counted too and answered 404.
    router.Get("/assets/{name}", [this](server::http::Request& req) {
      std::unique_lock<std::mutex> lock(mu_);
      std::string name = req.Param("name");
      ++gets_[name];
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      auto it = bodies_.find(name);
      if (it == bodies_.end()) return server::http::Response::Text(404, "not here");
      return server::http::Response::Text(200, it->second, "application/octet-stream");
    });
    auto s = server::http::Server::Start({}, std::move(router));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  ~FileServer() {
    // Releases any held handler first so none is left blocked on cv_ when the server stops.
    Hold(false);
    server_->Stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/assets/"; }
  void Put(const std::string& name, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[name] = std::move(body);
  }
  // operator[] inserts a zero count, so a name never requested reads 0.
  int Gets(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_[name];
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = hold;
    }
    // Notifies after unlocking; wakes both held handlers and WaitForGet callers.
    cv_.notify_all();
  }
  // True once the name has been requested at least once; false after 60 seconds without a request.
  bool WaitForGet(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return gets_[name] > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> gets_;
  bool hold_ = false;
  std::unique_ptr<server::http::Server> server_;
};

class DownloadTest : public ::testing::Test {
 protected:
  // All three tool paths lie under tools_ and both base URLs point at this fixture's server. A
  // zero retry_after lets a failed attempt be followed at once by another on the same downloader.
  DownloadSettings Settings() const {
    DownloadSettings s;
    s.ffmpeg_path = (tools_ / "bin" / "ffmpeg").string();
    s.ffprobe_path = (tools_ / "bin" / "ffprobe").string();
    s.python_path = (tools_ / "python" / "bin" / "python3").string();
    s.platform_key = "linux-amd64";
    s.platform_label = "linux-x64";
    s.ffmpeg_base_url = server_.base();
    s.python_base_url = server_.base();
    s.sha256[kFfmpegArchive] = hashing::SHA256(SharedArchives().ffmpeg());
    s.sha256[kPythonArchive] = hashing::SHA256(SharedArchives().python());
    s.retry_after = std::chrono::milliseconds(0);
    return s;
  }
  void SetUp() override {
    server_.Put(kFfmpegArchive, SharedArchives().ffmpeg());
    server_.Put(kPythonArchive, SharedArchives().python());
  }

  TempDir dir_;
  // Relies on dir_ being declared before tools_, since members are initialized in declaration
  // order.
  fs::path tools_ = dir_.path() / "tools";
  FileServer server_;
  ToolDownloader downloader_;
};

// Permission bits only, for example 0755 for an executable; -1 when stat fails, such as for a
// missing file.
int Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(DownloadTest, FfmpegWithTheRightDigestIsUnpackedIntoItsFolder) {
  DownloadSettings s = Settings();
  testutil::StderrCapture log;
  EXPECT_TRUE(downloader_.DownloadFfmpeg(s));
  std::string lines = log.Take();
  EXPECT_NE(lines.find("Downloading ffmpeg/ffprobe for linux-x64 (one-time, ~100-150MB)..."), std::string::npos);
  EXPECT_NE(lines.find("[LazyBinaryService] ffmpeg/ffprobe ready"), std::string::npos) << lines;
  EXPECT_EQ(testutil::ReadFile(s.ffmpeg_path), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(Mode(s.ffmpeg_path), 0755);
  EXPECT_EQ(Mode(s.ffprobe_path), 0755);
  // Only the two programs; no archive or staging folder is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tools_ / "bin")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  // Present now: no second download.
  EXPECT_TRUE(downloader_.DownloadFfmpeg(s));
  // A count of 1 shows that the second call found the programs and made no request.
  EXPECT_EQ(server_.Gets(kFfmpegArchive), 1);
}

TEST_F(DownloadTest, FailuresLeaveNothingUnpacked) {
  struct Case {
    const char* name;
    std::function<void(DownloadSettings&, FileServer&)> setup;
    std::string warning;  // part of the warning line
    int gets;
  };
  // The gets field is the number of requests for the archive name: 0 where the failure comes
  // before any request for it, 1 where the body was fetched and then rejected. The error page is
  // exactly 25 bytes long, and 1 << 20 is 1048576, far below the archive's 10 MB of padding.
  const std::vector<Case> cases = {
      {"digest differs",
       [](DownloadSettings& s, FileServer&) { s.sha256[kFfmpegArchive] = std::string(64, 'a'); },
       "does not match the expected", 1},
      {"no digest configured", [](DownloadSettings& s, FileServer&) { s.sha256.clear(); },
       "no SHA-256 digest is configured for ffmpeg-n8.1-latest-linux64-lgpl-8.1.tar.xz", 0},
      {"error page instead of the archive",
       [](DownloadSettings&, FileServer& f) { f.Put(kFfmpegArchive, "<html>rate limited</html>"); },
       "ffmpeg: downloaded file is only 25 bytes - not a real archive. Response started with: <html>rate "
       "limited</html>",
       1},
      {"missing asset", [](DownloadSettings& s, FileServer&) { s.ffmpeg_base_url += "none/"; }, " -> 404", 0},
      {"larger than the size limit", [](DownloadSettings& s, FileServer&) { s.max_archive_bytes = 1 << 20; },
       "more than 1048576 bytes", 1},
  };
  // Each case gets its own server and downloader so GET counts and backoff state do not carry
  // over, and tools_ is wiped so leftovers from a case would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer server;
    server.Put(kFfmpegArchive, SharedArchives().ffmpeg());
    DownloadSettings s = Settings();
    s.ffmpeg_base_url = server.base();
    c.setup(s, server);
    fs::remove_all(tools_);
    ToolDownloader downloader;
    testutil::StderrCapture log;
    EXPECT_FALSE(downloader.DownloadFfmpeg(s));
    std::string lines = log.Take();
    EXPECT_NE(lines.find("WARN"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Failed to download ffmpeg: "), std::string::npos) << lines;
    EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
    EXPECT_EQ(server.Gets(kFfmpegArchive), c.gets);
    EXPECT_FALSE(fs::exists(s.ffmpeg_path));
    EXPECT_FALSE(fs::exists(tools_ / "bin" / "download.tar.xz"));
    if (fs::exists(tools_ / "bin")) {
      EXPECT_TRUE(fs::is_empty(tools_ / "bin"));
    }
  }
}

// Relative tool paths and a platform key without assets are refused before any request, as the
// zero counts show.
TEST_F(DownloadTest, NotAbsoluteOrUnknownPlatformDownloadsNothing) {
  DownloadSettings s = Settings();
  s.ffmpeg_path = "ffmpeg";
  EXPECT_FALSE(downloader_.DownloadFfmpeg(s));
  s = Settings();
  s.platform_key = "darwin-arm64";
  EXPECT_FALSE(downloader_.DownloadFfmpeg(s));
  s = Settings();
  s.python_path = "python3";
  EXPECT_FALSE(downloader_.DownloadPython(s));
  EXPECT_EQ(server_.Gets(kFfmpegArchive), 0);
  EXPECT_EQ(server_.Gets(kPythonArchive), 0);
}

// With an hour of backoff, the second call fails without a request (still 1 GET). Setting the
// backoff to zero and fixing the digest makes the same downloader fetch again (2 GETs).
TEST_F(DownloadTest, AFailedPreparationWaitsOutItsBackoff) {
  DownloadSettings s = Settings();
  s.sha256[kFfmpegArchive] = std::string(64, 'b');
  s.retry_after = std::chrono::hours(1);
  testutil::StderrCapture quiet;
  EXPECT_FALSE(downloader_.DownloadFfmpeg(s));
  EXPECT_FALSE(downloader_.DownloadFfmpeg(s));
  EXPECT_EQ(server_.Gets(kFfmpegArchive), 1);
  s.retry_after = std::chrono::milliseconds(0);
  s.sha256[kFfmpegArchive] = hashing::SHA256(SharedArchives().ffmpeg());
  EXPECT_TRUE(downloader_.DownloadFfmpeg(s));
  EXPECT_EQ(server_.Gets(kFfmpegArchive), 2);
}

TEST_F(DownloadTest, PythonRuntimeIsUnpackedIntoItsFolder) {
  DownloadSettings s = Settings();
  testutil::StderrCapture log;
  EXPECT_TRUE(downloader_.DownloadPython(s));
  std::string lines = log.Take();
  EXPECT_NE(lines.find("Downloading Python runtime for linux-x64 (one-time, ~100-120MB)..."), std::string::npos);
  EXPECT_NE(lines.find("Python runtime ready"), std::string::npos) << lines;
  EXPECT_EQ(testutil::ReadFile(s.python_path), "#!/bin/sh\necho python\n");
  EXPECT_EQ(Mode(s.python_path), 0755);
  EXPECT_TRUE(fs::exists(tools_ / "python" / "lib" / "os.py"));
  EXPECT_FALSE(fs::exists(tools_ / "python" / "download.tar.gz"));
  // tools_ holds only the python folder, and the loop below checks that no entry starting with
  // ".unpack-" is left (rfind at 0 tests the prefix).
  for (const auto& e : fs::directory_iterator(tools_)) EXPECT_EQ(e.path().filename(), "python");
  for (const auto& e : fs::directory_iterator(tools_ / "python")) {
    EXPECT_NE(e.path().filename().string().rfind(".unpack-", 0), 0u) << e.path();
  }
}

// The archive passes the digest check, so it is the unpacking (tar) that must refuse it. Both the
// tools folder and the test folder are checked, since a "../" member could reach either, depending
// on where it is unpacked.
TEST_F(DownloadTest, HostileRuntimeArchiveLeavesNothingBehind) {
  DownloadSettings s = Settings();
  server_.Put(kPythonArchive, SharedArchives().hostile_python());
  s.sha256[kPythonArchive] = hashing::SHA256(SharedArchives().hostile_python());
  testutil::StderrCapture log;
  EXPECT_FALSE(downloader_.DownloadPython(s));
  EXPECT_NE(log.Take().find("Failed to download Python runtime: tar failed: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(SharedArchives().outside()));
  EXPECT_TRUE(fs::is_empty(tools_ / "python"));
  EXPECT_FALSE(fs::exists(tools_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
}

// A pre-existing lib folder makes the whole unpack fail rather than merge, and only that folder
// and its file remain.
TEST_F(DownloadTest, PythonRuntimeReplacesNothingThatExists) {
  DownloadSettings s = Settings();
  auto kept = dir_.Write("tools/python/lib/keep.txt", "mine");
  testutil::StderrCapture log;
  EXPECT_FALSE(downloader_.DownloadPython(s));
  EXPECT_NE(log.Take().find("lib already exists and is not replaced"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(kept), "mine");
  EXPECT_FALSE(fs::exists(s.python_path));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tools_ / "python")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"lib"});
}

// The path's parent is the root folder, which is refused before any request.
TEST_F(DownloadTest, PythonAtTheRootIsRefused) {
  DownloadSettings s = Settings();
  s.python_path = "/nuvra-no-such-python";
  testutil::StderrCapture log;
  EXPECT_FALSE(downloader_.DownloadPython(s));
  EXPECT_NE(log.Take().find("is not inside a folder of its own"), std::string::npos);
  EXPECT_EQ(server_.Gets(kPythonArchive), 0);
}

// The server is held so the first download stays in flight. The second caller is started only
// after the GET arrives, and the test waits (bounded by 2,000,000 yields) until it is counted as
// waiting. Both then share the single result, and first and second are read only after join.
TEST_F(DownloadTest, ConcurrentFirstUsesStartOneDownload) {
  DownloadSettings s = Settings();
  ToolPreparer preparer;
  server_.Hold(true);
  testutil::StderrCapture quiet;
  bool first = false, second = false;
  auto prepare = [&] { return downloader_.DownloadPython(s); };
  std::thread a([&] { first = preparer.Once("python", prepare); });
  ASSERT_TRUE(server_.WaitForGet(kPythonArchive));
  std::thread b([&] { second = preparer.Once("python", prepare); });
  for (int i = 0; i < 2'000'000 && preparer.Waiting("python") == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(preparer.Waiting("python"), 1);
  server_.Hold(false);
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(server_.Gets(kPythonArchive), 1);
}

// Entries split on commas and line breaks. "bad=123" is dropped for its short digest and "=..."
// for its empty name, and the uppercase digest comes back lowercased, leaving 2 entries.
TEST(DigestListTest, NamesAndDigests) {
  std::string d1(64, 'a'), d2(64, 'B');
  auto m = ParseDigestList("x.tar.xz=" + d1 + ", y.tar.gz=" + d2 + "\nbad=123 =" + d1);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["x.tar.xz"], d1);
  EXPECT_EQ(m["y.tar.gz"], std::string(64, 'b'));
}

}  // namespace
}  // namespace nuvra::vendorbin
