// Engine: a pool of PDF engine instances, each a helper child process.
//
// Borrow takes an idle instance, or starts one while fewer than
// max_instances exist, or waits (at most borrow_timeout) for one to be given
// back. A call that fails in transport (the instance crashed, hung past
// call_timeout, or answered garbage) kills that instance and starts no
// replacement until the next borrower needs one; an instance that answered
// is kept for reuse while fewer than max_idle are idle.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "pdfx/pdfx.h"

namespace nuvra::pdfx {

struct EngineOptions {
  std::string helper_path;
  int max_instances = 1;
  int max_idle = 2;
  std::chrono::milliseconds borrow_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
};

// clamp(logical processors / 2, 1, 6)
int DefaultMaxInstances();

class Instance;

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<Info> Extract(std::string_view data, int64_t max_chars);
  Result<std::string> RenderFirstPage(std::string_view data, int width);

  // For tests and diagnostics: instances started so far, and the most
  // calls that held an instance at once.
  int started() const;
  int peak_busy() const;

 private:
  Result<std::string> Call(char op, uint64_t param, std::string_view data);
  Result<std::unique_ptr<Instance>> Borrow();
  void GiveBack(std::unique_ptr<Instance> instance);

  EngineOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Instance>> idle_;
  int existing_ = 0;
  int busy_ = 0;
  int peak_busy_ = 0;
  int started_ = 0;
};

}  // namespace nuvra::pdfx
