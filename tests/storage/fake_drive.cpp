#include "storage/fake_drive.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "hashing/digest.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "server/http/query.h"
#include "server/http/server.h"

namespace nuvra::testutil {

namespace http = server::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDrivePrefix = "/drive/v3";
constexpr std::string_view kNativePrefix = "application/vnd.google-apps.";

struct Fault {
  std::string prefix;
  int status = 0;
  int times = 0;  // negative: until cleared
  bool html = false;
};

struct Change {
  std::string file_id;
  bool removed = false;
  bool trashed = false;
};

struct Channel {
  std::string id;
  std::string resource_id;
};

// The text that FailNext, SetStall, SetDelay and Requests(prefix) compare
// with: the path without "/drive/v3", and "?" and the query when there is one.
std::string MatchText(const std::string& path, const std::string& raw_query) {
  std::string out = path.starts_with(kDrivePrefix) ? path.substr(kDrivePrefix.size()) : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string GoogleError(int status, const std::string& message, const std::string& reason,
                        const std::string& location = "", const std::string& location_type = "") {
  jsonobj::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("code").Int(status).Key("message").String(message);
  w.Key("errors").BeginArray().BeginObject().Key("message").String(message).Key("domain").String("global");
  w.Key("reason").String(reason);
  if (!location.empty()) w.Key("location").String(location).Key("locationType").String(location_type);
  w.EndObject().EndArray().EndObject().EndObject();
  return w.Take();
}

http::Response GoogleErrorResponse(int status, const std::string& message, const std::string& reason,
                                   const std::string& location = "", const std::string& location_type = "") {
  return http::Response::Json(status, GoogleError(status, message, reason, location, location_type));
}

std::string TokenError(const std::string& code, const std::string& description) {
  jsonobj::Writer w;
  w.BeginObject().Key("error").String(code).Key("error_description").String(description).EndObject();
  return w.Take();
}

std::string RandomText(std::string_view prefix, uint64_t n) {
  return fmt::format("{}{}-{}", prefix, n, hashing::MD5(fmt::format("{}{}", prefix, n)).substr(0, 12));
}

bool IsNative(const std::string& mime) { return mime.starts_with(kNativePrefix); }

std::set<std::string> FieldList(const std::optional<std::string>& fields) {
  std::set<std::string> out;
  if (!fields) return {"kind", "id", "name", "mimeType"};
  std::string item;
  for (char c : *fields + ",") {
    if (c == ',') {
      if (!item.empty()) out.insert(item);
      item.clear();
    } else if (c != ' ') {
      item.push_back(c);
    }
  }
  return out;
}

std::string FileJSON(const FakeDriveFile& f, const std::set<std::string>& fields) {
  jsonobj::Writer w;
  w.BeginObject();
  auto want = [&](const char* name) { return fields.contains(name) || fields.contains("*"); };
  if (want("kind")) w.Key("kind").String("drive#file");
  if (want("id")) w.Key("id").String(f.id);
  if (want("name")) w.Key("name").String(f.name);
  if (want("mimeType")) w.Key("mimeType").String(f.mime_type);
  if (want("parents")) {
    w.Key("parents").BeginArray();
    for (const auto& p : f.parents) w.String(p);
    w.EndArray();
  }
  if (want("trashed")) w.Key("trashed").Bool(f.trashed);
  if (want("createdTime")) w.Key("createdTime").String(f.created_time);
  if (want("modifiedTime")) w.Key("modifiedTime").String(f.modified_time);
  if (want("owners")) {
    w.Key("owners").BeginArray().BeginObject().Key("kind").String("drive#user").Key("displayName").String("Owner");
    w.Key("me").Bool(true).Key("emailAddress").String(f.owner_email).EndObject().EndArray();
  }
  if (!IsNative(f.mime_type)) {
    if (want("md5Checksum")) w.Key("md5Checksum").String(hashing::MD5(f.content));
    if (want("size")) w.Key("size").String(std::to_string(f.content.size()));
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

struct FakeDrive::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;

  std::string client_id = "fake-client-id";
  std::string client_secret = "fake-client-secret";
  std::string redirect_uri = "http://127.0.0.1/oauth/google/callback";
  std::chrono::milliseconds lifetime = std::chrono::hours(1);
  std::string email = "drive-user@example.com";
  uint64_t next = 0;
  std::map<std::string, Clock::time_point> access_tokens;
  std::set<std::string> refresh_tokens;
  std::set<std::string> revoked;
  std::map<std::string, std::string> codes;  // code -> redirect address
  std::map<std::string, int> grants;

  std::map<std::string, FakeDriveFile> files;
  std::vector<Change> changes;
  int page_size = 100;
  std::string watch_expiration = "1700000000000";
  std::vector<Channel> channels;

  std::vector<Fault> faults;
  std::set<std::string> stalls;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<FakeDriveRequest> requests;

  std::string NewAccessToken(std::chrono::milliseconds life) {
    std::string token = RandomText("ya29.fake-", ++next);
    access_tokens[token] = Clock::now() + life;
    return token;
  }

  // Records the request, checks its bearer token when asked (on arrival, as
  // a service does before its slow work), waits out a stall or a delay and
  // answers a scripted fault.
  std::optional<http::Response> Arrive(const http::Request& req, bool check_bearer) {
    FakeDriveRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.raw_query = req.raw_query;
    for (const auto& [k, v] : req.query) rec.query.emplace(k, v);
    rec.authorization = req.headers.Value("Authorization");
    rec.content_type = req.headers.Value("Content-Type");
    rec.body = req.body;
    const std::string route = MatchText(req.path, req.raw_query);
    std::unique_lock<std::mutex> lock(mu);
    requests.push_back(std::move(rec));
    cv.notify_all();
    if (check_bearer) {
      if (auto refused = CheckBearer(req)) return refused;
    }
    auto stalled = [&] {
      for (const auto& s : stalls) {
        if (route.starts_with(s)) return true;
      }
      return false;
    };
    req.context.Wait(lock, cv, [&] { return stopping || !stalled(); });
    for (const auto& [prefix, delay] : delays) {
      if (!route.starts_with(prefix)) continue;
      req.context.Wait(lock, cv, [&] { return stopping; }, delay);
      break;
    }
    if (stopping || req.context.Done()) return http::Response::Empty(503);
    for (auto& f : faults) {
      if (f.times == 0 || !route.starts_with(f.prefix)) continue;
      if (f.times > 0) --f.times;
      http::Response resp =
          f.html ? http::Response::Text(f.status,
                                        fmt::format("<html><head><title>Error {0}</title></head><body><h1>{0}</h1>"
                                                    "<p>The server encountered a temporary error.</p></body></html>",
                                                    f.status),
                                        "text/html; charset=UTF-8")
                 : GoogleErrorResponse(f.status, fmt::format("Scripted failure {}", f.status),
                                       f.status == 429 ? "rateLimitExceeded" : "backendError");
      if (f.status == 429 || f.status >= 500) resp.headers.Set("Retry-After", "1");
      return resp;
    }
    return std::nullopt;
  }

  // Google's 401 unless the bearer token is one issued and not expired.
  // Called with mu held.
  std::optional<http::Response> CheckBearer(const http::Request& req) {
    const std::string auth = req.headers.Value("Authorization");
    if (auth.starts_with("Bearer ")) {
      auto it = access_tokens.find(auth.substr(7));
      if (it != access_tokens.end() && Clock::now() < it->second) return std::nullopt;
    }
    http::Response resp = http::Response::Json(
        401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other valid authentication credential.","errors":[{"message":"Invalid Credentials","domain":"global","reason":"authError","location":"Authorization","locationType":"header"}],"status":"UNAUTHENTICATED"}})");
    resp.headers.Set("WWW-Authenticate", R"(Bearer realm="https://accounts.google.com/", error="invalid_token")");
    return resp;
  }

  void AddChange(Change c) { changes.push_back(std::move(c)); }
};

namespace {

using Shared = FakeDrive::Shared;

http::Response NotFoundFile(const std::string& id) {
  return GoogleErrorResponse(404, fmt::format("File not found: {}.", id), "notFound", "fileId", "parameter");
}

http::Response TokenEndpoint(const std::shared_ptr<Shared>& s, http::Request& req) {
  std::map<std::string, std::string> form;
  for (const auto& [k, v] : http::ParseQuery(req.body)) form.emplace(k, v);
  std::lock_guard<std::mutex> g(s->mu);
  if (form["client_id"] != s->client_id || form["client_secret"] != s->client_secret) {
    return http::Response::Json(401, TokenError("invalid_client", "The OAuth client was not found."));
  }
  const std::string grant = form["grant_type"];
  jsonobj::Writer w;
  if (grant == "authorization_code") {
    auto it = s->codes.find(form["code"]);
    if (it == s->codes.end()) return http::Response::Json(400, TokenError("invalid_grant", "Malformed auth code."));
    if (it->second != form["redirect_uri"]) {
      return http::Response::Json(400, TokenError("redirect_uri_mismatch", "Bad Request"));
    }
    s->codes.erase(it);
    const std::string refresh = RandomText("1//fake-refresh-", ++s->next);
    s->refresh_tokens.insert(refresh);
    const std::string access = s->NewAccessToken(s->lifetime);
    w.BeginObject().Key("access_token").String(access).Key("expires_in").Int(s->lifetime.count() / 1000);
    w.Key("refresh_token").String(refresh).Key("scope").String("https://www.googleapis.com/auth/drive.file");
    w.Key("token_type").String("Bearer").EndObject();
  } else if (grant == "refresh_token") {
    const std::string refresh = form["refresh_token"];
    if (!s->refresh_tokens.contains(refresh) || s->revoked.contains(refresh)) {
      return http::Response::Json(400, TokenError("invalid_grant", "Token has been expired or revoked."));
    }
    const std::string access = s->NewAccessToken(s->lifetime);
    // Whole seconds, rounded up, as Google never answers 0 for a live token.
    const int64_t seconds = (s->lifetime.count() + 999) / 1000;
    w.BeginObject().Key("access_token").String(access).Key("expires_in").Int(seconds);
    w.Key("scope").String("https://www.googleapis.com/auth/drive.file").Key("token_type").String("Bearer");
    w.EndObject();
  } else {
    return http::Response::Json(400, TokenError("unsupported_grant_type", "Invalid grant_type: " + grant));
  }
  ++s->grants[grant];
  return http::Response::Json(200, w.Take());
}

http::Response AuthEndpoint(const std::shared_ptr<Shared>& s, http::Request& req) {
  std::lock_guard<std::mutex> g(s->mu);
  const std::string redirect = req.QueryValue("redirect_uri").value_or("");
  if (req.QueryValue("client_id").value_or("") != s->client_id || redirect != s->redirect_uri ||
      req.QueryValue("response_type").value_or("") != "code") {
    return http::Response::Text(400, "Error 400: invalid_request", "text/html; charset=utf-8");
  }
  const std::string code = RandomText("4/fake-code-", ++s->next);
  s->codes[code] = redirect;
  http::Response resp = http::Response::Empty(302);
  resp.headers.Set("Location", fmt::format("{}?state={}&code={}&scope={}", redirect,
                                           req.QueryValue("state").value_or(""), code,
                                           "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"));
  return resp;
}

http::Router BuildRouter(const std::shared_ptr<Shared>& s) {
  http::Router router;
  // Wraps a Drive handler: recorded, the bearer checked, then scripted.
  auto drive = [s](std::function<http::Response(http::Request&)> fn) {
    return [s, fn](http::Request& req) {
      if (auto r = s->Arrive(req, true)) return *r;
      return fn(req);
    };
  };
  auto open = [s](std::function<http::Response(http::Request&)> fn) {
    return [s, fn](http::Request& req) {
      if (auto r = s->Arrive(req, false)) return *r;
      return fn(req);
    };
  };

  router.Get("/o/oauth2/v2/auth", open([s](http::Request& req) { return AuthEndpoint(s, req); }));
  router.Post("/token", open([s](http::Request& req) { return TokenEndpoint(s, req); }));

  router.Get("/drive/v3/about", drive([s](http::Request&) {
    std::lock_guard<std::mutex> g(s->mu);
    jsonobj::Writer w;
    w.BeginObject().Key("user").BeginObject().Key("kind").String("drive#user").Key("displayName").String("Drive User");
    w.Key("me").Bool(true).Key("emailAddress").String(s->email).EndObject().EndObject();
    return http::Response::Json(200, w.Take());
  }));

  router.Get("/drive/v3/files/{id}", drive([s](http::Request& req) {
    const std::string id = req.Param("id");
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->files.find(id);
    if (it == s->files.end()) return NotFoundFile(id);
    const FakeDriveFile& f = it->second;
    if (req.QueryValue("alt").value_or("") == "media") {
      if (IsNative(f.mime_type)) {
        return GoogleErrorResponse(403,
                                   "Only files with binary content can be downloaded. Use Export with Docs Editors "
                                   "files.",
                                   "fileNotDownloadable", "alt", "parameter");
      }
      return http::Response::Text(200, f.content, f.mime_type);
    }
    return http::Response::Json(200, FileJSON(f, FieldList(req.QueryValue("fields"))));
  }));

  router.Get("/drive/v3/files/{id}/export", drive([s](http::Request& req) {
    const std::string id = req.Param("id");
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->files.find(id);
    if (it == s->files.end()) return NotFoundFile(id);
    if (it->second.mime_type != kFakeDriveDocMime) {
      return GoogleErrorResponse(403, "Export only supports Docs Editors files.", "fileNotExportable");
    }
    if (req.QueryValue("mimeType").value_or("") != "text/plain") {
      return GoogleErrorResponse(400, "The requested conversion is not supported.", "badRequest", "convertTo",
                                 "parameter");
    }
    return http::Response::Text(200, it->second.content, "text/plain");
  }));

  router.Patch("/drive/v3/files/{id}", drive([s](http::Request& req) {
    const std::string id = req.Param("id");
    auto body = jsonobj::ParseValue(req.body);
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->files.find(id);
    if (it == s->files.end()) return NotFoundFile(id);
    if (!body || !body->is_object()) return GoogleErrorResponse(400, "Invalid JSON payload received.", "parseError");
    if (const jsonobj::Value* t = body->Find("trashed"); t && t->is_bool()) {
      it->second.trashed = t->bool_value();
      s->AddChange({id, false, it->second.trashed});
    }
    return http::Response::Json(200, FileJSON(it->second, FieldList(std::nullopt)));
  }));

  router.Get("/drive/v3/changes/startPageToken", drive([s](http::Request&) {
    std::lock_guard<std::mutex> g(s->mu);
    return http::Response::Json(
        200, fmt::format(R"({{"kind":"drive#startPageToken","startPageToken":"{}"}})", s->changes.size() + 1));
  }));

  router.Get("/drive/v3/changes", drive([s](http::Request& req) {
    std::lock_guard<std::mutex> g(s->mu);
    const std::string token = req.QueryValue("pageToken").value_or("");
    size_t start = 0;
    try {
      start = std::stoul(token);
    } catch (...) {
      start = 0;
    }
    if (start == 0 || start > s->changes.size() + 1) {
      return GoogleErrorResponse(400, fmt::format("Invalid Value: {}", token), "invalid", "pageToken", "parameter");
    }
    const size_t from = start - 1;
    const size_t to = std::min(s->changes.size(), from + static_cast<size_t>(s->page_size));
    jsonobj::Writer w;
    w.BeginObject().Key("kind").String("drive#changeList");
    if (to < s->changes.size()) {
      w.Key("nextPageToken").String(std::to_string(to + 1));
    } else {
      w.Key("newStartPageToken").String(std::to_string(s->changes.size() + 1));
    }
    w.Key("changes").BeginArray();
    for (size_t i = from; i < to; ++i) {
      const Change& c = s->changes[i];
      w.BeginObject().Key("kind").String("drive#change").Key("changeType").String("file");
      w.Key("fileId").String(c.file_id).Key("removed").Bool(c.removed);
      if (!c.removed) w.Key("file").BeginObject().Key("trashed").Bool(c.trashed).EndObject();
      w.EndObject();
    }
    w.EndArray().EndObject();
    return http::Response::Json(200, w.Take());
  }));

  router.Post("/drive/v3/changes/watch", drive([s](http::Request& req) {
    auto body = jsonobj::ParseValue(req.body);
    if (!body || !body->is_object() || !body->Find("id") || !body->Find("address")) {
      return GoogleErrorResponse(400, "Invalid JSON payload received.", "parseError");
    }
    std::lock_guard<std::mutex> g(s->mu);
    Channel ch{body->Find("id")->string_value(), RandomText("fake-resource-", ++s->next)};
    s->channels.push_back(ch);
    const jsonobj::Value* token = body->Find("token");
    jsonobj::Writer w;
    w.BeginObject().Key("kind").String("api#channel").Key("id").String(ch.id);
    w.Key("resourceId").String(ch.resource_id).Key("resourceUri").String("https://www.googleapis.com/drive/v3/changes");
    if (token) w.Key("token").String(token->string_value());
    w.Key("expiration").String(s->watch_expiration).EndObject();
    return http::Response::Json(200, w.Take());
  }));

  router.Post("/drive/v3/channels/stop", drive([s](http::Request& req) {
    auto body = jsonobj::ParseValue(req.body);
    std::string id, resource;
    if (body && body->is_object()) {
      if (const jsonobj::Value* v = body->Find("id")) id = v->string_value();
      if (const jsonobj::Value* v = body->Find("resourceId")) resource = v->string_value();
    }
    std::lock_guard<std::mutex> g(s->mu);
    auto it = std::find_if(s->channels.begin(), s->channels.end(),
                           [&](const Channel& c) { return c.id == id && c.resource_id == resource; });
    if (it == s->channels.end()) {
      return GoogleErrorResponse(404, fmt::format("Channel '{}' not found for project '1'", id), "notFound");
    }
    s->channels.erase(it);
    return http::Response::Empty(204);
  }));

  router.SetNotFound(open([](http::Request& req) {
    return GoogleErrorResponse(404, fmt::format("Not Found: {}", req.path), "notFound");
  }));
  return router;
}

}  // namespace

FakeDrive::FakeDrive() : shared_(std::make_shared<Shared>()) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.threads = 24;
  options.logger = logx::Logger("FakeDrive");
  auto started = http::Server::Start(std::move(options), BuildRouter(shared_));
  if (!started) {
    std::fprintf(stderr, "fake drive: %s\n", started.error().message().c_str());
    std::abort();
  }
  server_ = std::move(*started);
}

FakeDrive::~FakeDrive() { Stop(); }

std::string FakeDrive::url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

void FakeDrive::SetClient(std::string id, std::string secret, std::string redirect_uri) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->client_id = std::move(id);
  shared_->client_secret = std::move(secret);
  shared_->redirect_uri = std::move(redirect_uri);
}

void FakeDrive::SetTokenLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->lifetime = lifetime;
}

std::string FakeDrive::IssueAccessToken(std::optional<std::chrono::milliseconds> lifetime) {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->NewAccessToken(lifetime.value_or(shared_->lifetime));
}

std::string FakeDrive::IssueRefreshToken() {
  std::lock_guard<std::mutex> g(shared_->mu);
  std::string token = RandomText("1//fake-refresh-", ++shared_->next);
  shared_->refresh_tokens.insert(token);
  return token;
}

void FakeDrive::RevokeRefreshToken(const std::string& token) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->revoked.insert(token);
}

void FakeDrive::SetAccountEmail(std::string email) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->email = std::move(email);
}

int FakeDrive::Grants(const std::string& grant_type) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->grants.find(grant_type);
  return it == shared_->grants.end() ? 0 : it->second;
}

