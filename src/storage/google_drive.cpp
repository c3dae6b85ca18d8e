#include "storage/google_drive.h"

#include <fmt/format.h>

#include <charconv>

#include "httpclient/url.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "storage/cloud_http.h"
#include "storage/errors.h"
#include "storage/google_drive_internal.h"
#include "storage/provider_factories.h"
#include "storage/retry.h"
#include "storage/rfc3339.h"

namespace nuvra::storage {

namespace internal {

std::string DriveText(const jsonobj::Value& v, std::string_view key) {
  const jsonobj::Value* m = v.Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

Error DriveFailure(std::string_view prefix, const Error& cause) {
  // Drive's "no such file" stays recognisable as such once reworded, so that
  // a vanished file can be told from a failed request.
  const std::optional<int> status = StatusOf(cause);
  const bool gone = (status && (*status == 404 || *status == 410)) || cause.code() == ErrorCode::kNotFound;
  return Error(fmt::format("{}: {}", prefix, cause.message()), gone ? ErrorCode::kNotFound : cause.code());
}

std::string FieldsQuery(std::string_view fields) {
  return "?fields=" + httpclient::EscapeQueryComponent(fields) + "&supportsAllDrives=true";
}

std::string SortedBody(const std::vector<std::pair<std::string, jsonobj::Value>>& sorted_members) {
  jsonobj::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : sorted_members) w.Key(key).Write(value);
  w.EndObject();
  return w.Take();
}

}  // namespace internal

namespace {

using internal::DriveFailure;
using internal::DriveText;

constexpr std::string_view kNotAuthenticated = "Not authenticated. Call authenticate() first.";
constexpr std::string_view kNativePrefix = "application/vnd.google-apps.";
constexpr std::string_view kPickFields = "id, name, mimeType, size, modifiedTime, md5Checksum, parents, trashed";
constexpr std::string_view kMetadataFields = "id, name, mimeType, createdTime, modifiedTime, owners, size, parents";

int64_t ParseSize(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return 0;
  return v;
}

Time ParseDriveTime(const std::string& text) { return ParseRFC3339(text).value_or(Time{}); }

std::vector<std::string> Parents(const jsonobj::Value& file) {
  std::vector<std::string> out;
  if (const jsonobj::Value* p = file.Find("parents"); p && p->is_array()) {
    for (const auto& id : p->items()) {
      if (id.is_string()) out.push_back(id.string_value());
    }
  }
  return out;
}

// Google's error answer: {"error": {"message", "errors": [{"reason"}]}}.
struct ErrorAnswer {
  std::string message;
  std::string reason;
};

ErrorAnswer ReadErrorAnswer(const std::string& body) {
  ErrorAnswer out;
  auto v = jsonobj::ParseValue(body);
  if (!v || !v->is_object()) return out;
  const jsonobj::Value* e = v->Find("error");
  if (e == nullptr || !e->is_object()) return out;
  out.message = DriveText(*e, "message");
  if (const jsonobj::Value* list = e->Find("errors"); list && list->is_array() && !list->items().empty()) {
    out.reason = DriveText(list->items().front(), "reason");
  }
  return out;
}

Error StatusFailure(const httpclient::Response& resp) {
  ErrorAnswer answer = ReadErrorAnswer(resp.body);
  if (answer.message.empty()) answer.message = fmt::format("Request failed with status code {}", resp.status);
  return StatusError(resp.status, std::move(answer.message));
}

}  // namespace

File ToFile(const jsonobj::Value& f) {
  File out;
  out.id = DriveText(f, "id");
  out.name = DriveText(f, "name");
  out.mime_type = DriveText(f, "mimeType");
  out.size = ParseSize(DriveText(f, "size"));
  out.modified_time = ParseDriveTime(DriveText(f, "modifiedTime"));
  out.md5_checksum = DriveText(f, "md5Checksum");
  out.parents = Parents(f);
  return out;
}

GoogleDrive::GoogleDrive(Deps deps) : deps_(std::move(deps)) {}

void GoogleDrive::UseTokenSource(std::shared_ptr<GoogleTokenSource> source, std::chrono::milliseconds timeout) {
  source_ = std::move(source);
  timeout_ = timeout;
}

Result<httpclient::Response> GoogleDrive::Send(const base::Context& ctx, std::string_view method,
                                               const std::string& path, const std::optional<std::string>& json_body,
                                               std::uint64_t max_bytes) {
  if (!source_) return Fail(Error(std::string(kNotAuthenticated)));
  httpclient::Request req;
  req.method = std::string(method);
  if (path.starts_with("http")) {
    req.url = path;
  } else {
    auto base = ServiceAddress(kGoogleAPISetting, kGoogleAPIOrigin, kDrivePathPrefix);
    if (!base) return Fail(base.error());
    req.url = *base + path;
  }
  if (json_body) {
    req.body = *json_body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = timeout_;
  req.max_response_bytes = max_bytes;
  auto token = source_->Token(ctx);
  if (!token) return Fail(OAuthError(token.error()));
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  auto resp = httpclient::Do(ctx, req);
  if (!resp) return Fail(OAuthError(resp.error()));
  if (resp->status == 401 && source_->Renewable()) {
    // A token can die before its stated expiry (revoked, or lapsed on its
    // way to a busy service): renew once and try again.
    auto renewed = source_->Replace(ctx, *token);
    if (!renewed) return Fail(OAuthError(renewed.error()));
    req.headers.back().second = "Bearer " + *renewed;
    resp = httpclient::Do(ctx, req);
    if (!resp) return Fail(OAuthError(resp.error()));
  }
  return resp;
}

Result<httpclient::Response> GoogleDrive::Do(const base::Context& ctx, std::string_view method,
                                             const std::string& path, const std::optional<std::string>& json_body,
                                             std::uint64_t max_bytes) {
  auto resp = Send(ctx, method, path, json_body, max_bytes);
  if (!resp) return resp;
  if (resp->status >= 300) return Fail(StatusFailure(*resp));
  return resp;
}

Result<jsonobj::Value> GoogleDrive::GetJSON(const base::Context& ctx, const std::string& path) {
  auto resp = Do(ctx, "GET", path);
  if (!resp) return Fail(resp.error());
  auto v = jsonobj::ParseValue(resp->body);
  if (!v) return Fail(Error(fmt::format("decoding the answer of {}: {}", path, v.error().message())));
  return v;
}

Status GoogleDrive::Authenticate(const base::Context& ctx, const Credentials& credentials) {
  log_.Log("Authenticating with Google Drive");
  UseTokenSource(std::make_shared<GoogleTokenSource>(
                     deps_, OAuthToken{credentials.AccessToken, credentials.RefreshToken, credentials.ExpiresAt, {}},
                     renew_ctx_),
                 kDriveRequestTimeout);
  auto about = GetJSON(ctx, "/about?fields=user");
  if (!about) {
    log_.Error("Failed to authenticate with Google Drive");
    return Fail(Error(fmt::format("Google Drive authentication failed: {}", OAuthError(about.error()).message())));
  }
  log_.Log("Successfully authenticated with Google Drive");
  return {};
}

Result<std::vector<File>> GoogleDrive::ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                                 const ListOptions& options) {
  if (!source_) return Fail(Error(std::string(kNotAuthenticated)));
  return ListPickedFiles(ctx, roots, options);
}

std::vector<File> GoogleDrive::ListPickedFiles(const base::Context& ctx, const std::vector<std::string>& ids,
                                               const ListOptions& options) {
  log_.Log("Fetching {} individually-picked file(s)", ids.size());
  const std::string query = internal::FieldsQuery(kPickFields);
  std::vector<File> out;
  for (const std::string& id : ids) {
    auto item = WithRetry(ctx, [&] { return GetJSON(ctx, "/files/" + httpclient::EscapePathSegment(id) + query); });
    if (!item) {
      log_.Warn("Skipping picked file {}: no longer accessible ({})", id, item.error().message());
      // Only Drive's "not found" says the pick is gone; after any other
      // failure (an outage, a rate limit) what is catalogued of it stays.
      const std::optional<int> status = StatusOf(item.error());
      const bool gone = status && (*status == 404 || *status == 410);
      if (!gone && options.OnSkip) options.OnSkip(id, item.error().message(), SkipKind::kUnseen);
      continue;
    }
    const jsonobj::Value* trashed = item->Find("trashed");
    if (trashed && trashed->bool_value()) continue;
    const std::string mime = DriveText(*item, "mimeType");
    if (mime.starts_with(kNativePrefix) && mime != kGoogleDocMime) continue;
    out.push_back(ToFile(*item));
  }
  log_.Log("Found {} of {} picked file(s)", out.size(), ids.size());
  return out;
}

Result<std::string> GoogleDrive::Download(const base::Context& ctx, const std::string& file_id) {
  const std::string file = "/files/" + httpclient::EscapePathSegment(file_id);
  auto resp = Send(ctx, "GET", file + "?alt=media&supportsAllDrives=true", std::nullopt, kMaxCloudDownloadBytes);
  if (!resp) return Fail(resp.error());
  if (resp->status == 403 && ReadErrorAnswer(resp->body).reason == "fileNotDownloadable") {
    // A Docs document has no bytes of its own: its text is its content.
    resp = Send(ctx, "GET", file + "/export?mimeType=text%2Fplain&supportsAllDrives=true", std::nullopt,
                kMaxCloudDownloadBytes);
    if (!resp) return Fail(resp.error());
  }
  if (resp->status >= 300) return Fail(StatusFailure(*resp));
  return std::move(resp->body);
}

Result<std::string> GoogleDrive::GetFileContent(const base::Context& ctx, const std::string& file_id,
                                                const std::string&) {
  log_.Log("Downloading file content: {}", file_id);
  auto bytes = WithRetry(ctx, [&] { return Download(ctx, file_id); });
  if (!bytes) return Fail(DriveFailure("Failed to download file from Google Drive", bytes.error()));
  log_.Log("Downloaded {} bytes for file {}", bytes->size(), file_id);
  return bytes;
}

Result<FileMetadata> GoogleDrive::GetFileMetadata(const base::Context& ctx, const std::string& file_id) {
  const std::string path = "/files/" + httpclient::EscapePathSegment(file_id) + internal::FieldsQuery(kMetadataFields);
  auto item = WithRetry(ctx, [&] { return GetJSON(ctx, path); });
  if (!item) return Fail(DriveFailure("Failed to get Google Drive file metadata", item.error()));
  FileMetadata m;
  m.ID = DriveText(*item, "id");
  m.Name = DriveText(*item, "name");
  m.MimeType = DriveText(*item, "mimeType");
  m.Size = ParseSize(DriveText(*item, "size"));
  m.CreatedTime = ParseDriveTime(DriveText(*item, "createdTime"));
  m.ModifiedTime = ParseDriveTime(DriveText(*item, "modifiedTime"));
  m.Parents = Parents(*item);
  if (const jsonobj::Value* owners = item->Find("owners"); owners && owners->is_array() && !owners->items().empty()) {
    m.Owner = DriveText(owners->items().front(), "emailAddress");
  }
  return m;
}

Status GoogleDrive::DeleteFile(const base::Context& ctx, const std::string& file_id, const std::string&) {
  log_.Log("Trashing file: {}", file_id);
  const std::string path = "/files/" + httpclient::EscapePathSegment(file_id) + "?supportsAllDrives=true";
  const std::string body = internal::SortedBody({{"trashed", jsonobj::Value::Bool(true)}});
  auto done = WithRetry(ctx, [&] { return Do(ctx, "PATCH", path, body); });
  if (!done) return Fail(DriveFailure("Failed to delete Google Drive file", done.error()));
  return {};
}

Result<GoogleGrant> GoogleExchangeCode(const base::Context& ctx, const std::string& code, const Deps& deps) {
  auto token = GoogleTokenFromCode(ctx, code, deps);
  if (!token) return Fail(OAuthError(token.error()));
  if (token->AccessToken.empty()) return Fail(Error("Google did not return an access token"));
  GoogleDrive drive(deps);
  // The profile read gets the token requests' limit: a stalled answer must
  // not hold the connection callback for good.
  drive.UseTokenSource(std::make_shared<GoogleTokenSource>(deps, *token, ctx), kTokenRequestTimeout);
  auto about = drive.GetJSON(ctx, "/about?fields=user");
  if (!about) return Fail(about.error());
  std::string email;
  if (const jsonobj::Value* user = about->Find("user"); user && user->is_object()) {
    email = DriveText(*user, "emailAddress");
  }
  if (email.empty()) return Fail(Error("Couldn't read the Drive account's email address"));
  return GoogleGrant{std::move(*token), std::move(email)};
}

namespace internal {

Result<std::unique_ptr<Provider>> NewGoogleDriveProvider(const Deps& deps) {
  return std::make_unique<GoogleDrive>(deps);
}

}  // namespace internal

}  // namespace nuvra::storage
