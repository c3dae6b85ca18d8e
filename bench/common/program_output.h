// A program run to its end by a benchmark, its standard output kept.
// Header-only.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "helpers/child_process.h"

namespace nuvra::bench {

// Everything a child writes to standard output, and how it ended.
struct Ran {
  std::string out;
  int code = -1;
};

// Runs the program (a path, or a name on PATH) with this process's
// environment, its errors dropped; throws when it cannot start.
inline Ran RunProgram(const std::string& program, std::vector<std::string> args) {
  helpers::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = helpers::CurrentEnvironment();
  o.err = helpers::Stdio::kNull;
  auto child = helpers::ChildProcess::Spawn(std::move(o));
  if (!child) throw std::runtime_error(child.error().message());
  helpers::UniqueFd out = (*child)->TakeStdout();
  Ran r;
  char buf[65536];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  r.code = (*child)->Wait().code;
  return r;
}

}  // namespace nuvra::bench