void FakeDrive::PutFile(FakeDriveFile file) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->AddChange({file.id, false, file.trashed});
  shared_->files[file.id] = std::move(file);
}

std::optional<FakeDriveFile> FakeDrive::GetFile(const std::string& id) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->files.find(id);
  if (it == shared_->files.end()) return std::nullopt;
  return it->second;
}

void FakeDrive::TrashFile(const std::string& id) {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->files.find(id);
  if (it == shared_->files.end()) return;
  it->second.trashed = true;
  shared_->AddChange({id, false, true});
}

void FakeDrive::DeleteFile(const std::string& id) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->files.erase(id);
  shared_->AddChange({id, true, false});
}

std::string FakeDrive::StartPageToken() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return std::to_string(shared_->changes.size() + 1);
}

void FakeDrive::SetChangesPageSize(int size) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->page_size = std::max(1, size);
}

void FakeDrive::SetWatchExpiration(std::string expiration_ms) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->watch_expiration = std::move(expiration_ms);
}

void FakeDrive::FailNext(std::string prefix, int status, int times, bool html) {
  std::lock_guard<std::mutex> g(shared_->mu);
  std::erase_if(shared_->faults, [&](const Fault& f) { return f.prefix == prefix; });
  if (times != 0) shared_->faults.push_back(Fault{std::move(prefix), status, times, html});
}

void FakeDrive::SetStall(std::string prefix, bool stall) {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (stall) {
    shared_->stalls.insert(std::move(prefix));
  } else {
    shared_->stalls.erase(prefix);
  }
  shared_->cv.notify_all();
}

void FakeDrive::SetDelay(std::string prefix, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (delay.count() > 0) {
    shared_->delays[std::move(prefix)] = delay;
  } else {
    shared_->delays.erase(prefix);
  }
}

std::vector<FakeDriveRequest> FakeDrive::Requests() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->requests;
}

std::vector<FakeDriveRequest> FakeDrive::Requests(const std::string& prefix) const {
  std::vector<FakeDriveRequest> out;
  for (auto& r : Requests()) {
    if (MatchText(r.path, r.raw_query).starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

void FakeDrive::ClearRequests() {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->requests.clear();
}

void FakeDrive::Stop() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  if (server_) server_->Stop(std::chrono::milliseconds(500));
}

}  // namespace nuvra::testutil
