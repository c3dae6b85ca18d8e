#include "vendorbin/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "testutil/testutil.h"

namespace nuvra::vendorbin {
namespace {

namespace fs = std::filesystem;

TEST(TempExtensionTest, LastDotLowerCasedUnlessASlashFollows) {
  struct Case {
    const char* name;
    const char* ext;
  };
  for (const Case& c : {Case{"Survey.SAV", ".sav"}, Case{"noext", ""}, Case{"dir.v2/file", ""},
                        Case{"a.b.TAR", ".tar"}, Case{".bashrc", ".bashrc"}, Case{"trailing.", "."}}) {
    EXPECT_EQ(TempExtension(c.name), c.ext) << c.name;
  }
}

int EntriesIn(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WithTempFileTest, PrivateCopyNamedForThePrefixAndRemovedAfterwards) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path().string());
  std::string seen;
  auto result = WithTempFile("bytes\0here", "tovk-python-", "Survey.SAV", [&](const std::string& path) -> Result<int> {
    seen = path;
    fs::path p(path);
    EXPECT_EQ(p.parent_path(), tmp.path());
    std::string name = p.filename().string();
    EXPECT_EQ(name.rfind("tovk-python-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("tovk-python-").size() + 36 + 4) << name;
    EXPECT_TRUE(name.ends_with(".sav")) << name;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testutil::ReadFile(p), "bytes");
    return 7;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(EntriesIn(tmp.path()), 0);
}

TEST(WithTempFileTest, RemovedAfterAFailureOrAnException) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path().string());
  auto failed = WithTempFile("x", "tovk-video-", "clip", [](const std::string& path) -> Status {
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::path(path).extension(), "");
    return Fail("tool failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "tool failed");
  EXPECT_EQ(EntriesIn(tmp.path()), 0);

  EXPECT_THROW(WithTempFile("x", "tovk-video-", "clip.mov",
                            [](const std::string&) -> Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(EntriesIn(tmp.path()), 0);
}

TEST(WithTempFileTest, UnwritableFolderFailsWithoutCallingTheFunction) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", (tmp.path() / "missing").string());
  bool called = false;
  auto result = WithTempFile("x", "tovk-video-", "a.mp4", [&](const std::string&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("No such file or directory"), std::string::npos)
      << result.error().message();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace nuvra::vendorbin
