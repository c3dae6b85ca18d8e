// Google's OAuth 2.0 side of the Drive provider: the endpoints and the scope,
// the token requests of the authorization-code and refresh grants, the
// refreshing token source that the Drive client asks for its bearer token,
// and the form in which a refused grant is reported.
//
// The accounts and token hosts are Google's unless NUVRA_GOOGLE_ACCOUNTS_URL
// or NUVRA_GOOGLE_TOKEN_URL name other origins (see storage/cloud_http.h);
// the scope stays Google's own text either way. Token requests carry the
// client id and secret as form parameters and end after kTokenRequestTimeout,
// so a stalled endpoint cannot hang a renewal or a callback.
//
// Thread-safety: the free functions are; GoogleTokenSource may be used by any
// number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "storage/records.h"

namespace nuvra::storage {

inline constexpr std::string_view kGoogleAccountsSetting = "NUVRA_GOOGLE_ACCOUNTS_URL";
inline constexpr std::string_view kGoogleAccountsOrigin = "https://accounts.google.com";
inline constexpr std::string_view kGoogleAuthPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenSetting = "NUVRA_GOOGLE_TOKEN_URL";
inline constexpr std::string_view kGoogleTokenOrigin = "https://oauth2.googleapis.com";
inline constexpr std::string_view kGoogleTokenPath = "/token";
// The per-file Drive scope, in Google's scope-address form.
inline constexpr std::string_view kGoogleDriveFileScope = "https://www.googleapis.com/auth/drive.file";

inline constexpr std::chrono::seconds kTokenRequestTimeout{30};

// An OAuth token as the token endpoint grants it.
struct OAuthToken {
  std::string AccessToken;
  std::string RefreshToken;
  Time Expiry{};                     // the epoch: no expiry known
  std::chrono::seconds Lifetime{0};  // expires_in as granted; zero when unknown
};

// Whether the token can still be sent at `now`: it has an access token and
// no expiry, or more than the renewal margin left before it. The margin is
// 10 s, at most half of a known lifetime (so short-lived tokens are used too).
bool IsTokenValid(const OAuthToken& token, Time now);

// The token request of the authorization-code grant. A refusal by the
// endpoint is an error whose OAuthError form is the endpoint's error code.
// A granted answer without an access token is returned as it is.
Result<OAuthToken> GoogleTokenFromCode(const base::Context& ctx, const std::string& code, const Deps& deps);
// The token request of the refresh grant; an answer without a refresh token
// keeps the given one. An answer without an access token is an error.
Result<OAuthToken> GoogleRefreshToken(const base::Context& ctx, const std::string& refresh_token, const Deps& deps);

// The text a failed token request or renewal is reported with: when the
// error, or one it wraps, is the token endpoint's refusal with a non-empty
// error code, a plain error of that code alone ("invalid_grant"); otherwise
// the error unchanged.
Error OAuthError(const Error& error);

// The authorization address for a connection: Google's authorization
// endpoint with response_type "code", client_id, redirect_uri, scope, state,
// access_type "offline" and prompt "consent". Fails only when the accounts
// setting is refused.
Result<std::string> GoogleAuthURL(std::string_view state, const Deps& deps);

// The access token of stored credentials: the stored one while it is valid,
// else one renewed with the stored refresh token under ctx (not written
// back). A failure comes in its OAuthError form.
Result<std::string> GoogleAccessToken(const base::Context& ctx, const Deps& deps, const Credentials& credentials);

// Hands out a valid access token, renewing an expired one with the refresh
// token. Concurrent callers that find the token expired share one renewal:
// the first runs it (under the renewal context, not its own, so one caller
// giving up cannot fail the others), the rest wait for its outcome, each
// bounded by its own context. The renewed token lives here only.
class GoogleTokenSource {
 public:
  GoogleTokenSource(Deps deps, OAuthToken token, base::Context renew_ctx);

  // The current access token. Errors: the renewal's (raw, see OAuthError),
  // or ctx's when it ends while waiting for another caller's renewal.
  Result<std::string> Token(const base::Context& ctx);
  // A token in place of `refused`, which the service turned down before its
  // expiry (revoked, or lapsed on its way): renewed unless another caller
  // has renewed it since, shared with the other callers as Token's is.
  Result<std::string> Replace(const base::Context& ctx, const std::string& refused);
  // Whether there is a refresh token to renew with.
  bool Renewable();

 private:
  // The current token while valid and not `refused` (when given), else a
  // renewed one.
  Result<std::string> Current(const base::Context& ctx, const std::string* refused);

  const Deps deps_;
  const base::Context renew_ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  OAuthToken token_;
  bool renewing_ = false;
  std::uint64_t renewals_ = 0;  // finished renewals, to tell waiters one ended
  std::optional<Error> last_error_;
};

}  // namespace nuvra::storage
