#include "vendorbin/stats_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "helpers/child_process.h"
#include "testutil/testutil.h"
#include "vendorbin/runner.h"
#include "vendorbin/temp_file.h"
#include "vendorbin/tools.h"

namespace nuvra::vendorbin {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/stats";

// The interpreter setting, or the first python3 with pandas and SciPy: a
// version manager's python3 that comes first on PATH often lacks them, and
// Debian's /usr/bin/python3 has them.
std::string StatsPython() {
  if (auto set = std::getenv("PYTHON_BINARY_PATH"); set && *set) return set;
  auto first = helpers::LookPath("python3");
  if (first && testutil::RunProcess({*first, "-c", "import pandas, scipy"}).exit_code == 0) return *first;
  return "/usr/bin/python3";
}


class StatsScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = InstallStatsScript(dir_.path() / "scripts");
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    script_ = *installed;
  }
  // Runs the script on a copy of a fixture, as the statistics extractor does.
  Result<std::string> RunOn(const std::string& fixture, const std::string& name) {
    std::string bytes = testutil::ReadFile(kFixtures / fixture);
    return WithTempFile(bytes, "tovk-python-", name, [&](const std::string& path) {
      return vendorbin::Run(base::Context::Background(), kPythonOutputCap, python_, {script_.string(), path});
    });
  }
  testutil::TempDir dir_;
  fs::path script_;
  std::string python_ = StatsPython();
};

TEST_F(StatsScriptTest, FixturesMadeByTheirOwnTools) {
  struct Case {
    const char* fixture;
    const char* name;  // the file name handed over (its extension picks the reader)
    const char* json;
  };
  const std::vector<Case> cases = {
      {"sample.dta", "Survey.DTA",
       R"j({"rows": 3, "variableNames": ["id", "income", "region"], "variableLabels": ["Person id", "Yearly income"]})j"},
      {"sample.sav", "survey.sav",
       R"j({"rows": 3, "variableNames": ["id", "income", "region"], "variableLabels": ["Person id", "Yearly income"]})j"},
      {"sample.por", "legacy.POR",
       R"j({"variableNames": ["ID", "INCOME", "REGION"], "variableLabels": ["Person id", "Yearly income"], "rows": 3})j"},
      {"sample.mat", "model.mat", R"j({"variableNames": ["alpha", "beta", "gamma"]})j"},
      {"sample.twb", "book.twb",
       R"j({"worksheets": ["Sales", "Profit"], "dashboards": ["Overview"], "datasources": ["Orders (Sample)", "Parameters"]})j"},
      {"sample.twbx", "book.TWBX",
       R"j({"worksheets": ["Sales", "Profit"], "dashboards": ["Overview"], "datasources": ["Orders (Sample)", "Parameters"]})j"},
      {"sample.tds", "source.tds", R"j({"datasources": ["Superstore"]})j"},
      {"sample.pbit", "report.pbit", R"j({"tables": ["Sales", "Calendar"], "measureNames": ["Total Sales", "Margin"]})j"},
      // One unreadable member (a table without a name) leaves the others.
      {"broken_tables.pbit", "broken.pbit", R"j({"measureNames": ["Count"]})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto out = RunOn(c.fixture, c.name);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, std::string(c.json) + "\n");
  }
}

TEST_F(StatsScriptTest, PowerBIFileWithoutItsPackage) {
  if (testutil::RunProcess({python_, "-c", "import pbixray"}).exit_code == 0) GTEST_SKIP() << "pbixray installed";
  auto out = RunOn("sample.pbit", "report.pbix");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "{\"error\": \"pbixray is not available on this platform\"}\n");
}

TEST_F(StatsScriptTest, AFileThatDoesNotOpenEndsWithATrace) {
  testutil::TempDir tmp;
  auto bad = tmp.Write("bad.dta", "this is not a Stata file at all");
  auto out = vendorbin::Run(base::Context::Background(), kPythonOutputCap, python_, {script_.string(), bad.string()});
  ASSERT_FALSE(out.has_value());
  const std::string& msg = out.error().message();
  EXPECT_EQ(msg.rfind("Command failed: " + python_ + " " + script_.string() + " " + bad.string() + "\n", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("Traceback"), std::string::npos) << msg;
}

TEST_F(StatsScriptTest, UsageAndUnknownExtension) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const std::vector<Case> cases = {
      {{}, "{\"error\": \"usage: stats_extract.py <file>\"}\n"},
      {{"a.dta", "b.dta"}, "{\"error\": \"usage: stats_extract.py <file>\"}\n"},
      {{"table.csv"}, "{\"error\": \"no extractor registered for .csv\"}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {python_, script_.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(InstallStatsScriptTest, WritesReplacesADifferentFileAndKeepsAnEqualOne) {
  testutil::TempDir dir;
  fs::path scripts = dir.path() / "data" / "scripts";
  auto first = InstallStatsScript(scripts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, scripts / "stats_extract.py");
  EXPECT_EQ(testutil::ReadFile(*first), EmbeddedStatsScript());
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Equal bytes: the very same file stays.
  ino_t inode = st.st_ino;
  ASSERT_TRUE(InstallStatsScript(scripts).has_value());
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  dir.Write("data/scripts/stats_extract.py", "print('old version')\n");
  ASSERT_TRUE(InstallStatsScript(scripts).has_value());
  EXPECT_EQ(testutil::ReadFile(*first), EmbeddedStatsScript());
  EXPECT_FALSE(fs::exists(scripts / "stats_extract.py.tmp"));
}

TEST(InstallStatsScriptTest, ProcessInstallationBesideThePreviews) {
  testutil::TempDir dir;
  testutil::ScopedEnv previews("PREVIEWS_PATH", (dir.path() / "app" / "previews").string());
  auto path = StatsScriptPath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir.path() / "app" / "scripts" / "stats_extract.py");
  EXPECT_EQ(testutil::ReadFile(*path), EmbeddedStatsScript());
}

TEST(InstallStatsScriptTest, FailureIsReported) {
  testutil::TempDir dir;
  auto file = dir.Write("plain-file", "x");
  auto r = InstallStatsScript(file / "scripts");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("mkdir"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace nuvra::vendorbin
