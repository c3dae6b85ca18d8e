// The Microsoft identity platform's token requests and the account's
// address, used by the connection callback and the token renewal.
#include <fmt/format.h>

#include <map>

#include "httpclient/client.h"
#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "storage/cloud_http.h"
#include "storage/onedrive.h"
#include "storage/onedrive_paths.h"

namespace nuvra::storage {

namespace {

// A stalled identity platform must not hang a connection or a renewal for
// good, so these requests get a limit of their own.
constexpr std::chrono::seconds kTokenRequestTimeout{30};

std::string Text(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

struct FormAnswer {
  MicrosoftTokens tokens;
  int status = 0;
};

// POSTs the form (keys in sorted order) to the token endpoint. The answer
// is read as tokens whatever its status; one that is not a JSON object is
// the error.
Result<FormAnswer> PostForm(const base::Context& ctx, const std::map<std::string, std::vector<std::string>>& form) {
  auto url = ServiceAddress(internal::kMicrosoftLoginSetting, internal::kMicrosoftLoginDefaultOrigin,
                            internal::kMicrosoftTokenPath);
  if (!url) return Fail(url.error());
  httpclient::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = httpclient::EncodeQuery(form);
  request.timeout = kTokenRequestTimeout;
  auto response = httpclient::Do(ctx, request);
  if (!response) return Fail(response.error());
  auto v = jsonobj::ParseValue(response->body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::Corruption("the token endpoint's answer is not a JSON object"));
  FormAnswer answer;
  answer.status = response->status;
  answer.tokens.access_token = Text(*v, "access_token");
  answer.tokens.refresh_token = Text(*v, "refresh_token");
  if (const jsonobj::Value* e = v->Find("expires_in"); e && e->is_number()) {
    answer.tokens.expires_in = e->AsInt64().value_or(0);
  }
  answer.tokens.error = Text(*v, "error");
  answer.tokens.error_description = Text(*v, "error_description");
  return answer;
}

// The tokens of a successful answer, else the failure in the endpoint's
// own words under the given heading.
Result<MicrosoftTokens> TokensOf(const FormAnswer& answer, std::string_view heading) {
  if (answer.status < 300 && answer.tokens.error.empty()) return answer.tokens;
  const MicrosoftTokens& t = answer.tokens;
  std::string reason = !t.error_description.empty() ? t.error_description
                       : !t.error.empty()           ? t.error
                                                    : std::to_string(answer.status);
  // The identity platform's descriptions ("AADSTS70008: ...") do not name
  // the OAuth code, which is what tells a revoked grant (the location must
  // be reconnected) from a passing failure.
  if (!t.error.empty() && reason.find(t.error) == std::string::npos) reason += fmt::format(" ({})", t.error);
  return Fail(Error(fmt::format("{}: {}", heading, reason)));
}

}  // namespace

Result<MicrosoftTokens> MicrosoftExchangeCode(const base::Context& ctx, const std::string& code, const Deps& deps) {
  auto answer = PostForm(ctx, {{"client_id", {deps.MicrosoftClientID}},
                               {"client_secret", {deps.MicrosoftClientSecret}},
                               {"code", {code}},
                               {"redirect_uri", {deps.MicrosoftCallbackURL}},
                               {"grant_type", {"authorization_code"}}});
  if (!answer) return Fail(answer.error());
  return TokensOf(*answer, "Microsoft token exchange failed");
}

Result<MicrosoftTokens> RefreshMicrosoftAccessToken(const base::Context& ctx, const std::string& refresh_token,
                                                    const Deps& deps) {
  auto answer = PostForm(ctx, {{"client_id", {deps.MicrosoftClientID}},
                               {"client_secret", {deps.MicrosoftClientSecret}},
                               {"refresh_token", {refresh_token}},
                               {"grant_type", {"refresh_token"}},
                               {"scope", {std::string(internal::kMicrosoftScopes)}}});
  if (!answer) return Fail(answer.error());
  return TokensOf(*answer, "Microsoft token refresh failed");
}

Result<std::string> MicrosoftAuthorizeEndpoint() {
  return ServiceAddress(internal::kMicrosoftLoginSetting, internal::kMicrosoftLoginDefaultOrigin,
                        "/common/oauth2/v2.0/authorize");
}

Result<std::string> MicrosoftAccountEmail(const base::Context& ctx, const std::string& access_token) {
  auto base = internal::GraphBase();
  if (!base) return Fail(base.error());
  httpclient::Request request;
  request.url = *base + "/me?$select=mail,userPrincipalName";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  request.timeout = kTokenRequestTimeout;
  auto response = httpclient::Do(ctx, request);
  if (!response) return Fail(response.error());
  if (response->status >= 300) {
    return Fail(Error(fmt::format("Couldn't read the OneDrive account's profile ({})", response->status)));
  }
  std::string mail;
  std::string principal;
  if (auto v = jsonobj::ParseValue(response->body); v && v->is_object()) {
    mail = Text(*v, "mail");
    principal = Text(*v, "userPrincipalName");
  }
  if (!mail.empty()) return mail;
  if (!principal.empty()) return principal;
  return Fail(Error("Couldn't read the OneDrive account's email address"));
}

}  // namespace nuvra::storage
