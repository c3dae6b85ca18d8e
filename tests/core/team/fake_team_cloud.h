// FakeTeamCloud: a Talvoru team cloud stand-in for tests, on 127.0.0.1.
//
// It accepts only the bearer tokens it was given (401 otherwise), keeps each
// device's last shares request, gathers each generation's shards and makes a
// generation its device's catalogue when its "done" batch arrives, answers
// GET /orgs/me/search from the devices' last complete generations (file
// name containing "q" without regard to ASCII case, "fileType" equal when
// given), and echoes any other request under /orgs as {"method", "path",
// "query", "body"}. Queued answers (429 with a Retry-After, an error with a
// list as "message", invalid JSON, a reply over 8 MiB) replace the next
// requests' answers, in order. Every request is recorded, and tests wait for
// requests or complete generations without sleeping.
//
// Thread-safe: everything may be called while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonobj/value.h"

namespace nuvra::testutil {

struct TeamCloudRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // still percent-encoded
  std::string raw_query;
  std::string authorization;
  std::optional<std::string> content_type;
  std::string body;
};

struct TeamCloudAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static TeamCloudAnswer TooManyRequests(std::string retry_after);
  // {"message":["first","second"]} with the status.
  static TeamCloudAnswer ListMessage(int status);
  static TeamCloudAnswer InvalidJSON();
  // A valid JSON text of 9 MiB.
  static TeamCloudAnswer Oversized();
};

class FakeTeamCloud {
 public:
  // Starts the listener; aborts the test program when it cannot.
  explicit FakeTeamCloud(std::vector<std::string> tokens);
  ~FakeTeamCloud();
  FakeTeamCloud(const FakeTeamCloud&) = delete;
  FakeTeamCloud& operator=(const FakeTeamCloud&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // A port that nobody listens on once the fake is gone: for tests of an
  // unreachable cloud.
  int port() const;

  // The next `times` requests get this answer.
  void AnswerNext(TeamCloudAnswer answer, int times = 1);

  std::vector<TeamCloudRequest> requests() const;
  // The body of the last answer given.
  std::string last_answer() const;

  // The last shares request body of a device (as sent); nullopt when none.
  std::optional<std::string> shares_body(const std::string& device) const;
  // The files of the device's last complete generation (null entries of
  // "files" count as none).
  std::vector<jsonobj::Value> catalogue(const std::string& device) const;
  // The devices that sent shards, by id.
  std::vector<std::string> devices() const;
  size_t complete_generations() const;

  // Wait until that many requests have been answered, or that many
  // generations completed in all; false when the bound passed first.
  bool WaitForRequests(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const;
  bool WaitForCompleteGenerations(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace nuvra::testutil
