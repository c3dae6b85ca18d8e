#include "vendorbin/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "vendorbin/tools.h"
#include "testutil/testutil.h"

namespace nuvra::vendorbin {
namespace {

using namespace std::chrono_literals;

Result<std::string> Shell(std::size_t cap, const std::string& script) {
  return Run(base::Context::Background(), cap, "sh", {"-c", script});
}

TEST(RunTest, OutputCapOnEitherStream) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"stdout exactly at the cap", "head -c 1000 /dev/zero", true},
      {"stdout one byte over", "head -c 1001 /dev/zero", false},
      {"stderr exactly at the cap", "head -c 1000 /dev/zero >&2", true},
      {"stderr one byte over", "head -c 1001 /dev/zero >&2", false},
      // Ends at the cap, not at the time-out: the pipe closes under it.
      {"endless writer", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Shell(1000, c.script);
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "stdout maxBuffer length exceeded");
    }
  }
  auto out = Shell(1000, "head -c 1000 /dev/zero; echo dropped >&2");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 1000u);
}

TEST(RunTest, NonZeroExitCarriesProgramArgumentsAndStandardError) {
  auto out = Shell(1 << 20, "echo partial; echo 'bad input' >&2; exit 3");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Command failed: sh -c echo partial; echo 'bad input' >&2; exit 3\nbad input\n");
}

TEST(RunTest, MissingProgramIsBinaryNotFound) {
  for (std::string program : {"/nonexistent/dir/tool", "nuvra-no-such-tool-anywhere"}) {
    SCOPED_TRACE(program);
    auto out = vendorbin::Run(base::Context::Background(), 1024, program, {"x"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "spawn " + program + " ENOENT: binary not found");
    EXPECT_TRUE(IsBinaryNotFound(out.error()));
  }
  auto other = Shell(1024, "exit 1");
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(IsBinaryNotFound(other.error()));
}

TEST(RunTest, TimeOutAndCancellationKillTheProgram) {
  auto timed_out = RunWithTimeout(base::Context::Background(), 1024, "sleep", {"60"}, 100ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "Command failed: sleep (timed out)");

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  auto cancelled = vendorbin::Run(ctx, 1024, "sleep", {"60"});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Command failed: sleep (timed out)");
}

TEST(RunTest, StandardOutputOnSuccessWithEmptyInput) {
  // Standard input is empty: cat ends at once.
  auto out = Shell(1024, "cat; printf 'ok\\n'; echo ignored >&2");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok\n");
}

TEST(RunTest, MediaToolsByNameOrSetting) {
  testutil::ScopedEnv ffprobe("FFPROBE_BINARY_PATH", "/opt/tools/probe-7");
  EXPECT_TRUE(IsMediaTool("ffmpeg"));
  EXPECT_TRUE(IsMediaTool("/usr/bin/ffprobe"));
  EXPECT_TRUE(IsMediaTool("/opt/tools/probe-7"));
  EXPECT_FALSE(IsMediaTool("python3"));
  EXPECT_FALSE(IsMediaTool("sh"));
}

TEST(RunTest, MediaToolsGetTheProtocolAllowListFirst) {
  testutil::TempDir dir;
  auto fake = dir.Write("ffprobe", "#!/bin/sh\necho \"$@\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto out = vendorbin::Run(base::Context::Background(), 1024, fake.string(), {"-v", "quiet", "clip.mov"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "-protocol_whitelist file -v quiet clip.mov\n");
  auto other = vendorbin::Run(base::Context::Background(), 1024, "echo", {"-v"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "-v\n");
}

// A playlist that names a segment on a web server: the real ffprobe refuses
// it under the allow-list of files alone.
TEST(RunTest, FfprobeRefusesANetworkAddressFromAFile) {
  if (!helpers::LookPath("ffprobe")) GTEST_SKIP() << "no ffprobe";
  testutil::TempDir dir;
  auto playlist = dir.Write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                         "http://127.0.0.1:9/seg.ts\n#EXT-X-ENDLIST\n");
  auto out = vendorbin::Run(base::Context::Background(), 1 << 20, "ffprobe", {"-v", "error", playlist.string()});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("Protocol 'http' not on whitelist 'file'!"), std::string::npos)
      << out.error().message();
}

// The allow-list leaves ffmpeg's own work alone: a frame of a local video
// becomes a picture file, as the video thumbnail asks.
TEST(RunTest, FfmpegWritesAFrameUnderTheAllowList) {
  auto ffmpeg = helpers::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "no ffmpeg";
  testutil::TempDir dir;
  std::string clip = (dir.path() / "clip").string();
  auto made = testutil::RunProcess({*ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=10",
                                    "-f", "mp4", clip});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string frame = (dir.path() / "frame.png").string();
  auto out = vendorbin::Run(base::Context::Background(), kFfmpegOutputCap, "ffmpeg",
                            {"-y", "-ss", "1", "-i", clip, "-vframes", "1", "-vf", "scale='min(512,iw)':-2", frame});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(std::filesystem::exists(frame));
}

}  // namespace
}  // namespace nuvra::vendorbin
