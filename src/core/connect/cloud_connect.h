// What the Google Drive and OneDrive connections share: the records their
// channels and callbacks answer with, the addresses the browser is sent on
// to, the query builder of an authorization address, and the storing of a
// newly connected location.
//
// The connection services (drive_connect.h, onedrive_connect.h) run in the
// api process; everything here is a pure function of its arguments and the
// environment, apart from StoreCloudLocation's database write. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/nullable.h"
#include "db/records.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

class App;

// The reply of "storage.googleAuthUrl" and "storage.oneDriveAuthUrl": {"url"}.
struct AuthURL {
  std::string url;
  void WriteJSON(jsonobj::Writer& w) const;
};

// What the browser gets back from a callback: a redirect when redirect_url
// is set, else a plain-text page with the status.
struct CallbackResult {
  std::string redirect_url;
  int status = 200;
  std::string body;
};

// The one answer to a callback whose state is missing or refused.
inline constexpr std::string_view kInvalidStateBody =
    "This connection request is invalid or has expired. Please try connecting again.";
CallbackResult InvalidStateResult();

inline constexpr std::string_view kWebRedirectSetting = "DRIVE_CONNECT_WEB_REDIRECT_URL";
inline constexpr std::string_view kDefaultWebRedirect = "http://localhost:3000/dashboard";

// Where the browser goes after a Drive or OneDrive callback: the desktop
// app's URL scheme for "electron", the web dashboard (the setting whenever it
// is set, also empty) otherwise. A failure message is percent-encoded as the
// script language's encodeURIComponent does.
std::string DriveRedirect(std::string_view client, bool ok, std::string_view message = {});
std::string OneDriveRedirect(std::string_view client, bool ok, std::string_view message = {});

// "k1=v1&k2=v2" in the given order, keys and values escaped as query
// components (a blank becomes "+").
std::string URLSearchParams(const std::vector<std::pair<std::string, std::string>>& pairs);

// The message a failed connection reports: an application error's message
// as text, else the error's own text.
std::string FailureMessage(const Error& error);

// The new row of a connected cloud drive.
struct NewCloudLocation {
  std::string user_id;
  std::string provider;  // "google_drive" or "onedrive"
  std::string account_email;
  std::string access_token;
  std::string refresh_token;  // empty: none came
  db::Time token_expires_at;  // not valid: unknown
};

// Seals the tokens and inserts the row (status "active", every other column
// at its default); the new id. Nothing is written when sealing fails.
Result<std::string> StoreCloudLocation(App& app, const base::Context& ctx, const NewCloudLocation& location);

// Starts the live watch of a location; failures are handled inside.
using WatchLocation = std::function<void(const base::Context& ctx, const db::StorageLocation& location)>;

// Reads the new row back and starts its watch.
Status WatchNewLocation(App& app, const base::Context& ctx, const std::string& location_id,
                        const WatchLocation& watch);

}  // namespace nuvra::core
