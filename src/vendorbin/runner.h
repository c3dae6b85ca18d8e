// Run: the one way content extraction and previews run an outside program
// (ffprobe, ffmpeg, the statistics script's interpreter).
//
// A run has a time-out (30 s), a cap on each output stream, an empty
// standard input, and four failure texts that callers show to the user:
//   "spawn <program> ENOENT: binary not found"  the program is not there
//   "stdout maxBuffer length exceeded"         an output passed the cap
//   "Command failed: <program> (timed out)"     time-out or cancellation
//   "Command failed: <program> <args>\n<stderr>" any other failure
// ffmpeg and ffprobe get "-protocol_whitelist file" ahead of their other
// arguments, so a crafted media file cannot make them open network or other
// non-file resources.
//
// Re-entrant: every run has its own child and buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::vendorbin {

inline constexpr std::chrono::seconds kRunTimeout{30};

// Runs program with args to its end under a 30 s time-out and returns its
// standard output. Standard error is dropped on success.
Result<std::string> Run(const base::Context& ctx, std::size_t output_cap, const std::string& program,
                        const std::vector<std::string>& args);
// The same with another time-out.
Result<std::string> RunWithTimeout(const base::Context& ctx, std::size_t output_cap, const std::string& program,
                                   const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// True when err is, or wraps, the runner's "binary not found" error.
bool IsBinaryNotFound(const Error& err);

// Whether program is ffmpeg or ffprobe (by the configured paths or by its
// file name), which get the protocol allow-list.
bool IsMediaTool(std::string_view program);

}  // namespace nuvra::vendorbin
