#include "storage/fake_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "jsonobj/writer.h"
#include "server/http/query.h"
#include "server/http/server.h"

namespace nuvra::testutil {

namespace http = server::http;
using Clock = std::chrono::steady_clock;

namespace {

// A scripted failure answer; times counts down in Arrive, and entries at zero or below are
// skipped, so a non-positive count never fires.
struct Failure {
  std::string prefix;
  int status = 0;
  int times = 0;
  // Empty means the answer carries no Retry-After header.
  std::string retry_after;
};

// One entry of the change log that delta queries read.
struct Change {
  // Taken from Shared::seq after increment, so the first change is 1; delta tokens name these
  // numbers.
  int64_t seq = 0;
  // Either the item's full JSON at that moment or a deleted stub.
  std::string json;  // the item as it was then
};

// size is the content length and webUrl is web_base plus the id. A folder always reports
// childCount 0, whatever its children. The file facet is written only for non-folders with
// file_facet set, and its hashes object is always present even when both hashes are empty.
// createdBy is written when either the email or the name is set, and then carries both keys.
void WriteItem(jsonobj::Writer& w, const FakeDriveItem& item, const std::string& web_base) {
  w.BeginObject().Key("id").String(item.id).Key("name").String(item.name);
  w.Key("size").Int(static_cast<int64_t>(item.content.size()));
  w.Key("webUrl").String(web_base + item.id);
  w.Key("lastModifiedDateTime").String(item.modified).Key("createdDateTime").String(item.created);
  if (!item.parent_id.empty()) w.Key("parentReference").BeginObject().Key("id").String(item.parent_id).EndObject();
  if (item.folder) {
    w.Key("folder").BeginObject().Key("childCount").Int(0).EndObject();
  } else if (item.file_facet) {
    w.Key("file").BeginObject();
    if (!item.mime_type.empty()) w.Key("mimeType").String(item.mime_type);
    w.Key("hashes").BeginObject();
    if (!item.quick_xor_hash.empty()) w.Key("quickXorHash").String(item.quick_xor_hash);
    if (!item.sha1_hash.empty()) w.Key("sha1Hash").String(item.sha1_hash);
    w.EndObject().EndObject();
  }
  if (!item.creator_email.empty() || !item.creator_name.empty()) {
    w.Key("createdBy").BeginObject().Key("user").BeginObject();
    w.Key("email").String(item.creator_email).Key("displayName").String(item.creator_name);
    w.EndObject().EndObject();
  }
  w.EndObject();
}

// Builds the body {"error":{"code":...,"message":...}} that every API error answer uses.
std::string GraphError(std::string_view code, std::string_view message) {
  jsonobj::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("code").String(code).Key("message").String(message);
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace

// Both routers capture this through shared_ptr, so it outlives the FakeGraph object until the
// servers are gone.
struct FakeGraph::Shared {
  mutable std::mutex mu;
  std::unique_ptr<http::Server> graph;
  std::unique_ptr<http::Server> download;
  std::string url;
  std::string download_url;

  std::map<std::string, FakeDriveItem> items;
  // Children and full delta listings follow this order. Iterating the map would sort by id
  // instead.
  std::vector<std::string> order;  // item ids in the order first put
  std::vector<Change> changes;
  // The last sequence number handed out; 0 until the first change.
  int64_t seq = 0;
  int page_size = 100;
  std::string mail = "person@example.com";
  std::string principal = "person@example.onmicrosoft.com";
  // While false, DELETE answers 403.
  bool writable = false;

  // Token mapped to its expiry; CheckToken requires now to be strictly before it.
  std::map<std::string, Clock::time_point> access_tokens;
  std::map<std::string, int> uses_left;  // of tokens with a limited number of requests
  int issued_uses = 0;                   // 0: tokens from the endpoint have no such limit
  // Only the presence of a key is checked, never the value.
  std::map<std::string, bool> refresh_tokens;
  // Single-use: the token endpoint erases a code once it is redeemed.
  std::map<std::string, bool> codes;
  std::chrono::milliseconds issued_lifetime = std::chrono::hours(1);
  // Reported to clients only when positive, and independent of issued_lifetime, so the two can
  // disagree on purpose.
  int64_t expires_in = 3600;
  bool rotate = false;
  // Answered once by the next token request that passes Arrive, then cleared.
  std::optional<std::pair<int, std::string>> scripted_token;
  int refresh_grants = 0;
  int code_grants = 0;
  int issued = 0;
  // Counts every 401 that CheckToken produced.
  int unauthorized = 0;

  std::vector<Failure> failures;
  std::vector<GraphRequest> requests;
  std::vector<GraphRequest> downloads;

  std::string link_origin;  // of next and delta links; empty: url

  std::string WebBase() const { return "https://onedrive.example/items/"; }
  std::string LinkOrigin() const { return link_origin.empty() ? url : link_origin; }

  // Touches no shared state; callers push the result while holding mu. A missing Authorization
  // header leaves the field empty.
  static GraphRequest Record(const http::Request& req) {
    GraphRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.host = req.headers.Value("Host");
    if (auto a = req.headers.Get("Authorization")) r.authorization = std::string(*a);
    r.content_type = req.headers.Value("Content-Type");
    r.body = req.body;
    return r;
  }

  // Records the request and answers a scripted failure, if one is due.
  std::optional<http::Response> Arrive(const http::Request& req) {
    // The request is recorded before any check, so failed and unauthorized requests appear too.
    // Entries are matched on the path alone, without the query, and the first live entry in
    // insertion order wins. A 429 gets the activityLimitReached code, and every other status gets
    // serviceNotAvailable.
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(Record(req));
    for (Failure& f : failures) {
      if (f.times <= 0 || !req.path.starts_with(f.prefix)) continue;
      --f.times;
      http::Response r = http::Response::Json(
          f.status, GraphError(f.status == 429 ? "activityLimitReached" : "serviceNotAvailable", "scripted failure"));
      if (!f.retry_after.empty()) r.headers.Set("Retry-After", f.retry_after);
      return r;
    }
    return std::nullopt;
  }

  // The 401 of a missing, unknown or expired bearer token.
  std::optional<http::Response> CheckToken(const http::Request& req) {
    // A token passes when it is known, unexpired and has uses left. For example, with
    // SetIssuedUses(2) the third request made with that token gets a 401.
    std::lock_guard<std::mutex> g(mu);
    const std::string auth = req.headers.Value("Authorization");
    if (auth.starts_with("Bearer ")) {
      // Seven is the length of "Bearer ".
      const std::string token = auth.substr(7);
      auto it = access_tokens.find(token);
      auto uses = uses_left.find(token);
      if (it != access_tokens.end() && Clock::now() < it->second && (uses == uses_left.end() || uses->second > 0)) {
        // A use is consumed only on success; a token with no uses_left entry is unlimited.
        if (uses != uses_left.end()) --uses->second;
        return std::nullopt;
      }
    }
    ++unauthorized;
    return http::Response::Json(401, GraphError("InvalidAuthenticationToken", "Access token has expired or is not yet valid."));
  }

  std::string Issue(std::chrono::milliseconds lifetime) {
    // The counter plus this object's address keeps tokens distinct across FakeGraph instances in
    // one process. The caller holds mu.
    std::string token = fmt::format("at-{}-{}", ++issued, static_cast<const void*>(this));
    access_tokens[token] = Clock::now() + lifetime;
    return token;
  }

  std::string ItemJSON(const FakeDriveItem& item) const {
    jsonobj::Writer w;
    WriteItem(w, item, WebBase());
    return w.Take();
  }

  // The caller holds mu.
  void LogChange(std::string json) { changes.push_back(Change{++seq, std::move(json)}); }

  const FakeDriveItem* Find(const std::string& id) const {
    // "root" is an alias for kRootID. The returned pointer points into items and is valid only
    // while mu is held and items is unchanged.
    auto it = items.find(id == "root" ? FakeGraph::kRootID : id);
    return it == items.end() ? nullptr : &it->second;
  }

  // A page of JSON items; the next link when more follow.
  std::string Page(const std::vector<std::string>& jsons, size_t start, size_t size, const std::string& next_base,
                   const std::string& delta_link) const {
    // start is an index into jsons. Example: with 5 items, start 0 and size 2, items 0 and 1 are
    // written with a next link ending $skiptoken=2. With start 4, item 4 is written and, since
    // nothing follows, the delta link if one was given. A start past the end yields an empty page
    // with the delta link.
    jsonobj::Writer w;
    w.BeginObject().Key("value").BeginArray();
    const size_t end = std::min(jsons.size(), start + size);
    for (size_t i = start; i < end; ++i) w.Raw(jsons[i]);
    w.EndArray();
    if (end < jsons.size()) {
      // Uses "&" when the base already has a query, otherwise "?".
      w.Key("@odata.nextLink").String(fmt::format("{}{}$skiptoken={}", next_base,
                                                  next_base.find('?') == std::string::npos ? "?" : "&", end));
    } else if (!delta_link.empty()) {
      w.Key("@odata.deltaLink").String(delta_link);
    }
    w.EndObject();
    return w.Take();
  }
};

namespace {

// A missing or non-numeric $skiptoken gives 0.
size_t SkipOf(const http::Request& req) {
  auto v = req.QueryValue("$skiptoken");
  return v ? static_cast<size_t>(std::strtoull(v->c_str(), nullptr, 10)) : 0;
}

http::Router GraphRouter(const std::shared_ptr<FakeGraph::Shared>& s) {
  http::Router router;
  // Scripted failures come before the token check, so they are answered even without a valid token
  // and consume none of a token's uses.
  auto guarded = [s](auto body) {
    return [s, body](http::Request& req) -> http::Response {
      if (auto r = s->Arrive(req)) return *r;
      if (auto r = s->CheckToken(req)) return *r;
      return body(req);
    };
  };
  router.Get("/v1.0/me", guarded([s](http::Request&) {
               std::lock_guard<std::mutex> g(s->mu);
               jsonobj::Writer w;
               w.BeginObject().Key("mail").String(s->mail).Key("userPrincipalName").String(s->principal).EndObject();
               return http::Response::Json(200, w.Take());
             }));
  router.Get("/v1.0/me/drive", guarded([](http::Request&) {
               return http::Response::Json(200, R"({"id":"drive-1","driveType":"personal"})");
             }));
  router.Get("/v1.0/me/drive/items/{id}", guarded([s](http::Request& req) {
               std::lock_guard<std::mutex> g(s->mu);
               const FakeDriveItem* item = s->Find(req.Param("id"));
               if (!item) return http::Response::Json(404, GraphError("itemNotFound", "The resource could not be found."));
               return http::Response::Json(200, s->ItemJSON(*item));
             }));
  // An unknown id gets a 404 before the writable check, so it never turns into a 403.
  router.Delete("/v1.0/me/drive/items/{id}", guarded([s](http::Request& req) {
                  std::lock_guard<std::mutex> g(s->mu);
                  const FakeDriveItem* item = s->Find(req.Param("id"));
                  if (!item) return http::Response::Json(404, GraphError("itemNotFound", "The resource could not be found."));
                  if (!s->writable) return http::Response::Json(403, GraphError("accessDenied", "Access denied"));
                  // Copied because erase invalidates the pointer that item holds into the map.
                  const std::string id = item->id;
                  s->items.erase(id);
                  s->order.erase(std::remove(s->order.begin(), s->order.end(), id), s->order.end());
                  s->LogChange(fmt::format(R"({{"id":"{}","deleted":{{"state":"deleted"}}}})", id));
                  return http::Response::Empty(204);
                }));
  // Children match the parent's real id, so "root" and kRootID list the same items, and an item
  // whose parent is itself is left out.
  router.Get("/v1.0/me/drive/items/{id}/children", guarded([s](http::Request& req) {
               std::lock_guard<std::mutex> g(s->mu);
               const FakeDriveItem* parent = s->Find(req.Param("id"));
               if (!parent) return http::Response::Json(404, GraphError("itemNotFound", "The resource could not be found."));
               std::vector<std::string> jsons;
               for (const std::string& id : s->order) {
                 const FakeDriveItem& item = s->items.at(id);
                 if (item.parent_id == parent->id && item.id != parent->id) jsons.push_back(s->ItemJSON(item));
               }
               size_t size = static_cast<size_t>(s->page_size);
               // $top is clamped to at least 1, so $top=0 gives pages of one.
               if (auto top = req.QueryValue("$top")) size = std::max<size_t>(1, std::strtoull(top->c_str(), nullptr, 10));
               std::string base = s->LinkOrigin() + "/v1.0/me/drive/items/" + req.Param("id") + "/children";
               if (auto sel = req.QueryValue("$select")) base += "?$select=" + *sel;
               // $select and $top are carried into next links so later pages keep the same shape
               // and size.
               if (auto top = req.QueryValue("$top")) base += (base.find('?') == std::string::npos ? "?" : "&") + std::string("$top=") + *top;
               return http::Response::Json(200, s->Page(jsons, SkipOf(req), size, base, ""));
             }));
  // Answers with no body; the client must follow the redirect to the download server.
  router.Get("/v1.0/me/drive/items/{id}/content", guarded([s](http::Request& req) {
               std::lock_guard<std::mutex> g(s->mu);
               const FakeDriveItem* item = s->Find(req.Param("id"));
               if (!item) return http::Response::Json(404, GraphError("itemNotFound", "The resource could not be found."));
               http::Response r = http::Response::Empty(302);
               r.headers.Set("Location", s->download_url + "/download/" + item->id);
               return r;
             }));
  // Without a token, every current item is listed and each further page lists them again from
  // order. With token=N, the changes N < seq <= until are listed. Example: seq is 7 and a client
  // sends token=3, so pages carry ?token=3&until=7 and list changes 4 to 7. A Put during paging
  // makes seq 8, which stays out of these pages and is picked up through the delta link token=7.
  router.Get("/v1.0/me/drive/root/delta", guarded([s](http::Request& req) {
               std::lock_guard<std::mutex> g(s->mu);
               std::vector<std::string> jsons;
               std::string base = s->LinkOrigin() + "/v1.0/me/drive/root/delta";
               int64_t upto = s->seq;
               if (auto token = req.QueryValue("token")) {
                 const int64_t since = std::strtoll(token->c_str(), nullptr, 10);
                 // The end of the answer is fixed by the first page's link.
                 if (auto until = req.QueryValue("until")) upto = std::strtoll(until->c_str(), nullptr, 10);
                 for (const Change& c : s->changes) {
                   if (c.seq > since && c.seq <= upto) jsons.push_back(c.json);
                 }
                 base += fmt::format("?token={}&until={}", since, upto);
               } else {
                 for (const std::string& id : s->order) jsons.push_back(s->ItemJSON(s->items.at(id)));
                 base += fmt::format("?until={}", upto);
               }
               // upto becomes the next token, so the client resumes right after the last change
               // this answer covered.
               const std::string delta = fmt::format("{}/v1.0/me/drive/root/delta?token={}", s->LinkOrigin(), upto);
               return http::Response::Json(200, s->Page(jsons, SkipOf(req), static_cast<size_t>(s->page_size), base, delta));
             }));
  // Not guarded by the token check, but scripted failures and recording still apply.
  router.Post("/common/oauth2/v2.0/token", [s](http::Request& req) -> http::Response {
    if (auto r = s->Arrive(req)) return *r;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->scripted_token) {
      auto [status, body] = *s->scripted_token;
      s->scripted_token.reset();
      return http::Response::Json(status, body);
    }
    std::map<std::string, std::string> form;
    for (auto& [k, v] : http::ParseQuery(req.body)) form[k] = v;
    // A missing grant_type compares as empty and falls through to the 400.
    const std::string grant = form["grant_type"];
    bool ok = false;
    if (grant == "refresh_token") {
      // Refresh tokens are not consumed; one stays valid after it is used, even when rotation
      // issues a new one.
      ok = s->refresh_tokens.contains(form["refresh_token"]);
      if (ok) ++s->refresh_grants;
    } else if (grant == "authorization_code") {
      ok = s->codes.contains(form["code"]);
      if (ok) {
        s->codes.erase(form["code"]);
        ++s->code_grants;
      }
    }
    if (!ok) {
      return http::Response::Json(
          400, R"({"error":"invalid_grant","error_description":"AADSTS70000: The provided grant is invalid or expired."})");
    }
    jsonobj::Writer w;
    // The new token expires after the lifetime in force now; tokens issued earlier keep their own
    // expiry.
    const std::string access = s->Issue(s->issued_lifetime);
    if (s->issued_uses > 0) s->uses_left[access] = s->issued_uses;
    w.BeginObject().Key("token_type").String("Bearer").Key("access_token").String(access);
    if (s->expires_in > 0) w.Key("expires_in").Int(s->expires_in);
    // An authorization-code grant always returns a refresh token, and a refresh grant does so only
    // while rotation is on. Its number reuses the counter that Issue just raised.
    if (grant == "authorization_code" || s->rotate) {
      std::string refresh = fmt::format("rt-{}", s->issued);
      s->refresh_tokens[refresh] = true;
      w.Key("refresh_token").String(refresh);
    }
    w.EndObject();
    return http::Response::Json(200, w.Take());
  });
  return router;
}

// Download requests get no token check and no scripted failures, and are recorded apart from API
// requests. An unknown id gets an empty 404.
http::Router DownloadRouter(const std::shared_ptr<FakeGraph::Shared>& s) {
  http::Router router;
  router.Get("/download/{id}", [s](http::Request& req) {
    std::lock_guard<std::mutex> g(s->mu);
    s->downloads.push_back(FakeGraph::Shared::Record(req));
    const FakeDriveItem* item = s->Find(req.Param("id"));
    if (!item) return http::Response::Empty(404);
    return http::Response::Text(200, item->content, "application/octet-stream");
  });
  return router;
}

// Runs 16 worker threads and aborts the test program when the server cannot start.
std::unique_ptr<http::Server> StartOn(const std::string& host, http::Router router) {
  http::ServerOptions options;
  options.host = host;
  options.threads = 16;
  auto server = http::Server::Start(std::move(options), std::move(router));
  if (!server) {
    std::fprintf(stderr, "FakeGraph: cannot listen on %s: %s\n", host.c_str(), server.error().message().c_str());
    std::abort();
  }
  return std::move(*server);
}

}  // namespace

// The download server starts first so that download_url, written without the lock, is set before
// any graph handler can read it.
FakeGraph::FakeGraph() : s_(std::make_shared<Shared>()) {
  s_->download = StartOn("127.0.0.2", DownloadRouter(s_));
  s_->download_url = fmt::format("http://127.0.0.2:{}", s_->download->port());
  s_->graph = StartOn("127.0.0.1", GraphRouter(s_));
  s_->url = fmt::format("http://127.0.0.1:{}", s_->graph->port());
  // The root goes straight into items rather than through Put, so it has no change entry and no
  // place in order, and never shows up in children or delta listings.
  FakeDriveItem root;
  root.id = kRootID;
  root.name = "root";
  root.parent_id = "";
  root.folder = true;
  std::lock_guard<std::mutex> g(s_->mu);
  s_->items[root.id] = root;
}

// Each server gets 200 ms to finish its running handlers before it is dropped.
FakeGraph::~FakeGraph() {
  s_->graph->Stop(std::chrono::milliseconds(200));
  s_->download->Stop(std::chrono::milliseconds(200));
  // The routes hold the shared state and the state holds the servers: once
  // no handler runs, the servers (and their routes) go, so the state can.
  s_->graph.reset();
  s_->download.reset();
}

std::string FakeGraph::url() const { return s_->url; }
std::string FakeGraph::download_url() const { return s_->download_url; }

// Only a new id joins order, so replacing an item keeps its position. Every call logs a change,
// even when the item is identical.
void FakeGraph::Put(FakeDriveItem item) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->items.contains(item.id)) s_->order.push_back(item.id);
  s_->LogChange(s_->ItemJSON(item));
  s_->items[item.id] = std::move(item);
}

