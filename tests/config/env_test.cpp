#include "config/env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::config {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

struct DotEnvCase {
  const char* name;
  const char* file;                // the ".env" content
  const char* var;                 // the variable to check
  std::optional<std::string> preset;  // value present before loading
  std::optional<std::string> want;    // nullopt: stays unset
};

class DotEnvTest : public ::testing::TestWithParam<DotEnvCase> {};

TEST_P(DotEnvTest, Loads) {
  const DotEnvCase& c = GetParam();
  ScopedEnv guard(c.var, c.preset);
  TempDir dir;
  auto path = dir.Write(".env", c.file);
  LoadDotEnv(path.string());
  std::optional<std::string> got = Lookup(c.var);
  EXPECT_EQ(got, c.want) << c.name;
}

const DotEnvCase kDotEnvCases[] = {
    {"plain", "NV_A=hello\n", "NV_A", std::nullopt, "hello"},
    {"trimmed name and value", "  NV_A  =  hello  \n", "NV_A", std::nullopt, "hello"},
    {"carriage return dropped", "NV_A=hello\r\n", "NV_A", std::nullopt, "hello"},
    {"export prefix", "export NV_A=x\n", "NV_A", std::nullopt, "x"},
    {"comment line", "# NV_A=x\n", "NV_A", std::nullopt, std::nullopt},
    {"no equals sign", "NV_A\n", "NV_A", std::nullopt, std::nullopt},
    {"leading equals sign", "=NV_A\nNV_A2=y\n", "NV_A", std::nullopt, std::nullopt},
    {"name and equals only sets empty", "NV_A=\n", "NV_A", std::nullopt, ""},
    {"double quotes stripped", "NV_A=\"a b\"\n", "NV_A", std::nullopt, "a b"},
    {"single quotes stripped", "NV_A='a b'\n", "NV_A", std::nullopt, "a b"},
    {"backslash n in double quotes", "NV_A=\"one\\ntwo\"\n", "NV_A", std::nullopt, "one\ntwo"},
    {"backslash n in single quotes", "NV_A='one\\ntwo'\n", "NV_A", std::nullopt, "one\\ntwo"},
    {"other escapes stay", "NV_A=\"a\\tb\"\n", "NV_A", std::nullopt, "a\\tb"},
    {"mismatched quotes stay", "NV_A=\"abc'\n", "NV_A", std::nullopt, "\"abc'"},
    {"lone quote character", "NV_A=\"\n", "NV_A", std::nullopt, "\""},
    {"comment after blank cut", "NV_A=value # note\n", "NV_A", std::nullopt, "value"},
    {"hash without blank kept", "NV_A=val#ue\n", "NV_A", std::nullopt, "val#ue"},
    {"quoted value with comment keeps quotes", "NV_A=\"quoted\" # note\n", "NV_A", std::nullopt, "\"quoted\""},
    {"first line wins", "NV_A=first\nNV_A=second\n", "NV_A", std::nullopt, "first"},
    {"environment wins", "NV_A=file\n", "NV_A", "env", "env"},
    {"set but empty is kept", "NV_A=file\n", "NV_A", "", ""},
    {"last line without newline", "NV_B=1\nNV_A=last", "NV_A", std::nullopt, "last"},
    {"equals inside value", "NV_A=a=b\n", "NV_A", std::nullopt, "a=b"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DotEnvTest, ::testing::ValuesIn(kDotEnvCases));

TEST(DotEnv, OverlongLineEndsReadingButKeepsEarlierLines) {
  ScopedEnv a("NV_BEFORE", std::nullopt), b("NV_LONG", std::nullopt), c("NV_AFTER", std::nullopt);
  TempDir dir;
  std::string content = "NV_BEFORE=1\nNV_LONG=" + std::string(2 << 20, 'x') + "\nNV_AFTER=1\n";
  LoadDotEnv(dir.Write(".env", content).string());
  EXPECT_EQ(Lookup("NV_BEFORE"), "1");
  EXPECT_EQ(Lookup("NV_LONG"), std::nullopt);
  EXPECT_EQ(Lookup("NV_AFTER"), std::nullopt);
}

TEST(DotEnv, LongLineUnderLimitIsRead) {
  ScopedEnv a("NV_LONG", std::nullopt);
  TempDir dir;
  std::string value(200 * 1024, 'y');  // beyond the 64 KiB initial buffer
  LoadDotEnv(dir.Write(".env", "NV_LONG=" + value + "\n").string());
  EXPECT_EQ(Lookup("NV_LONG"), value);
}

// The whole environment, one "NAME=value" a line, sorted.
std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DotEnv, MissingOrUnreadableFileChangesNothingAndSaysNothing) {
  ScopedEnv kept("NV_KEPT", "before");
  TempDir dir;
  const std::filesystem::path absent = dir.path() / "absent.env";
  const std::filesystem::path folder = dir.path() / "folder.env";
  std::filesystem::create_directory(folder);
  for (const std::filesystem::path& path : {absent, folder}) {
    const std::vector<std::string> before = Environment();
    testutil::StderrCapture capture;
    LoadDotEnv(path.string());
    EXPECT_EQ(capture.Take(), "") << path;
    EXPECT_EQ(Environment(), before) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_EQ(Lookup("NV_KEPT"), "before");
}

TEST(DotEnv, StartupSnapshotPrecedesTheFile) {
  // The snapshot is taken before the first file is applied; variables the file
  // sets are invisible to StartupGet.
  ScopedEnv a("NV_SNAPSHOT_ONLY_FILE", std::nullopt);
  TempDir dir;
  LoadDotEnv(dir.Write(".env", "NV_SNAPSHOT_ONLY_FILE=from-file\n").string());
  EXPECT_EQ(Get("NV_SNAPSHOT_ONLY_FILE"), "from-file");
  EXPECT_EQ(StartupGet("NV_SNAPSHOT_ONLY_FILE", "unset"), "unset");
  EXPECT_EQ(StartupGet("PATH"), std::getenv("PATH"));
}

TEST(Get, EmptyCountsAsUnset) {
  ScopedEnv a("NV_GET", "");
  EXPECT_EQ(Get("NV_GET", "def"), "def");
  ScopedEnv b("NV_GET", " v ");
  EXPECT_EQ(Get("NV_GET", "def"), " v ");
}

TEST(Int, ParsesLeadingInteger) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"42", 42},        {" 42 ", 42},       {"42ms", 42},  {"-5", -5},   {"+7", 7},
      {"0", 99},         {"-", 99},          {"+", 99},     {"abc", 99},  {"", 99},
      {"99999999999999999999", 99},           {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},    {"12 34", 12}, {"+-3", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntSetting(c.text, 99), c.want) << "'" << c.text << "'";
  ScopedEnv a("NV_INT", " 8000x");
  EXPECT_EQ(Int("NV_INT", 1), 8000);
}

TEST(IsProduction, ExactValueOnly) {
  {
    ScopedEnv e("NODE_ENV", "production");
    EXPECT_TRUE(IsProduction());
  }
  for (const char* v : {"Production", "production ", "development", ""}) {
    ScopedEnv e("NODE_ENV", v);
    EXPECT_FALSE(IsProduction()) << v;
  }
  ScopedEnv e("NODE_ENV", std::nullopt);
  EXPECT_FALSE(IsProduction());
}

}  // namespace
}  // namespace nuvra::config
