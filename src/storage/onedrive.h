// OneDrive: the storage provider of a Microsoft account's own drive, over
// Microsoft Graph v1.0, with the token requests of the Microsoft identity
// platform ("common" tenant), the account's address, the folder picker and
// the delta queries that change watching and polling use.
//
// Addresses: Graph requests go to the origin NUVRA_GRAPH_URL (default
// https://graph.microsoft.com) plus "/v1.0", token requests to the origin
// NUVRA_MICROSOFT_LOGIN_URL (default https://login.microsoftonline.com) plus
// "/common/oauth2/v2.0/token"; both are read at each request (see
// cloud_http.h for what a setting may name). The bearer token only ever goes
// to the Graph origin: a next or delta link naming another host is refused,
// and the redirect of a download is followed without it.
//
// A folder scope is a folder id whose whole tree is listed; without scopes
// the whole drive is. Item ids go into request paths as they are (the
// storage service accepts only ids that stay inside one path segment).
//
// Token renewal: a provider given a renewal function renews its access token
// when less than kRenewalMargin of it is left, and once after a 401 answer
// before one more try; without one, the token is used as given until it
// fails.
//
// Thread-safety: after Authenticate (or SetAccessToken) every operation may
// run on several threads at once; a renewal is shared by the threads that
// need it at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "httpclient/client.h"
#include "logx/logger.h"
#include "storage/provider.h"
#include "storage/records.h"

namespace nuvra::storage {

// The token endpoint's answer.
struct MicrosoftTokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds
  std::string error;
  std::string error_description;
};

// One folder offered by the folder picker.
struct OneDriveFolder {
  std::string id;
  std::string name;
  friend bool operator==(const OneDriveFolder&, const OneDriveFolder&) = default;
};

// Given the access token that has run out (or was refused), answers
// credentials whose token is fresh: a newer one already stored, or a renewed
// one. Called with the provider's own context.
using TokenRenewal = std::function<Result<Credentials>(const base::Context& ctx, const std::string& stale_token)>;

class OneDrive : public Provider {
 public:
  // Limit of every Graph request.
  static constexpr std::chrono::seconds kRequestTimeout{120};
  // A token with less than this left is renewed before use.
  static constexpr std::chrono::seconds kRenewalMargin{60};

  explicit OneDrive(Deps deps);

  // Takes the credentials' access token (and, for renewal, its expiry) and
  // reads /me/drive.
  Status Authenticate(const base::Context& ctx, const Credentials& credentials) override;
  Status DeleteFile(const base::Context& ctx, const std::string& file_id, const std::string& root) override;
  // The item's content, up to kMaxCloudDownloadBytes.
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& file_id,
                                     const std::string& root) override;
  Result<FileMetadata> GetFileMetadata(const base::Context& ctx, const std::string& file_id) override;
  // Roots are folder ids; their trees are merged by item id.
  Result<std::vector<File>> ListFiles(const base::Context& ctx, const std::vector<std::string>& roots,
                                      const ListOptions& options) override;

  // Sets the bearer token directly (folder browsing).
  void SetAccessToken(std::string token);
  // Lets the provider renew its token; set before the first request.
  void SetTokenRenewal(TokenRenewal renewal);
  // The token in use (tests).
  std::string access_token() const;

  // The subfolders of a folder ("root" for an empty id), sorted by
  // lower-cased name.
  Result<std::vector<OneDriveFolder>> ListFolders(const base::Context& ctx, const std::string& parent_id);
  // A watch whose SyncToken is the given delta link, or the drive's current
  // one when none is given.
  Result<WatchHandle> WatchFolder(const base::Context& ctx, const std::string& delta_link);
  // The files changed and removed since the delta link, and the next link.
  Result<Changes> ListChanges(const base::Context& ctx, const std::string& delta_link);

 private:
  struct Token {
    std::string value;
    Time expires_at{};
    bool has_expiry = false;
  };

  // The token to send: renewed first when it is about to run out.
  Result<std::string> CurrentToken(const base::Context& ctx);
  // Renews after `stale` ran out; threads that find it already replaced
  // take the new one.
  Result<std::string> Renew(const base::Context& ctx, const std::string& stale);
  // One request with the bearer token to a Graph address.
  Result<httpclient::Response> Raw(const base::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& token, bool download);
  // Raw through the retry policy; a 401 renews once and tries again.
  Result<httpclient::Response> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                                   bool download);
  // GET of a Graph path (or a full Graph address): the answer's body, or a
  // StatusError "Graph API returned <status>: <body>".
  Result<std::string> GraphGet(const base::Context& ctx, const std::string& path);
  Result<std::vector<File>> ListFolderTree(const base::Context& ctx, const std::string& folder_id);

  Deps deps_;
  logx::Logger log_{"OneDriveProvider"};
  mutable std::mutex mu_;  // guards token_ and renewal_
  Token token_;
  TokenRenewal renewal_;
  std::mutex renew_mu_;  // one renewal at a time
};

// The code grant of the connection callback (no scope).
Result<MicrosoftTokens> MicrosoftExchangeCode(const base::Context& ctx, const std::string& code, const Deps& deps);
// The refresh grant, with the scopes "User.Read Files.Read offline_access".
Result<MicrosoftTokens> RefreshMicrosoftAccessToken(const base::Context& ctx, const std::string& refresh_token,
                                                    const Deps& deps);
// The account's "mail", else its "userPrincipalName".
Result<std::string> MicrosoftAccountEmail(const base::Context& ctx, const std::string& access_token);
// The identity platform's authorization endpoint (common tenant), under the
// origin NUVRA_MICROSOFT_LOGIN_URL names when set.
Result<std::string> MicrosoftAuthorizeEndpoint();

}  // namespace nuvra::storage
