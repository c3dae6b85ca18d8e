// The OneDrive provider's requests: the bearer token with its renewal, the
// retry policy, and the single-item operations (authentication, content,
// metadata, deletion).
#include "storage/onedrive.h"

#include <fmt/format.h>

#include "jsonobj/parse.h"
#include "storage/cloud_http.h"
#include "storage/errors.h"
#include "storage/onedrive_items.h"
#include "storage/onedrive_paths.h"
#include "storage/provider_factories.h"
#include "storage/retry.h"

namespace nuvra::storage {

namespace {

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The failure under the operation's heading. Graph's "not found" stays
// reachable as the cause, so that a change scan removes the file; any other
// status is only named in the text.
Error Failed(std::string_view heading, const Error& cause) {
  std::string message = fmt::format("{}: {}", heading, cause.message());
  const std::optional<int> status = StatusOf(cause);
  if (status && (*status == 404 || *status == 410)) return Error::WithCause(std::move(message), cause);
  return Error(std::move(message));
}

}  // namespace

namespace internal {

Result<std::string> GraphBase() {
  auto origin = ServiceOrigin(kGraphSetting, kGraphDefaultOrigin);
  if (!origin) return Fail(origin.error());
  return *origin + std::string(kGraphPathPrefix);
}

Result<std::unique_ptr<Provider>> NewOneDriveProvider(const Deps& deps) {
  return std::unique_ptr<Provider>(std::make_unique<OneDrive>(deps));
}

}  // namespace internal

OneDrive::OneDrive(Deps deps) : deps_(std::move(deps)) {}

void OneDrive::SetAccessToken(std::string token) {
  std::lock_guard<std::mutex> g(mu_);
  token_ = Token{std::move(token), Time{}, false};
}

void OneDrive::SetTokenRenewal(TokenRenewal renewal) {
  std::lock_guard<std::mutex> g(mu_);
  renewal_ = std::move(renewal);
}

std::string OneDrive::access_token() const {
  std::lock_guard<std::mutex> g(mu_);
  return token_.value;
}

Result<std::string> OneDrive::CurrentToken(const base::Context& ctx) {
  Token token;
  bool renewable = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    token = token_;
    renewable = static_cast<bool>(renewal_);
  }
  if (renewable && token.has_expiry && Now() >= token.expires_at - kRenewalMargin) return Renew(ctx, token.value);
  return token.value;
}

Result<std::string> OneDrive::Renew(const base::Context& ctx, const std::string& stale) {
  // File workers that ran into the same expiry wait here for the one
  // renewal instead of each spending the refresh token.
  std::lock_guard<std::mutex> one_at_a_time(renew_mu_);
  TokenRenewal renewal;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (token_.value != stale) return token_.value;
    renewal = renewal_;
  }
  if (!renewal) return stale;
  auto credentials = renewal(ctx, stale);
  if (!credentials) return Fail(credentials.error());
  std::lock_guard<std::mutex> g(mu_);
  token_ = Token{credentials->AccessToken, credentials->ExpiresAt, credentials->ExpiresAt != Time{}};
  return token_.value;
}

Result<httpclient::Response> OneDrive::Raw(const base::Context& ctx, const std::string& method,
                                           const std::string& url, const std::string& token, bool download) {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = kRequestTimeout;
  if (download) {
    // Graph answers with a redirect to the content's download address; the
    // client drops the Authorization header when the host changes.
    request.follow_redirects = true;
    request.max_response_bytes = kMaxCloudDownloadBytes;
  }
  return httpclient::Do(ctx, request);
}

