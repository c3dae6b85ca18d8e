#include "core/connect/onedrive_connect.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app.h"
#include "core/auth/auth.h"
#include "core/connect/oauth_state.h"
#include "core/queue/local_queue.h"
#include "core/queue/pending_auto_index.h"
#include "db/nullable.h"
#include "storage/onedrive.h"
#include "storage/provider.h"

namespace nuvra::core {
namespace {

constexpr std::chrono::seconds kMaxTokenLifetime{int64_t{10} * 365 * 24 * 3600};

}  // namespace

OneDriveConnect::OneDriveConnect(App* app, WallClock clock) : app_(app), clock_(std::move(clock)) {
  watch_ = [log = log_](const base::Context&, const db::StorageLocation& location) {
    log.Warn("No change watcher to start for location {}; its changes are found by rescans", location.id);
  };
}

Result<AuthURL> OneDriveConnect::Authorize(const auth::AuthenticatedUser& user, std::string_view client) const {
  auto state = SignState(user.id, StateClient(client), clock_);
  if (!state) return Fail(state.error());
  auto endpoint = storage::MicrosoftAuthorizeEndpoint();
  if (!endpoint) return Fail(endpoint.error());
  const storage::Deps deps = app_->ProviderDeps();
  return AuthURL{*endpoint + "?" +
                 URLSearchParams({{"client_id", deps.MicrosoftClientID},
                                  {"response_type", "code"},
                                  {"redirect_uri", deps.MicrosoftCallbackURL},
                                  {"response_mode", "query"},
                                  {"scope", "User.Read Files.Read offline_access"},
                                  {"state", *state},
                                  {"prompt", "consent"}})};
}

CallbackResult OneDriveConnect::HandleCallback(const base::Context& ctx, const std::string& code,
                                               const std::string& state, const std::string& error) const {
  if (state.empty()) {
    log_.Warn("OneDrive connect callback with invalid state: Error: Missing state");
    return InvalidStateResult();
  }
  auto payload = VerifyState(state, clock_);
  if (!payload) {
    log_.Warn("OneDrive connect callback with invalid state: Error: {}", payload.error().message());
    return InvalidStateResult();
  }
  if (auto connected = Connect(ctx, payload->user_id, code, error); !connected) {
    const std::string message = FailureMessage(connected.error());
    log_.Error("OneDrive connect failed for user {}: {}", payload->user_id, message);
    return CallbackResult{OneDriveRedirect(payload->client, false, message), 302, ""};
  }
  return CallbackResult{OneDriveRedirect(payload->client, true), 302, ""};
}

Status OneDriveConnect::Connect(const base::Context& ctx, const std::string& user_id, const std::string& code,
                                const std::string& error) const {
  if (!error.empty()) return Fail(Error(fmt::format("Microsoft denied access: {}", error)));
  if (code.empty()) return Fail(Error("Missing authorization code"));
  const storage::Deps deps = app_->ProviderDeps();
  auto tokens = storage::MicrosoftExchangeCode(ctx, code, deps);
  if (!tokens) return Fail(tokens.error());
  if (tokens->access_token.empty()) return Fail(Error("Microsoft did not return an access token"));
  auto email = storage::MicrosoftAccountEmail(ctx, tokens->access_token);
  if (!email) return Fail(email.error());
  if (tokens->refresh_token.empty()) {
    log_.Warn(
        "OneDrive connect for {} got no refresh_token - access will lapse once the access token expires until "
        "reauthorized",
        *email);
  }
  NewCloudLocation location{user_id, std::string(storage::kKindOneDrive), *email, tokens->access_token,
                            tokens->refresh_token, {}};
  if (tokens->expires_in > 0) {
    // An absurd lifetime from the endpoint must not overflow the clock.
    const std::chrono::seconds lifetime(std::min<int64_t>(tokens->expires_in, kMaxTokenLifetime.count()));
    location.token_expires_at =
        db::Time{std::chrono::time_point_cast<std::chrono::microseconds>(clock_() + lifetime), true};
  }
  auto id = StoreCloudLocation(*app_, ctx, location);
  if (!id) return Fail(id.error());

  // The first full scan waits so that the user can choose folders first; a
  // folder choice or a reindex replaces it.
  app_->pending->Schedule(*id, kFirstScanDelay, [app = app_, id = *id, log = log_] {
    auto task = app->queue->Enqueue(app->ctx, id, "full", {}, false);
    if (!task) log.Warn("Couldn't queue the first scan of location {}: {}", id, task.error().message());
  });
  return WatchNewLocation(*app_, ctx, *id, watch_);
}

}  // namespace nuvra::core