void FakeGraph::PutFolder(const std::string& id, const std::string& name, const std::string& parent_id) {
  FakeDriveItem folder;
  folder.id = id;
  folder.name = name;
  folder.parent_id = parent_id;
  folder.folder = true;
  Put(std::move(folder));
}

// A deletion is logged even for an unknown id; with_file_facet adds an empty "file" facet to the
// stub.
void FakeGraph::Remove(const std::string& id, bool with_file_facet) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->items.erase(id);
  s_->order.erase(std::remove(s_->order.begin(), s_->order.end(), id), s_->order.end());
  s_->LogChange(with_file_facet ? fmt::format(R"({{"id":"{}","deleted":{{"state":"deleted"}},"file":{{}}}})", id)
                                : fmt::format(R"({{"id":"{}","deleted":{{"state":"deleted"}}}})", id));
}

// Clamped to at least 1.
void FakeGraph::SetPageSize(int n) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->page_size = std::max(1, n);
}

void FakeGraph::SetProfile(std::string mail, std::string user_principal_name) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->mail = std::move(mail);
  s_->principal = std::move(user_principal_name);
}

// An empty origin makes next and delta links fall back to url().
void FakeGraph::SetLinkOrigin(std::string origin) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->link_origin = std::move(origin);
}

void FakeGraph::SetWritable(bool writable) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->writable = writable;
}

