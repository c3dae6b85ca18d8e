// FakeGraph: a Microsoft Graph and identity-platform stand-in for tests, on
// 127.0.0.1, speaking what the OneDrive provider uses: /v1.0/me,
// /v1.0/me/drive, items by id, paged /children with absolute
// "@odata.nextLink" addresses back to itself, /content answering 302 to a
// second listener on 127.0.0.2 (which records the headers it is sent),
// DELETE (403 accessDenied while the drive is read-only), /me/drive/root/delta
// with pages and a final "@odata.deltaLink" (the whole drive without a link,
// the changes since it with one), and /common/oauth2/v2.0/token for the code
// and refresh grants.
//
// Access tokens live for a real lifetime that the test sets and may be
// answered with another "expires_in"; an unknown or expired bearer gets 401
// InvalidAuthenticationToken. Any route can be told to answer a status (with
// Retry-After) a number of times. Every request is recorded.
//
// Thread-safe: the setters may be called while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::testutil {

struct GraphRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string host;    // the Host header
  std::optional<std::string> authorization;
  std::string content_type;
  std::string body;
};

struct FakeDriveItem {
  std::string id;
  std::string name;
  std::string parent_id = "root-id";
  bool folder = false;
  // Files: the "file" facet's fields; an empty hash is left out.
  std::string mime_type = "text/plain";
  std::string quick_xor_hash;
  std::string sha1_hash;
  std::string content;
  std::string modified = "2026-01-02T03:04:05Z";
  std::string created = "2026-01-01T00:00:00.5Z";
  std::string creator_email;
  std::string creator_name;
  // false: the item has neither a "file" nor a "folder" facet.
  bool file_facet = true;
};

class FakeGraph {
 public:
  // The drive's root folder.
  static constexpr const char* kRootID = "root-id";

  // Starts both listeners; aborts the test program when it cannot.
  FakeGraph();
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  // "http://127.0.0.1:<port>": Graph and the token endpoint.
  std::string url() const;
  // "http://127.0.0.2:<port>": where downloads are redirected.
  std::string download_url() const;

  // ---- the drive ----
  // Adds or replaces an item (and logs it as a change for delta queries).
  void Put(FakeDriveItem item);
  void PutFolder(const std::string& id, const std::string& name, const std::string& parent_id = kRootID);
  // Removes an item; its delta entry carries "deleted" (and "file" when
  // with_file_facet).
  void Remove(const std::string& id, bool with_file_facet = false);
  // Items per page of /children and of delta answers ($top overrides).
  void SetPageSize(int n);
  // The answer of /me.
  void SetProfile(std::string mail, std::string user_principal_name);
  // The origin that next and delta links name (another host's, to see
  // that the provider refuses them); empty: this server's own.
  void SetLinkOrigin(std::string origin);
  // Whether DELETE succeeds (false, as for a Files.Read token: 403).
  void SetWritable(bool writable);

  // ---- tokens ----
  // A new access token valid for the lifetime.
  std::string IssueAccessToken(std::chrono::milliseconds lifetime = std::chrono::hours(1));
  // A refresh token the token endpoint accepts.
  void AddRefreshToken(const std::string& token);
  // The real lifetime of tokens the endpoint issues, and the "expires_in"
  // it answers (seconds; 0 leaves it out).
  void SetIssuedLifetime(std::chrono::milliseconds lifetime, int64_t expires_in);
  // Tokens the endpoint issues from now on also die after this many
  // accepted requests (0: no such limit), so that a test can outlive them
  // by its work instead of by the clock.
  void SetIssuedUses(int requests);
  // Every access token issued so far dies now.
  void ExpireAccessTokens();
  // Each refresh answers a new refresh token (the old one stays valid).
  void SetRotateRefreshTokens(bool rotate);
  // The next token request answers exactly this.
  void ScriptTokenAnswer(int status, std::string body);
  // Refresh grants answered with a token so far.
  int refresh_grants() const;
  // Code grants answered with a token so far.
  int code_grants() const;
  // A code the code grant accepts.
  void AddAuthorizationCode(const std::string& code);

  // ---- failures ----
  // The next `times` requests whose path begins with the prefix answer the
  // status (JSON error body; a Retry-After header when given).
  void FailNext(const std::string& path_prefix, int status, int times, const std::string& retry_after = "1");

  // ---- what was asked ----
  std::vector<GraphRequest> requests() const;
  std::vector<GraphRequest> download_requests() const;
  // Requests whose path begins with the prefix.
  size_t CountRequests(const std::string& path_prefix) const;
  // Answers that were 401.
  int unauthorized_answers() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace nuvra::testutil
