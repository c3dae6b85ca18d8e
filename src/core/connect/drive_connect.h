// DriveConnect ("GoogleDriveConnectService"): connecting a Google Drive
// through the OAuth authorization-code flow in the user's browser. Serves the
// channel "storage.googleAuthUrl" (Authorize) and the callback
// GET /storage/locations/google/callback of both HTTP front doors
// (HandleCallback), in the api process.
//
// Any page in the user's browser can reach the callback, so nothing is
// exchanged or stored before the signed state verifies. Tokens and client
// secrets never reach a log line, an answer or a redirect; a location is
// stored with its tokens sealed.
//
// Thread-safety: no state of its own besides what is set while the container
// is built; any number of requests may run at once.
#pragma once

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

class DriveConnect {
 public:
  explicit DriveConnect(App* app, WallClock clock = SystemClock());

  // The live watch a new location starts with. Set while the container is
  // built; until then a connected location is only logged as unwatched.
  void SetWatch(WatchLocation watch) { watch_ = std::move(watch); }

  // Google's authorization address for the user, with a state signed for
  // "electron" when the client is exactly that, else "web".
  Result<AuthURL> Authorize(const auth::AuthenticatedUser& user, std::string_view client) const;

  // The browser's return from Google with the query values "code", "state"
  // and "error" ("" when absent): 400 with the fixed body for a missing or
  // refused state; otherwise a redirect to the success or failure address of
  // the state's client.
  CallbackResult HandleCallback(const base::Context& ctx, const std::string& code, const std::string& state,
                                const std::string& error) const;

 private:
  // Exchanges the code and stores and watches the new location.
  Status Connect(const base::Context& ctx, const std::string& user_id, const std::string& code,
                 const std::string& error) const;

  App* app_;
  WallClock clock_;
  WatchLocation watch_;
  logx::Logger log_{"GoogleDriveConnectService"};
};

}  // namespace nuvra::core
