#include "core/connect/drive_connect.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/connect/oauth_state.h"
#include "db/nullable.h"
#include "storage/google_drive.h"
#include "storage/google_oauth.h"
#include "storage/provider.h"

namespace nuvra::core {

DriveConnect::DriveConnect(App* app, WallClock clock) : app_(app), clock_(std::move(clock)) {
  watch_ = [log = log_](const base::Context&, const db::StorageLocation& location) {
    log.Warn("No change watcher to start for location {}; its changes are found by rescans", location.id);
  };
}

Result<AuthURL> DriveConnect::Authorize(const auth::AuthenticatedUser& user, std::string_view client) const {
  auto state = SignState(user.id, StateClient(client), clock_);
  if (!state) return Fail(state.error());
  auto url = storage::GoogleAuthURL(*state, app_->ProviderDeps());
  if (!url) return Fail(url.error());
  return AuthURL{std::move(*url)};
}

CallbackResult DriveConnect::HandleCallback(const base::Context& ctx, const std::string& code,
                                            const std::string& state, const std::string& error) const {
  if (state.empty()) {
    log_.Warn("Drive connect callback with invalid state: Error: Missing state");
    return InvalidStateResult();
  }
  auto payload = VerifyState(state, clock_);
  if (!payload) {
    log_.Warn("Drive connect callback with invalid state: Error: {}", payload.error().message());
    return InvalidStateResult();
  }
  if (auto connected = Connect(ctx, payload->user_id, code, error); !connected) {
    const std::string message = FailureMessage(connected.error());
    log_.Error("Drive connect failed for user {}: {}", payload->user_id, message);
    return CallbackResult{DriveRedirect(payload->client, false, message), 302, ""};
  }
  return CallbackResult{DriveRedirect(payload->client, true), 302, ""};
}

Status DriveConnect::Connect(const base::Context& ctx, const std::string& user_id, const std::string& code,
                             const std::string& error) const {
  if (!error.empty()) return Fail(Error(fmt::format("Google denied access: {}", error)));
  if (code.empty()) return Fail(Error("Missing authorization code"));
  auto grant = storage::GoogleExchangeCode(ctx, code, app_->ProviderDeps());
  if (!grant) return Fail(grant.error());
  if (grant->Token.RefreshToken.empty()) {
    log_.Warn("Drive connect for {} got no refresh_token - access will lapse in ~1h until reauthorized",
              grant->Email);
  }
  NewCloudLocation location{user_id, std::string(storage::kKindGoogleDrive), grant->Email, grant->Token.AccessToken,
                            grant->Token.RefreshToken, {}};
  if (grant->Token.Expiry != storage::Time{}) {
    location.token_expires_at =
        db::Time{std::chrono::time_point_cast<std::chrono::microseconds>(grant->Token.Expiry), true};
  }
  auto id = StoreCloudLocation(*app_, ctx, location);
  if (!id) return Fail(id.error());
  // No scan yet: the location is indexed once the user has picked its files.
  return WatchNewLocation(*app_, ctx, *id, watch_);
}

}  // namespace nuvra::core
