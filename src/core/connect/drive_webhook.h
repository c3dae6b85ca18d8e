// DriveWebhook ("GoogleDriveWebhookService"): Google Drive's push
// notifications for the change channels the change watcher registered,
// received at POST /webhooks/google-drive of both HTTP front doors, in the
// api process.
//
// A notification is accepted only for a channel whose id and token are
// stored on a location; the token is compared in constant time. A "sync"
// message (sent when a channel opens) changes nothing; any other state
// applies the location's Drive changes before answering, so they are listed
// while Google waits.
//
// Thread-safety: no state of its own besides the seam set while the
// container is built; notifications may run at once, also for one location.
#pragma once

#include <functional>
#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "db/records.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

// The answer to an accepted notification: {"ok"}.
struct WebhookOK {
  bool ok = true;
};

class DriveWebhook {
 public:
  // Fetches and applies the Drive changes since the location's page token,
  // logging through the given logger; its failures are handled inside.
  using ApplyChanges = std::function<void(const db::StorageLocation& location, const logx::Logger& log)>;

  explicit DriveWebhook(App* app);

  // Set while the container is built; until then a change is only logged.
  void SetApplyChanges(ApplyChanges apply) { apply_ = std::move(apply); }

  // The headers X-Goog-Channel-Id, X-Goog-Channel-Token and
  // X-Goog-Resource-State ("" when absent). Errors: 404 "Missing channel id",
  // 404 "Unknown channel" (an unknown id, or a token that is empty, missing
  // on the row or different), or the database's error.
  Result<WebhookOK> HandleNotification(const base::Context& ctx, const std::string& channel_id,
                                       const std::string& token, const std::string& resource_state) const;

 private:
  App* app_;
  ApplyChanges apply_;
  logx::Logger log_{"GoogleDriveWebhookService"};
};

}  // namespace nuvra::core
