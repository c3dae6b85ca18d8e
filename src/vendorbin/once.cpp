/*
 * Lets concurrent callers with the same key share one run of a preparation. A call holds the
 * preparer's mutex only to find or register a Flight in in_flight_. The first caller runs prepare
 * with no lock held, records the result, erases the key, and then publishes the result on the
 * Flight and wakes its waiters. Each waiter holds its own shared_ptr to the Flight, so the map
 * entry can go before they wake.
 */
#include "vendorbin/once.h"

#include <condition_variable>

namespace nuvra::vendorbin {

struct ToolPreparer::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool result = false;
  int waiters = 0;  // guarded by the preparer's mutex
};

bool ToolPreparer::Once(std::string_view key, const std::function<bool()>& prepare) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      std::shared_ptr<Flight> theirs = it->second;
      ++theirs->waiters;
      lock.unlock();
      std::unique_lock<std::mutex> wait(theirs->mu);
      theirs->cv.wait(wait, [&] { return theirs->done; });
      return theirs->result;
    }
    flight = std::make_shared<Flight>();
    in_flight_.emplace(std::string(key), flight);
  }
  bool result = false;
  try {
    result = prepare();
  } catch (...) {
    result = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_result_[std::string(key)] = result;
    // The key is erased before the Flight is marked done, so a caller arriving after this point
    // starts a new run instead of joining the finished one.
    in_flight_.erase(in_flight_.find(key));
  }
  {
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->done = true;
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

int ToolPreparer::Waiting(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = in_flight_.find(key);
  return it == in_flight_.end() ? 0 : it->second->waiters;
}

bool Once(std::string_view key, const std::function<bool()>& prepare) {
  static ToolPreparer* preparer = new ToolPreparer();
  return preparer->Once(key, prepare);
}

}  // namespace nuvra::vendorbin
