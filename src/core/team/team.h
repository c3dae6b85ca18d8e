// Team: the team sharing client. A user shares folders of this computer
// with their organisation in the Talvoru team cloud: the shares live in
// team_shares, are published under this computer's device id together with
// an entry for every catalogued file inside them (in batches, "shards"),
// and the organisation's published catalogue is searched through the
// cloud. Other organisation requests of the front end pass through.
//
// One per process (built in both roles); the api process serves
// "team.shares.list", "team.shares.set", "team.publish", "team.search" and
// "team.cloud" with it and, when the team features are on, runs
// RunAutoPublish on a task of its own.
//
// Only files that really lie inside a shared folder leave this computer,
// and only under the session token of the request (or, for the automatic
// publish, of the last signed-in request). The token crosses the network
// only over HTTPS or to this machine.
//
// Thread-safe: requests, the auto-publisher and the publishes started by
// SetShares run on separate threads; whole publishes never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/auth/auth.h"
#include "core/task_group.h"
#include "jsonobj/writer.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

// Whether TOVK_TEAM_FEATURES is exactly "1", read at each call.
bool TeamAllowed();

// One shared folder.
struct TeamShare {
  std::string id;
  std::string storage_location_id;
  std::string folder;  // a folder of this computer, lexically cleaned when stored
  std::string label;
  std::string access;  // "searchable" or "readable"

  // {"id", "storageLocationId", "folder", "label", "access"}.
  void WriteJSON(jsonobj::Writer& w) const;
};

// The reply of "team.publish".
struct PublishResult {
  int64_t shares = 0;
  int64_t files = 0;

  // {"shares", "files"}.
  void WriteJSON(jsonobj::Writer& w) const;
};

// A request's context with the caller's session token beside it (our
// contexts carry no values, so the token travels with it).
struct TokenContext {
  base::Context ctx = base::Context::Background();
  std::string token;
};

TokenContext WithToken(base::Context ctx, std::string token);
// The token, or "" when the request had none.
const std::string& TokenFrom(const TokenContext& ctx);

class Team {
 public:
  static constexpr std::chrono::seconds kAutoPublishPeriod{600};
  static constexpr std::chrono::seconds kRequestTimeout{30};
  static constexpr size_t kMaxReplyBytes = 8u << 20;
  static constexpr int kMaxRetries = 3;  // of a request answered 429

  explicit Team(App* app);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Notes the user and token of a signed-in request for the auto-publisher;
  // nothing without a token.
  void Remember(const auth::AuthenticatedUser& user, std::string_view token);

  // The user's shares, ordered by label.
  Result<std::vector<TeamShare>> ListShares(const base::Context& ctx, const auth::AuthenticatedUser& user) const;

  // Replaces all of the user's shares and returns them as ListShares does.
  // Each share must be on one of the user's local locations (400 "That
  // storage location isn't connected.", 400 "Only folders on this computer
  // or a drive attached to it can be shared with your team for now.") with
  // an access of "searchable" (also when empty) or "readable" (400 "Access
  // must be searchable or readable."); nothing is stored unless every share
  // passes and the rows are written in one transaction. Then publishes in
  // the background with the request's token, on a context that ends with
  // the application rather than the request.
  Result<std::vector<TeamShare>> SetShares(const TokenContext& ctx, const auth::AuthenticatedUser& user,
                                           std::vector<TeamShare> shares);

  // Publishes the user's shares and their files, waiting for a running
  // publish first. Stops at the first failing step.
  Result<PublishResult> Publish(const base::Context& ctx, const auth::AuthenticatedUser& user, std::string_view token);

  // GET /orgs/me/search; the cloud's JSON as it came ("null" when empty).
  Result<std::string> Search(const TokenContext& ctx, std::string_view q, std::string_view file_type);

  // Passes a request under /orgs to the cloud (methods GET, PUT, POST,
  // PATCH, DELETE); body is JSON text, absent or "null" for none. The
  // cloud's JSON as it came ("null" when empty).
  Result<std::string> CloudCall(const TokenContext& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body);

  // Every period (the first one period after the call) publishes for the
  // last signed-in user when their shares or shared files changed since the
  // last automatic publish. Returns when ctx ends.
  void RunAutoPublish(const base::Context& ctx, std::chrono::milliseconds period);
  // Waits until the auto-publisher has finished n periods' work in all, the
  // bound passes or ctx ends; whether it had (tests).
  bool WaitForAutoPublishTicks(uint64_t n, std::chrono::milliseconds bound);
  uint64_t auto_publish_ticks() const;

  // This computer's device id: 32 lowercase hex digits, made once and kept.
  Result<std::string> DeviceID(const base::Context& ctx) const;
  // The text that changes whenever the user's shares or the catalogue rows
  // below them change; "" without shares.
  Result<std::string> Fingerprint(const base::Context& ctx, const std::string& user_id) const;

  // Waits for the publishes started by SetShares so far (tests, shutdown).
  void WaitForTasks() { tasks_.Wait(); }

 private:
  // One exchange with the cloud; reply (when given) receives a successful
  // answer's body, checked to be JSON when not empty.
  Status Cloud(const base::Context& ctx, std::string_view token, std::string_view method, std::string_view path,
               const std::optional<std::string>& body, std::string* reply) const;
  // The entries of the share's files, as they will be sent.
  Result<std::vector<std::string>> ShardFileJSONs(const base::Context& ctx, const std::string& user_id,
                                                  const TeamShare& share) const;
  void AutoPublishTick(const base::Context& ctx);

  App* app_;
  logx::Logger log_{"TeamService"};
  std::mutex mu_;  // held for a whole publish

  mutable std::mutex seen_mu_;
  std::condition_variable ticked_;
  std::optional<auth::AuthenticatedUser> seen_user_;
  std::string seen_token_;
  std::string last_sent_;
  uint64_t ticks_ = 0;

  TaskGroup tasks_{"TeamService"};  // last member: its destructor waits for running publishes
};

// The base address of the team cloud: TALVORU_CLOUD_URL, else TOVK_CLOUD_URL,
// without trailing "/"; a development server on this machine when neither
// is set. Read at each call.
std::string CloudURL();

// Seconds to wait after a 429 answer's Retry-After: its leading integer
// (base prefixes honoured) held within 1..60; 1 when there is none.
int RetryAfterSeconds(std::optional<std::string_view> header);

}  // namespace nuvra::core
