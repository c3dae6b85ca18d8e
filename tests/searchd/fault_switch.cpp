// The fault switch of nuvra-searchd-faults, the search server's test build:
// NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS lists, comma-separated, which document
// tasks (additions and updates, counted from 1 in the order the server
// applies them) fail as a task the engine could not apply would. A task
// keeps its fate when the server runs it again after a failed batch. The
// release build has no such switch.
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "searchd/engine.h"

namespace nuvra::searchd {

void InstallFaultSwitch(Engine& engine) {
  const char* list = std::getenv("NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS");
  if (list == nullptr || *list == '\0') return;
  struct State {
    std::mutex mu;
    std::set<int64_t> failing;   // ordinals to fail
    std::set<int64_t> seen;      // document task uids met so far
    std::set<int64_t> refused;   // uids whose ordinal is in failing
  };
  auto state = std::make_shared<State>();
  const std::string text(list);
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    if (!item.empty()) state->failing.insert(std::strtoll(item.c_str(), nullptr, 10));
    start = comma + 1;
  }
  engine.SetTaskCheck([state](const TaskRecord& task) -> std::optional<ApiError> {
    if (task.type != task_type::kDocuments) return std::nullopt;
    std::lock_guard<std::mutex> g(state->mu);
    if (state->seen.insert(task.uid).second &&
        state->failing.contains(static_cast<int64_t>(state->seen.size()))) {
      state->refused.insert(task.uid);
    }
    if (!state->refused.contains(task.uid)) return std::nullopt;
    return ApiError::Internal("Index `" + task.index_uid + "`: task " + std::to_string(task.uid) +
                              " failed on purpose (NUVRA_SEARCHD_FAIL_DOCUMENT_TASKS)");
  });
}

}  // namespace nuvra::searchd
