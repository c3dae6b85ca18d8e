#include "storage/google_oauth.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "storage/cloud_http.h"

namespace nuvra::storage {

namespace {

constexpr std::string_view kRefusalName = "RetrieveError";
constexpr std::chrono::seconds kRenewalMargin{10};
constexpr std::uint64_t kMaxTokenAnswerBytes = 1 << 20;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string TextOf(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

// The endpoint's refusal: the code is kept apart (as a named HTTPError) so
// that OAuthError can report it alone.
Error Refusal(int status, const std::string& code, const std::string& description, const std::string& body) {
  std::string text;
  if (!code.empty()) {
    text = fmt::format("oauth2: \"{}\"", code);
    if (!description.empty()) text += fmt::format(" \"{}\"", description);
  } else {
    text = fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", status, body.substr(0, 512));
  }
  apperr::HTTPError marker;
  marker.status = status;
  marker.message = code;
  marker.name = std::string(kRefusalName);
  return Error::WithCause(std::move(text), Error(std::move(marker)));
}

// POSTs the form (keys sorted) to the token endpoint and reads the grant.
Result<OAuthToken> TokenRequest(const base::Context& ctx, const std::map<std::string, std::vector<std::string>>& form) {
  auto url = ServiceAddress(kGoogleTokenSetting, kGoogleTokenOrigin, kGoogleTokenPath);
  if (!url) return Fail(url.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = httpclient::EncodeQuery(form);
  req.timeout = kTokenRequestTimeout;
  req.max_response_bytes = kMaxTokenAnswerBytes;
  auto resp = httpclient::Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto parsed = jsonobj::ParseValue(resp->body);
  const jsonobj::Value answer = parsed && parsed->is_object() ? std::move(*parsed) : jsonobj::Value::Object();
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Refusal(resp->status, TextOf(answer, "error"), TextOf(answer, "error_description"), resp->body));
  }
  if (!parsed || !parsed->is_object()) {
    return Fail(Error(fmt::format("oauth2: cannot parse token answer: {}", parsed ? "not an object" : parsed.error().message())));
  }
  OAuthToken token;
  token.AccessToken = TextOf(answer, "access_token");
  token.RefreshToken = TextOf(answer, "refresh_token");
  int64_t expires_in = 0;
  if (const jsonobj::Value* e = answer.Find("expires_in")) {
    if (e->is_number()) {
      expires_in = e->AsInt64().value_or(0);
    } else if (e->is_string()) {
      try {
        expires_in = std::stoll(e->string_value());
      } catch (...) {
        expires_in = 0;
      }
    }
  }
  if (expires_in > 0) {
    token.Lifetime = std::chrono::seconds(expires_in);
    token.Expiry = Now() + token.Lifetime;
  }
  return token;
}

}  // namespace

bool IsTokenValid(const OAuthToken& token, Time now) {
  if (token.AccessToken.empty()) return false;
  if (token.Expiry == Time{}) return true;
  std::chrono::nanoseconds margin = kRenewalMargin;
  if (token.Lifetime.count() > 0 && token.Lifetime / 2 < margin) margin = token.Lifetime / 2;
  return now < token.Expiry - margin;
}

Result<OAuthToken> GoogleTokenFromCode(const base::Context& ctx, const std::string& code, const Deps& deps) {
  return TokenRequest(ctx, {{"client_id", {deps.GoogleClientID}},
                            {"client_secret", {deps.GoogleClientSecret}},
                            {"code", {code}},
                            {"grant_type", {"authorization_code"}},
                            {"redirect_uri", {deps.GoogleCallbackURL}}});
}

Result<OAuthToken> GoogleRefreshToken(const base::Context& ctx, const std::string& refresh_token, const Deps& deps) {
  auto token = TokenRequest(ctx, {{"client_id", {deps.GoogleClientID}},
                                  {"client_secret", {deps.GoogleClientSecret}},
                                  {"grant_type", {"refresh_token"}},
                                  {"refresh_token", {refresh_token}}});
  if (!token) return token;
  if (token->AccessToken.empty()) return Fail(Error("oauth2: server response missing access_token"));
  if (token->RefreshToken.empty()) token->RefreshToken = refresh_token;
  return token;
}

Error OAuthError(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const apperr::HTTPError* http = e->http();
    if (http != nullptr && http->name == kRefusalName) {
      std::string code = http->Text();
      if (!code.empty()) return Error(std::move(code));
      return error;
    }
  }
  return error;
}

Result<std::string> GoogleAuthURL(std::string_view state, const Deps& deps) {
  auto url = ServiceAddress(kGoogleAccountsSetting, kGoogleAccountsOrigin, kGoogleAuthPath);
  if (!url) return Fail(url.error());
  return *url + "?" +
         httpclient::EncodeQuery({{"access_type", {"offline"}},
                                  {"client_id", {deps.GoogleClientID}},
                                  {"prompt", {"consent"}},
                                  {"redirect_uri", {deps.GoogleCallbackURL}},
                                  {"response_type", {"code"}},
                                  {"scope", {std::string(kGoogleDriveFileScope)}},
                                  {"state", {std::string(state)}}});
}

Result<std::string> GoogleAccessToken(const base::Context& ctx, const Deps& deps, const Credentials& credentials) {
  GoogleTokenSource source(deps, OAuthToken{credentials.AccessToken, credentials.RefreshToken, credentials.ExpiresAt, {}},
                           ctx);
  auto token = source.Token(ctx);
  if (!token) return Fail(OAuthError(token.error()));
  return token;
}

GoogleTokenSource::GoogleTokenSource(Deps deps, OAuthToken token, base::Context renew_ctx)
    : deps_(std::move(deps)), renew_ctx_(std::move(renew_ctx)), token_(std::move(token)) {}

Result<std::string> GoogleTokenSource::Token(const base::Context& ctx) { return Current(ctx, nullptr); }

Result<std::string> GoogleTokenSource::Replace(const base::Context& ctx, const std::string& refused) {
  return Current(ctx, &refused);
}

bool GoogleTokenSource::Renewable() {
  std::lock_guard<std::mutex> lock(mu_);
  return !token_.RefreshToken.empty();
}

Result<std::string> GoogleTokenSource::Current(const base::Context& ctx, const std::string* refused) {
  std::unique_lock<std::mutex> lock(mu_);
  if (IsTokenValid(token_, Now()) && (refused == nullptr || token_.AccessToken != *refused)) {
    return token_.AccessToken;
  }
  if (renewing_) {
    // Another caller renews: its outcome is ours too, even when a very short
    // lifetime has already brought the new token near its end.
    const std::uint64_t seen = renewals_;
    if (!ctx.Wait(lock, cv_, [&] { return renewals_ != seen; })) return Fail(ctx.Err());
    if (last_error_) return Fail(*last_error_);
    return token_.AccessToken;
  }
  renewing_ = true;
  const std::string refresh_token = token_.RefreshToken;
  lock.unlock();
  Result<OAuthToken> renewed = refresh_token.empty()
                                   ? Result<OAuthToken>(Fail(Error("oauth2: token expired and refresh token is not set")))
                                   : GoogleRefreshToken(renew_ctx_, refresh_token, deps_);
  lock.lock();
  renewing_ = false;
  ++renewals_;
  if (renewed) {
    token_ = std::move(*renewed);
    last_error_.reset();
  } else {
    last_error_ = renewed.error();
  }
  cv_.notify_all();
  if (!renewed) return Fail(*last_error_);
  return token_.AccessToken;
}

}  // namespace nuvra::storage
