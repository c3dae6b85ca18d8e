#include "core/connect/cloud_connect.h"

#include <fmt/format.h>

#include "apperr/http_error.h"
#include "config/env.h"
#include "core/app.h"
#include "core/storage/storage_service.h"
#include "db/helpers.h"
#include "httpclient/url.h"
#include "jsutil/text.h"
#include "storage/seal.h"

namespace nuvra::core {
namespace {

std::string WebBase() { return config::Lookup(kWebRedirectSetting).value_or(std::string(kDefaultWebRedirect)); }

std::string Redirect(std::string_view scheme_address, std::string_view web_flag, std::string_view client, bool ok,
                     std::string_view message) {
  const std::string encoded = jsutil::EncodeURIComponent(message);
  if (client == "electron") {
    return ok ? fmt::format("{}?status=success", scheme_address)
              : fmt::format("{}?status=error&message={}", scheme_address, encoded);
  }
  return ok ? fmt::format("{}?{}=1", WebBase(), web_flag)
            : fmt::format("{}?{}=0&error={}", WebBase(), web_flag, encoded);
}

}  // namespace

void AuthURL::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  w.Key("url").String(url);
  w.EndObject();
}

CallbackResult InvalidStateResult() { return CallbackResult{"", 400, std::string(kInvalidStateBody)}; }

std::string DriveRedirect(std::string_view client, bool ok, std::string_view message) {
  return Redirect("tovk://drive-connect-callback", "driveConnected", client, ok, message);
}

std::string OneDriveRedirect(std::string_view client, bool ok, std::string_view message) {
  return Redirect("tovk://onedrive-connect-callback", "oneDriveConnected", client, ok, message);
}

std::string URLSearchParams(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += httpclient::EscapeQueryComponent(key);
    out += '=';
    out += httpclient::EscapeQueryComponent(value);
  }
  return out;
}

std::string FailureMessage(const Error& error) {
  if (const apperr::HTTPError* http = error.FindHTTP()) return http->Text();
  return error.message();
}

Result<std::string> StoreCloudLocation(App& app, const base::Context& ctx, const NewCloudLocation& location) {
  auto access = storage::EncryptToken(location.access_token);
  if (!access) return Fail(access.error());
  db::String refresh;
  if (!location.refresh_token.empty()) {
    auto sealed = storage::EncryptToken(location.refresh_token);
    if (!sealed) return Fail(sealed.error());
    refresh = db::String{std::move(*sealed), true};
  }
  const std::string id = db::NewID();
  auto inserted = app.db.Exec(
      ctx,
      "INSERT INTO \"storage_locations\" (\"id\", \"user_id\", \"provider\", \"provider_account_id\", "
      "\"access_token_encrypted\", \"refresh_token_encrypted\", \"token_expires_at\", \"status\") "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, location.user_id, location.provider, location.account_email, *access, refresh, location.token_expires_at,
       "active"});
  if (!inserted) return Fail(inserted.error());
  return id;
}

Status WatchNewLocation(App& app, const base::Context& ctx, const std::string& location_id,
                        const WatchLocation& watch) {
  auto row = app.storage->GetLocation(ctx, location_id);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(apperr::NotFound(fmt::format("Storage location {} not found", location_id)));
  watch(ctx, **row);
  return {};
}

}  // namespace nuvra::core
