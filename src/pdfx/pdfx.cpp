/*
 * Gives Extract and RenderFirstPage one process-wide engine, built on first use; if finding the
 * helper fails, that error is kept and every later call returns it without retrying.
 */
#include "pdfx/pdfx.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "config/env.h"
#include "pdfx/engine.h"

namespace nuvra::pdfx {

namespace {

struct Pool {
  std::unique_ptr<Engine> engine;
  Error error;
};

// Takes the environment setting first, else the folder of /proc/self/exe; the execute check runs
// once per process, so a helper installed later is seen only after a restart.
Result<std::string> HelperPath() {
  std::string set = config::Get("NUVRA_PDF_HELPER_PATH");
  std::filesystem::path path = set;
  if (set.empty()) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(Error::Unavailable("PDF engine: cannot locate this program: " + ec.message()));
    path = self.parent_path() / "nuvra-pdfx";
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return Fail(Error::Unavailable(fmt::format("PDF engine: the helper program {} is missing", path.string())));
  }
  return path.string();
}

// Created once per process; never rebuilt.
const Pool& GetPool() {
  static std::once_flag once;
  // Allocated once and never deleted, so the returned reference stays valid for the process's
  // whole life.
  static Pool* pool = nullptr;
  std::call_once(once, [] {
    pool = new Pool();
    auto helper = HelperPath();
    if (!helper) {
      pool->error = helper.error();
      return;
    }
    EngineOptions options;
    options.helper_path = *helper;
    options.max_instances = DefaultMaxInstances();
    pool->engine = std::make_unique<Engine>(std::move(options));
  });
  return *pool;
}

}  // namespace

void Warm() { (void)GetPool(); }

Result<Info> Extract(std::string_view data, int64_t max_chars) {
  const Pool& pool = GetPool();
  if (!pool.engine) return Fail(pool.error);
  return pool.engine->Extract(data, max_chars);
}

Result<std::string> RenderFirstPage(std::string_view data, int width) {
  const Pool& pool = GetPool();
  if (!pool.engine) return Fail(pool.error);
  return pool.engine->RenderFirstPage(data, width);
}

}  // namespace nuvra::pdfx
