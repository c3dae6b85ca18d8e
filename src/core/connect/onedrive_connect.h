// OneDriveConnect ("OneDriveConnectService"): connecting a OneDrive through
// the OAuth authorization-code flow of the Microsoft identity platform in the
// user's browser. Serves the channel "storage.oneDriveAuthUrl" (Authorize)
// and the callback GET /storage/locations/onedrive/callback of both HTTP
// front doors (HandleCallback), in the api process.
//
// As for Google Drive, nothing is exchanged or stored before the signed state
// verifies, and no token or secret reaches a log, answer or redirect. A new
// location gets its first full scan kFirstScanDelay later (PendingAutoIndex),
// unless a reindex or a folder choice comes first and replaces it.
//
// Thread-safety: as DriveConnect.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "core/clock.h"
#include "core/connect/cloud_connect.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;
namespace auth {
struct AuthenticatedUser;
}

class OneDriveConnect {
 public:
  static constexpr std::chrono::milliseconds kFirstScanDelay{45'000};

  explicit OneDriveConnect(App* app, WallClock clock = SystemClock());

  // The live watch a new location starts with (see DriveConnect::SetWatch).
  void SetWatch(WatchLocation watch) { watch_ = std::move(watch); }

  // The identity platform's authorization address (common tenant) with the
  // query client_id, response_type, redirect_uri, response_mode, scope, state,
  // prompt in this order.
  Result<AuthURL> Authorize(const auth::AuthenticatedUser& user, std::string_view client) const;

  // As DriveConnect::HandleCallback, with OneDrive's addresses.
  CallbackResult HandleCallback(const base::Context& ctx, const std::string& code, const std::string& state,
                                const std::string& error) const;

 private:
  Status Connect(const base::Context& ctx, const std::string& user_id, const std::string& code,
                 const std::string& error) const;

  App* app_;
  WallClock clock_;
  WatchLocation watch_;
  logx::Logger log_{"OneDriveConnectService"};
};

}  // namespace nuvra::core
