/*
 * Builds ffmpeg command lines that grab one scaled frame and runs them. The first run seeks one
 * second in, and a second run from the start follows when no file appeared. Output goes to a
 * uniquely named temporary PNG beside the target, which is then renamed onto it. RemoveOnExit
 * deletes the temporary path on every return; after a successful rename that removal finds
 * nothing.
 */
#include "preview/frame.h"

#include <fmt/format.h>

#include "base/uuid.h"
#include "helpers/resource_budget.h"
#include "preview/store.h"
#include "vendorbin/runner.h"
#include "vendorbin/tools.h"

namespace nuvra::preview {
namespace {

class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace

std::vector<std::string> FrameArgs(const std::string& input, const std::string& output, bool seek, bool one_thread) {
  std::vector<std::string> args{"-y"};
  if (one_thread) args.insert(args.end(), {"-threads", "1", "-filter_threads", "1"});
  if (seek) args.insert(args.end(), {"-ss", "1"});
  // The scale filter caps the width at 512, and -2 keeps the aspect ratio with an even height;
  // e.g. 1920x1080 becomes 512x288.
  args.insert(args.end(), {"-i", input, "-vframes", "1", "-vf", "scale='min(512,iw)':-2", output});
  return args;
}

Status ExtractFrame(const base::Context& ctx, const std::string& input, const std::filesystem::path& output) {
  // Keeping the temporary file in the output's own directory keeps the later rename within one
  // filesystem.
  const std::filesystem::path tmp = output.parent_path() / (base::NewUUID() + ".tmp.png");
  RemoveOnExit cleanup(tmp);
  const bool one_thread = helpers::ProcessBudget().Enabled();
  const std::string ffmpeg = vendorbin::FfmpegPath();
  auto run = vendorbin::Run(ctx, vendorbin::kFfmpegOutputCap, ffmpeg, FrameArgs(input, tmp.string(), true, one_thread));
  if (!run) return Fail(run.error());
  // The file's presence, not the runner's status, decides the retry, because ffmpeg can finish
  // successfully yet write no frame when the seek passes the end.
  if (!FileExists(tmp)) {
    // Shorter than the seek: take the first frame.
    run = vendorbin::Run(ctx, vendorbin::kFfmpegOutputCap, ffmpeg, FrameArgs(input, tmp.string(), false, one_thread));
    if (!run) return Fail(run.error());
  }
  std::error_code ec;
  // Renaming onto an existing output replaces it, so two calls for one output each leave a
  // complete file.
  std::filesystem::rename(tmp, output, ec);
  if (ec) return Fail(Error(fmt::format("rename {} {}: {}", tmp.string(), output.string(), ec.message())));
  return {};
}

}  // namespace nuvra::preview
