// GoogleDrive: the provider of Google Drive locations, over the Drive API v3
// with the per-file scope, so it sees only the files the user picked (a
// location's folder scopes hold their ids). Besides the provider contract it
// has the change operations of the change watcher and the Drive poller, and
// the code exchange of the connection callback.
//
// Requests go to NUVRA_GOOGLE_API_URL's origin (Google's API host by
// default) followed by "/drive/v3", every one with supportsAllDrives=true.
// Reads of picks and contents, metadata, trashing, the start page token and
// each change page are retried on 429, 5xx and transport failures; the
// checks of Authenticate and of the code exchange and the watch requests run
// once. A request answered 401 renews the access token once and is sent
// again. A failed request is a StatusError with the message of Google's JSON
// error, or "Request failed with status code N".
//
// Downloads are whole and may be as large as an indexing job reads
// (kMaxCloudDownloadBytes). A Docs document, which Drive does not serve as
// media, is exported as plain text.
//
// Thread-safety: after Authenticate, any number of threads may call the
// operations at once (the file workers of one job share a provider); an
// expired access token is renewed once for all of them, under the renewal
// context, and never written back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "httpclient/client.h"
#include "logx/logger.h"
#include "storage/google_oauth.h"
#include "storage/provider.h"

namespace nuvra::storage {

inline constexpr std::string_view kGoogleAPISetting = "NUVRA_GOOGLE_API_URL";
inline constexpr std::string_view kGoogleAPIOrigin = "https://www.googleapis.com";
inline constexpr std::string_view kDrivePathPrefix = "/drive/v3";
inline constexpr std::string_view kGoogleDocMime = "application/vnd.google-apps.document";
inline constexpr std::chrono::seconds kDriveRequestTimeout{120};

class GoogleDrive : public Provider {
 public:
  explicit GoogleDrive(Deps deps);

  // The context that renewals of the access token run under (the
  // application's, so that they end at shutdown but not with one request);
  // the background context until set. Call before Authenticate.
  void SetRenewalContext(base::Context ctx) { renew_ctx_ = std::move(ctx); }

  Status Authenticate(const base::Context& ctx, const Credentials& credentials) override;
  // Roots are the picked file ids. Never fails once authenticated: an
  // unreadable pick is skipped with a warning (and, unless Drive answered
  // that it is gone, reported to options.OnSkip as unseen), and trashed
  // items, folders and native types other than Docs silently.
  Result<std::vector<File>> ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                      const ListOptions& options) override;
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& file_id,
                                     const std::string& root) override;
  Result<FileMetadata> GetFileMetadata(const base::Context& ctx, const std::string& file_id) override;
  // Moves the file to the Drive trash.
  Status DeleteFile(const base::Context& ctx, const std::string& file_id, const std::string& root) override;

  // Opens a push channel for the changes after the page token (the current
  // start page token when empty).
  Result<WatchHandle> WatchChanges(const base::Context& ctx, const std::string& address,
                                   const std::string& page_token);
  Status StopWatch(const base::Context& ctx, const std::string& channel_id, const std::string& resource_id);
  // Every change page from the token on: changed and removed (or trashed)
  // ids, and the newest start page token.
  Result<Changes> ListChanges(const base::Context& ctx, const std::string& page_token);
  // The token where the changes made from now on start.
  Result<std::string> StartPageToken(const base::Context& ctx);

  // Uses the token source as the client's (the code exchange's profile read).
  void UseTokenSource(std::shared_ptr<GoogleTokenSource> source, std::chrono::milliseconds timeout);

  // The answer of a request that succeeded (status below 300).
  Result<httpclient::Response> Do(const base::Context& ctx, std::string_view method, const std::string& path,
                                  const std::optional<std::string>& json_body = std::nullopt,
                                  std::uint64_t max_bytes = 8u << 20);
  // GET through Do, the body parsed as JSON.
  Result<jsonobj::Value> GetJSON(const base::Context& ctx, const std::string& path);

 private:
  // Steps of Do up to the answer, whatever its status.
  Result<httpclient::Response> Send(const base::Context& ctx, std::string_view method, const std::string& path,
                                    const std::optional<std::string>& json_body, std::uint64_t max_bytes);
  std::vector<File> ListPickedFiles(const base::Context& ctx, const std::vector<std::string>& ids,
                                    const ListOptions& options);
  Result<std::string> Download(const base::Context& ctx, const std::string& file_id);

  Deps deps_;
  logx::Logger log_{"GoogleDriveProvider"};
  base::Context renew_ctx_ = base::Context::Background();
  std::shared_ptr<GoogleTokenSource> source_;  // none before Authenticate
  std::chrono::milliseconds timeout_{0};
};

// What the code exchange of a connection gives.
struct GoogleGrant {
  OAuthToken Token;
  std::string Email;  // the Drive account's address
};

// Exchanges an authorization code for tokens and reads the account's
// address with them.
Result<GoogleGrant> GoogleExchangeCode(const base::Context& ctx, const std::string& code, const Deps& deps);

// A listed file of a Drive file record.
File ToFile(const jsonobj::Value& drive_file);

}  // namespace nuvra::storage