Result<httpclient::Response> OneDrive::Send(const base::Context& ctx, const std::string& method,
                                            const std::string& url, bool download) {
  // The token goes to Graph only: a link from an answer or from the
  // database that names another host is not followed with it.
  auto graph = ServiceOrigin(internal::kGraphSetting, internal::kGraphDefaultOrigin);
  if (!graph) return Fail(graph.error());
  auto target = OriginOf(url);
  if (!target) return Fail(target.error());
  if (*target != *graph) {
    return Fail(Error::InvalidArgument(
        fmt::format("Refusing to send the OneDrive token to {}: only {} receives it", *target, *graph)));
  }

  auto attempt = [&](const std::string& token) {
    return WithRetry(ctx, [&]() -> Result<httpclient::Response> {
      auto response = Raw(ctx, method, url, token, download);
      if (!response || response->status < 300) return response;
      const int status = response->status;
      if (download) return Fail(StatusError(status, fmt::format("Graph API returned {}", status)));
      return Fail(StatusError(status, fmt::format("Graph API returned {}: {}", status, response->body)));
    });
  };
  auto token = CurrentToken(ctx);
  if (!token) return Fail(token.error());
  auto result = attempt(*token);
  if (result || StatusOf(result.error()) != 401) return result;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!renewal_) return result;
  }
  // A token can die before its stated expiry (revoked, or a job that
  // outlives it): renew once and try again.
  auto renewed = Renew(ctx, *token);
  if (!renewed) return Fail(renewed.error());
  return attempt(*renewed);
}

Result<std::string> OneDrive::GraphGet(const base::Context& ctx, const std::string& path) {
  if (access_token().empty()) return Fail(Error(std::string(internal::kNotAuthenticated)));
  std::string url;
  if (path.starts_with("http")) {
    url = path;
  } else {
    auto base = internal::GraphBase();
    if (!base) return Fail(base.error());
    url = *base + path;
  }
  auto response = Send(ctx, "GET", url, false);
  if (!response) return Fail(response.error());
  return std::move(response->body);
}

Status OneDrive::Authenticate(const base::Context& ctx, const Credentials& credentials) {
  log_.Log("Authenticating with OneDrive");
  {
    std::lock_guard<std::mutex> g(mu_);
    token_ = Token{credentials.AccessToken, credentials.ExpiresAt, credentials.ExpiresAt != Time{}};
  }
  // A location stored without an access token gets one, when it can.
  Result<std::string> drive = credentials.AccessToken.empty() ? Renew(ctx, "") : Result<std::string>();
  if (drive) drive = GraphGet(ctx, "/me/drive");
  if (!drive) {
    log_.Error("Failed to authenticate with OneDrive");
    return Fail(Error(fmt::format("OneDrive authentication failed: {}", drive.error().message())));
  }
  log_.Log("Successfully authenticated with OneDrive");
  return {};
}

Result<std::string> OneDrive::GetFileContent(const base::Context& ctx, const std::string& file_id,
                                             const std::string&) {
  if (access_token().empty()) return Fail(Error(std::string(internal::kNotAuthenticated)));
  log_.Log("Downloading file content: {}", file_id);
  auto base = internal::GraphBase();
  if (!base) return Fail(Error(fmt::format("Failed to download file from OneDrive: {}", base.error().message())));
  auto response = Send(ctx, "GET", *base + "/me/drive/items/" + file_id + "/content", true);
  if (!response) return Fail(Failed("Failed to download file from OneDrive", response.error()));
  log_.Log("Downloaded {} bytes for file {}", response->body.size(), file_id);
  return std::move(response->body);
}

Result<FileMetadata> OneDrive::GetFileMetadata(const base::Context& ctx, const std::string& file_id) {
  auto fail = [](const Error& cause) { return Fail(Failed("Failed to get OneDrive file metadata", cause)); };
  auto body = GraphGet(ctx, "/me/drive/items/" + file_id +
                                "?$select=id,name,file,createdDateTime,lastModifiedDateTime,size,parentReference,"
                                "createdBy,webUrl");
  if (!body) return fail(body.error());
  auto value = jsonobj::ParseValue(*body);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(Error::Corruption("a Graph item is not a JSON object"));
  return internal::ToMetadata(internal::ParseGraphItem(*value), Now());
}

Status OneDrive::DeleteFile(const base::Context& ctx, const std::string& file_id, const std::string&) {
  log_.Log("Deleting file: {}", file_id);
  auto base = internal::GraphBase();
  if (!base) return Fail(Error(fmt::format("Failed to delete OneDrive file: {}", base.error().message())));
  auto response = Send(ctx, "DELETE", *base + "/me/drive/items/" + file_id, false);
  if (!response) return Fail(Error(fmt::format("Failed to delete OneDrive file: {}", response.error().message())));
  return {};
}

}  // namespace nuvra::storage