std::string FakeGraph::IssueAccessToken(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->Issue(lifetime);
}

void FakeGraph::AddRefreshToken(const std::string& token) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->refresh_tokens[token] = true;
}

void FakeGraph::AddAuthorizationCode(const std::string& code) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->codes[code] = true;
}

// lifetime controls how long the server accepts the token; expires_in only sets what the answer
// reports, and a value of zero or below omits it.
void FakeGraph::SetIssuedLifetime(std::chrono::milliseconds lifetime, int64_t expires_in) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->issued_lifetime = lifetime;
  s_->expires_in = expires_in;
}

// Applies only to tokens the endpoint issues afterwards; IssueAccessToken tokens stay unlimited.
void FakeGraph::SetIssuedUses(int requests) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->issued_uses = requests;
}

// Sets every current expiry to now, and since CheckToken needs now to be strictly earlier, they
// fail at once. Tokens issued later are unaffected.
void FakeGraph::ExpireAccessTokens() {
  std::lock_guard<std::mutex> g(s_->mu);
  for (auto& [token, until] : s_->access_tokens) until = Clock::now();
}

void FakeGraph::SetRotateRefreshTokens(bool rotate) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->rotate = rotate;
}

// Replaces any scripted answer still pending.
void FakeGraph::ScriptTokenAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->scripted_token = std::make_pair(status, std::move(body));
}

int FakeGraph::refresh_grants() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->refresh_grants;
}

int FakeGraph::code_grants() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->code_grants;
}

// Appended, so for overlapping prefixes the earlier entry fires first until its count runs out.
void FakeGraph::FailNext(const std::string& path_prefix, int status, int times, const std::string& retry_after) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->failures.push_back(Failure{path_prefix, status, times, retry_after});
}

std::vector<GraphRequest> FakeGraph::requests() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->requests;
}

std::vector<GraphRequest> FakeGraph::download_requests() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->downloads;
}

// Matches on path only and counts token-endpoint and failed requests too, but not downloads.
size_t FakeGraph::CountRequests(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> g(s_->mu);
  return static_cast<size_t>(std::count_if(s_->requests.begin(), s_->requests.end(),
                                           [&](const GraphRequest& r) { return r.path.starts_with(path_prefix); }));
}

int FakeGraph::unauthorized_answers() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->unauthorized;
}

}  // namespace nuvra::testutil
