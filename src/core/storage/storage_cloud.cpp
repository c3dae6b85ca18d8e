// The cloud-drive operations: folder scopes, the Drive picker's access token,
// OneDrive folder browsing and the renewal of OneDrive access tokens.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/storage/storage_service.h"
#include "jsonobj/parse.h"
#include "jsutil/text.h"
#include "storage/seal.h"

namespace nuvra::core {

namespace {

// Scope ids go into the cloud APIs' request paths: plain printable ASCII
// without the characters that would end or leave a path segment.
bool IsSafeScopeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c <= ' ' || c > '~') return false;
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

Error BadScopes() {
  return apperr::BadRequest("Folder scopes must be a list of {\"id\", \"name\"} objects with text values");
}

// The chosen scopes of a raw JSON array. Text that does not decode as a list
// counts as no scopes; a list whose entries are not {"id", "name"} texts with
// a usable id is refused. Keys match ignoring case, the last one winning, as
// the scopes are read back later.
Result<std::vector<db::DriveFolderScope>> ParseScopes(std::string_view raw) {
  std::vector<db::DriveFolderScope> out;
  auto list = jsonobj::ParseValue(raw);
  if (!list || !list->is_array()) return out;
  for (const jsonobj::Value& item : list->items()) {
    if (!item.is_object()) return Fail(BadScopes());
    const jsonobj::Value* id = nullptr;
    const jsonobj::Value* name = nullptr;
    for (const auto& [key, value] : item.members()) {
      if (jsutil::EqualFoldASCII(key, "id")) id = &value;
      if (jsutil::EqualFoldASCII(key, "name")) name = &value;
    }
    if (!id || !name || !id->is_string() || !name->is_string()) return Fail(BadScopes());
    if (!IsSafeScopeID(id->string_value())) {
      return Fail(
          apperr::BadRequest(fmt::format("Folder scope id {} is not valid", jsonobj::QuoteString(id->string_value()))));
    }
    out.push_back(db::DriveFolderScope{id->string_value(), name->string_value()});
  }
  return out;
}

constexpr int64_t kMaxExpiresIn = int64_t{10} * 365 * 24 * 3600;

db::Instant NowInstant() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

Result<TaskRef> StorageService::SetDriveFolders(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                const std::string& location_id, std::string_view raw_scopes) {
  auto row = FindOwnedLocation(ctx, user, location_id);
  if (!row) return Fail(row.error());
  if (row->provider != storage::kKindGoogleDrive && row->provider != storage::kKindOneDrive) {
    return Fail(apperr::BadRequest("Folder scoping only applies to Google Drive or OneDrive locations"));
  }
  auto scopes = ParseScopes(raw_scopes);
  if (!scopes) return Fail(scopes.error());
  // The validated entries are stored in their plain form, so what is read
  // back later is exactly what was checked here.
  const db::JSON column = scopes->empty() ? db::JSON() : db::ToJSONColumn(*scopes);
  auto updated = app_->db.Exec(ctx,
                               "UPDATE \"storage_locations\" SET \"drive_folder_scopes\" = jsonb(?), \"updated_at\" = "
                               "datetime('now') WHERE \"id\" = ?",
                               {column, location_id});
  if (!updated) return Fail(updated.error());
  seams_.cancel_auto_index(location_id);
  auto task = seams_.enqueue(ctx, location_id, "full", {}, false);
  if (!task) return Fail(task.error());
  return TaskRef{std::move(*task)};
}

Result<AccessToken> StorageService::GetDriveAccessToken(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                                        const std::string& location_id) {
  auto row = FindOwnedLocation(ctx, user, location_id);
  if (!row) return Fail(row.error());
  if (row->provider != storage::kKindGoogleDrive) {
    return Fail(apperr::BadRequest("Only Google Drive locations have a Drive access token"));
  }
  auto credentials = CredentialsFor(ctx, *row);
  if (!credentials) return Fail(credentials.error());
  auto token = seams_.google_access_token(ctx, app_->ProviderDeps(), *credentials);
  if (!token) return Fail(token.error());
  if (token->empty()) {
    return Fail(apperr::Internal("Couldn't obtain a Drive access token - try reconnecting this Drive account."));
  }
  return AccessToken{std::move(*token)};
}

Result<std::vector<FolderEntry>> StorageService::ListOneDriveFolders(const base::Context& ctx,
                                                                     const auth::AuthenticatedUser& user,
                                                                     const std::string& location_id,
                                                                     const std::string& parent_id) {
  auto row = FindOwnedLocation(ctx, user, location_id);
  if (!row) return Fail(row.error());
  if (row->provider != storage::kKindOneDrive) {
    return Fail(apperr::BadRequest("Folder browsing only applies to OneDrive locations"));
  }
  auto token = ValidOneDriveAccessToken(ctx, *row);
  if (!token) return Fail(token.error());
  return seams_.list_onedrive_folders(ctx, app_->ProviderDeps(), *token, parent_id);
}

Result<std::string> StorageService::ValidOneDriveAccessToken(const base::Context& ctx, const db::StorageLocation& row) {
  auto credentials = ValidOneDriveCredentials(ctx, row);
  if (!credentials) return Fail(credentials.error());
  return std::move(credentials->AccessToken);
}

Result<storage::Credentials> StorageService::ValidOneDriveCredentials(const base::Context& ctx,
                                                                      const db::StorageLocation& given,
                                                                      const std::string& stale_token) {
  // One renewal at a time per location: a second caller waits, then finds
  // the token its predecessor stored instead of spending the refresh token
  // again (the identity platform may rotate it).
  LocationLocks::Guard guard = renewals_.Lock(given.id);
  auto fresh = GetLocation(ctx, given.id);
  if (!fresh) return Fail(fresh.error());
  if (!*fresh) return Fail(Error::NotFound(fmt::format("Storage location {} not found", given.id)));
  const db::StorageLocation& row = **fresh;

  auto credentials = CredentialsFor(ctx, row);
  if (!credentials) return Fail(credentials.error());
  const db::Instant now = NowInstant();
  // A missing expiry counts as expiring now; a token a provider reports as
  // refused is renewed whatever its stated expiry.
  if (!credentials->AccessToken.empty() && row.token_expires_at.Valid &&
      now < row.token_expires_at.T - kTokenRenewMargin &&
      (stale_token.empty() || credentials->AccessToken != stale_token)) {
    return std::move(*credentials);
  }
  if (credentials->RefreshToken.empty()) {
    return Fail(apperr::Internal("Couldn't refresh the OneDrive access token - try reconnecting this account."));
  }
  auto tokens = seams_.refresh_microsoft_access_token(ctx, credentials->RefreshToken, app_->ProviderDeps());
  if (!tokens) return Fail(tokens.error());
  if (tokens->access_token.empty()) {
    return Fail(apperr::Internal("Couldn't obtain a OneDrive access token - try reconnecting this account."));
  }

  auto sealed_access = storage::EncryptToken(tokens->access_token);
  if (!sealed_access) return Fail(sealed_access.error());
  db::String sealed_refresh = row.refresh_token_encrypted;
  if (!tokens->refresh_token.empty()) {
    auto sealed = storage::EncryptToken(tokens->refresh_token);
    if (!sealed) return Fail(sealed.error());
    sealed_refresh = db::String{std::move(*sealed), true};
    credentials->RefreshToken = tokens->refresh_token;
  }
  db::Time expires = row.token_expires_at;
  if (tokens->expires_in > 0) {
    // Capped so that an absurd answer cannot overflow the clock.
    expires = db::TimeOf(now + std::chrono::seconds(std::min(tokens->expires_in, kMaxExpiresIn)));
  }

  auto updated = app_->db.Exec(ctx,
                               "UPDATE \"storage_locations\" SET \"access_token_encrypted\" = ?, "
                               "\"refresh_token_encrypted\" = ?, \"token_expires_at\" = ?, \"updated_at\" = "
                               "datetime('now') WHERE \"id\" = ?",
                               {*sealed_access, sealed_refresh, expires, row.id});
  if (!updated) return Fail(updated.error());
  credentials->AccessToken = tokens->access_token;
  if (expires.Valid) credentials->ExpiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(expires.T);
  return std::move(*credentials);
}

}  // namespace nuvra::core
