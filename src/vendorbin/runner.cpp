/*
 * Runs an outside program through helpers::RunProgram and maps every failure to a fixed text. Each
 * run gets a derived time-out context, a null standard input, a capped output and its own process
 * group. ffmpeg and ffprobe, as recognised by IsMediaTool, get the protocol allow-list prepended.
 * A missing program is reported as an error whose cause is a NotFound error with the exact "binary
 * not found" message. IsBinaryNotFound looks for that cause.
 */
#include "vendorbin/runner.h"

#include <fmt/format.h>

#include <filesystem>

#include "helpers/child_process.h"
#include "vendorbin/tools.h"

namespace nuvra::vendorbin {

namespace {

constexpr std::string_view kBinaryNotFound = "binary not found";

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

bool IsBinaryNotFound(const Error& err) {
  // Walks err and then each cause in turn. Both the code and the exact message must match, so a
  // NotFound error with any other message does not count.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == ErrorCode::kNotFound && e->message() == kBinaryNotFound) return true;
  }
  return false;
}

bool IsMediaTool(std::string_view program) {
  if (program.empty()) return false;
  // The configured paths are checked first, so a tool installed under another file name still
  // counts. Otherwise the last path component decides: "/opt/bin/ffprobe" matches and
  // "ffprobe-wrapper" does not.
  if (program == FfmpegPath() || program == FfprobePath()) return true;
  std::string name = std::filesystem::path(program).filename().string();
  return name == "ffmpeg" || name == "ffprobe";
}

Result<std::string> Run(const base::Context& ctx, std::size_t output_cap, const std::string& program,
                        const std::vector<std::string>& args) {
  return RunWithTimeout(ctx, output_cap, program, args, kRunTimeout);
}

Result<std::string> RunWithTimeout(const base::Context& ctx, std::size_t output_cap, const std::string& program,
                                   const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> full_args;
  // The allow-list goes ahead of the caller's arguments, e.g. {"-i","x.mp4"} becomes
  // {"-protocol_whitelist","file","-i","x.mp4"}. The failure text below shows this full list.
  if (IsMediaTool(program)) full_args = {"-protocol_whitelist", "file"};
  full_args.insert(full_args.end(), args.begin(), args.end());

  base::Context run_ctx = ctx.WithTimeout(timeout);
  helpers::RunOptions options;
  options.spawn.program = program;
  options.spawn.args = full_args;
  options.spawn.env = helpers::CurrentEnvironment();
  options.spawn.in = helpers::Stdio::kNull;
  // A tool's own helper processes die with it on a time-out.
  options.spawn.new_process_group = true;
  options.max_output = output_cap;
  options.close_over_limit = true;

  auto result = helpers::RunProgram(run_ctx, std::move(options));
  if (!result) {
    const Error& e = result.error();
    // Checked before the error code, so a spawn failure after the deadline or a cancellation
    // reports the time-out text.
    if (run_ctx.Done()) return Fail(fmt::format("Command failed: {} (timed out)", program));
    if (e.code() == ErrorCode::kNotFound) {
      return Fail(Error::WithCause(fmt::format("spawn {} ENOENT: {}", program, kBinaryNotFound),
                                   Error::NotFound(std::string(kBinaryNotFound))));
    }
    return Fail(Error::WithCause(fmt::format("spawn {}: {}", program, e.message()), e));
  }
  // An output over the cap fails the run even when the program exited successfully.
  if (result->out_truncated || result->err_truncated) return Fail("stdout maxBuffer length exceeded");
  if (!result->status.Success()) {
    // A failed exit status once the context is done is reported as a time-out, without its
    // standard error.
    if (run_ctx.Done()) return Fail(fmt::format("Command failed: {} (timed out)", program));
    return Fail(fmt::format("Command failed: {} {}\n{}", program, JoinArgs(full_args), result->err));
  }
  return std::move(result->out);
}

}  // namespace nuvra::vendorbin
