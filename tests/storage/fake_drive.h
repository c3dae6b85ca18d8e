// FakeDrive: a local Google Drive for tests, on 127.0.0.1, answering the
// requests of the Drive provider as Google documents them: the Drive API v3
// under "/drive/v3" (/about, /files/{id} with fields, alt=media, /export and
// PATCH, /changes/startPageToken, paged /changes, /changes/watch,
// /channels/stop), the authorization endpoint "/o/oauth2/v2/auth" (it
// consents at once: 302 to the redirect address with a code and the state)
// and the token endpoint "/token" (authorization-code and refresh grants,
// client id, secret and redirect address checked). One origin serves all of
// them, so the three address settings all name url().
//
// Drive answers need a bearer token the token endpoint issued (or
// IssueAccessToken) that has not expired: others get Google's 401. Unknown
// ids get Google's JSON 404, a Docs document's media 403
// (fileNotDownloadable). On demand a path answers 429 or 5xx (with
// Retry-After) a given number of times, with Google's JSON or an HTML body,
// or stalls until released. Every request is recorded.
//
// Thread-safe: the setters may be called while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::server::http {
class Server;
}

namespace nuvra::testutil {

inline constexpr const char* kFakeDriveFolderMime = "application/vnd.google-apps.folder";
inline constexpr const char* kFakeDriveDocMime = "application/vnd.google-apps.document";
inline constexpr const char* kFakeDriveSheetMime = "application/vnd.google-apps.spreadsheet";

struct FakeDriveFile {
  std::string id{};
  std::string name{};
  std::string mime_type = "text/plain";
  // The media of a binary file; the exported text of a Docs document.
  std::string content{};
  std::string modified_time = "2024-05-06T07:08:09.123Z";
  std::string created_time = "2024-01-02T03:04:05.000Z";
  std::vector<std::string> parents = {"root-folder"};
  bool trashed = false;
  std::string owner_email = "owner@example.com";
};

struct FakeDriveRequest {
  std::string method;
  std::string path;       // as sent (percent-encoded)
  std::string raw_query;  // as sent
  std::map<std::string, std::string> query;  // decoded; the first value of each key
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeDrive {
 public:
  // Starts on a free port; aborts the test program when it cannot.
  FakeDrive();
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // The OAuth client the endpoints accept.
  void SetClient(std::string id, std::string secret, std::string redirect_uri);
  // The lifetime of access tokens issued from now on (1 h at start).
  void SetTokenLifetime(std::chrono::milliseconds lifetime);
  // An access token valid for the lifetime given (the current one when absent).
  std::string IssueAccessToken(std::optional<std::chrono::milliseconds> lifetime = std::nullopt);
  // A refresh token the token endpoint accepts.
  std::string IssueRefreshToken();
  void RevokeRefreshToken(const std::string& token);
  void SetAccountEmail(std::string email);
  // Successful grants so far: "authorization_code" or "refresh_token".
  int Grants(const std::string& grant_type) const;

  // Adds or replaces a file and records the change.
  void PutFile(FakeDriveFile file);
  std::optional<FakeDriveFile> GetFile(const std::string& id) const;
  // Moves a file to the trash (a change with the file trashed).
  void TrashFile(const std::string& id);
  // Deletes a file for good (a removed change; 404 afterwards).
  void DeleteFile(const std::string& id);
  // The start page token of the changes recorded from now on.
  std::string StartPageToken() const;
  // Changes per page of /changes (100 at start).
  void SetChangesPageSize(int size);
  // The "expiration" a watch answers with ("1700000000000" at start).
  void SetWatchExpiration(std::string expiration_ms);

  // Requests are matched by prefix against their path (after "/drive/v3",
  // or the whole path outside it) followed by "?" and the query as sent, if
  // any: "/files/a" matches every request about file a,
  // "/files/a?alt=media" only its downloads.
  //
  // The next `times` matching requests answer the status: Google's JSON
  // error, or an HTML page when html is set; 429 and 5xx carry Retry-After.
  // A negative count fails them until cleared with 0.
  void FailNext(std::string prefix, int status, int times, bool html = false);
  // Holds matching requests until released.
  void SetStall(std::string prefix, bool stall);
  // Answers matching requests only after the delay (a slow service); zero
  // clears.
  void SetDelay(std::string prefix, std::chrono::milliseconds delay);

  std::vector<FakeDriveRequest> Requests() const;
  // Matching requests, any method.
  std::vector<FakeDriveRequest> Requests(const std::string& prefix) const;
  void ClearRequests();

  // Releases stalls and stops serving. Idempotent.
  void Stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<server::http::Server> server_;
};

}  // namespace nuvra::testutil
