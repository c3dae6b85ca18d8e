// Once: the preparation of an outside tool before its use, shared by
// concurrent callers.
//
// A call finds the run of its key in flight and waits for that run's result,
// or starts a run itself (outside any lock: a download may take minutes). A
// call that comes after a run has finished starts a new one; preparations
// are cheap when the tool is present. Keys do not wait for each other.
//
// Thread-safe. The process-wide preparer serves every tool key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nuvra::vendorbin {

class ToolPreparer {
 public:
  // Runs prepare, or waits for the run of key already in flight, and returns
  // that run's result. A preparation that throws counts as false.
  bool Once(std::string_view key, const std::function<bool()>& prepare);
  // How many callers wait for the run of key now in flight.
  int Waiting(std::string_view key);

 private:
  struct Flight;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> in_flight_;
  std::map<std::string, bool, std::less<>> last_result_;
};

// The process-wide preparer's Once. Keys in use: "ffmpeg", "python".
bool Once(std::string_view key, const std::function<bool()>& prepare);

}  // namespace nuvra::vendorbin
