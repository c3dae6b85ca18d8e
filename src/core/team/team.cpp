#include "core/team/team.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "apperr/http_error.h"
#include "base/uuid.h"
#include "config/env.h"
#include "core/app.h"
#include "core/team/shard_files.h"
#include "httpclient/url.h"
#include "jsutil/text.h"
#include "storage/containment.h"

namespace nuvra::core {
namespace {

constexpr std::string_view kSearchable = "searchable";
constexpr std::string_view kReadable = "readable";

std::string UUIDHex() {
  std::string id = base::NewUUID();
  std::erase(id, '-');
  return id;
}

// The last element of the folder as it was sent, trailing separators aside.
std::string LastElement(std::string_view folder) {
  if (folder.empty()) return ".";
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (folder == "/") return "/";
  const size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// This computer's name as the team sees it.
std::string DeviceName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "Computer";
  std::string name(host);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name.empty() ? "Computer" : name;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
  return real ? std::string(real.get()) : std::string();
}

Status ScanShare(const db::Row& row, TeamShare* s) {
  return row.Scan(&s->id, &s->storage_location_id, &s->folder, &s->label, &s->access);
}

}  // namespace

bool TeamAllowed() { return config::Get("TOVK_TEAM_FEATURES") == "1"; }

void TeamShare::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("storageLocationId").String(storage_location_id);
  w.Key("folder").String(folder);
  w.Key("label").String(label);
  w.Key("access").String(access);
  w.EndObject();
}

void PublishResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  w.Key("shares").Int(shares);
  w.Key("files").Int(files);
  w.EndObject();
}

TokenContext WithToken(base::Context ctx, std::string token) { return TokenContext{std::move(ctx), std::move(token)}; }

const std::string& TokenFrom(const TokenContext& ctx) { return ctx.token; }

Team::Team(App* app) : app_(app) {}

Team::~Team() = default;

void Team::Remember(const auth::AuthenticatedUser& user, std::string_view token) {
  if (user.id.empty() || token.empty()) return;
  std::lock_guard<std::mutex> lock(seen_mu_);
  seen_user_ = user;
  seen_token_ = std::string(token);
}

Result<std::vector<TeamShare>> Team::ListShares(const base::Context& ctx, const auth::AuthenticatedUser& user) const {
  auto rows = app_->db.Query(ctx,
                             "SELECT id, storage_location_id, folder, label, access FROM team_shares "
                             "WHERE user_id = ? ORDER BY label",
                             {user.id});
  if (!rows) return Fail(rows.error());
  std::vector<TeamShare> out(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    if (auto st = ScanShare((*rows)[i], &out[i]); !st) return Fail(st.error());
  }
  return out;
}

Result<std::vector<TeamShare>> Team::SetShares(const TokenContext& ctx, const auth::AuthenticatedUser& user,
                                               std::vector<TeamShare> shares) {
  auto locations = app_->db.Query(ctx.ctx, "SELECT id, provider FROM storage_locations WHERE user_id = ?", {user.id});
  if (!locations) return Fail(locations.error());
  std::map<std::string, std::string> provider_of;
  for (const db::Row& row : *locations) {
    std::string id, provider;
    if (auto st = row.Scan(&id, &provider); !st) return Fail(st.error());
    provider_of[id] = provider;
  }

  for (TeamShare& share : shares) {
    auto provider = provider_of.find(share.storage_location_id);
    if (provider == provider_of.end()) return Fail(apperr::BadRequest("That storage location isn't connected."));
    if (provider->second != "local") {
      return Fail(apperr::BadRequest(
          "Only folders on this computer or a drive attached to it can be shared with your team for now."));
    }
    share.label = jsutil::TrimJS(share.label);
    if (share.label.empty()) share.label = LastElement(share.folder);
    if (share.access.empty()) share.access = kSearchable;
    if (share.access != kSearchable && share.access != kReadable) {
      return Fail(apperr::BadRequest("Access must be searchable or readable."));
    }
    share.folder = storage::CleanPath(share.folder);
    if (share.id.empty()) share.id = UUIDHex().substr(0, 16);
  }

  auto stored = app_->db.Tx(ctx.ctx, [&](db::Tx& tx) -> Status {
    if (auto r = tx.Exec("DELETE FROM team_shares WHERE user_id = ?", {user.id}); !r) return Fail(r.error());
    for (const TeamShare& s : shares) {
      auto r = tx.Exec(
          "INSERT INTO team_shares (id, user_id, storage_location_id, folder, label, access) VALUES (?, ?, ?, ?, ?, ?)",
          {s.id, user.id, s.storage_location_id, s.folder, s.label, s.access});
      if (!r) return Fail(r.error());
    }
    return {};
  });
  if (!stored) return Fail(stored.error());

  // The publish belongs to the application, not to the request that asked.
  tasks_.Go([this, user, token = TokenFrom(ctx)] {
    if (auto r = Publish(app_->ctx, user, token); !r) {
      log_.Error("Publishing the team shard failed: {}", r.error().message());
    }
  });
  return ListShares(ctx.ctx, user);
}

Result<std::string> Team::DeviceID(const base::Context& ctx) const {
  constexpr std::string_view kRead = "SELECT value FROM team_state WHERE key = 'device_id'";
  auto row = app_->db.QueryRow(ctx, kRead);
  if (!row && !row.error().Is(ErrorCode::kNotFound)) return Fail(row.error());
  if (!row) {
    // Two first calls at once both end up with the one value stored.
    auto r = app_->db.Exec(ctx, "INSERT OR IGNORE INTO team_state (key, value) VALUES ('device_id', ?)", {UUIDHex()});
    if (!r) return Fail(r.error());
    row = app_->db.QueryRow(ctx, kRead);
    if (!row) return Fail(row.error());
  }
  std::string id;
  if (auto st = row->Scan(&id); !st) return Fail(st.error());
  return id;
}

Result<std::string> Team::Fingerprint(const base::Context& ctx, const std::string& user_id) const {
  auth::AuthenticatedUser user;
  user.id = user_id;
  auto shares = ListShares(ctx, user);
  if (!shares) return Fail(shares.error());
  std::string out;
  for (const TeamShare& s : *shares) {
    auto row = app_->db.QueryRow(ctx,
                                 "SELECT count(*), COALESCE(MAX(updated_at), '') FROM indexed_files "
                                 "WHERE storage_location_id = ? AND storage_file_id LIKE ? ESCAPE '\\'",
                                 {s.storage_location_id, team::FolderLikePattern(s.folder)});
    if (!row) return Fail(row.error());
    int64_t count = 0;
    std::string latest;
    if (auto st = row->Scan(&count, &latest); !st) return Fail(st.error());
    out += fmt::format("{}|{}|{}|{}|{}|{};", s.id, s.folder, s.label, s.access, count, latest);
  }
  return out;
}

Result<std::vector<std::string>> Team::ShardFileJSONs(const base::Context& ctx, const std::string& user_id,
                                                      const TeamShare& share) const {
  std::vector<std::string> out;
  // A folder that no longer resolves has nothing to publish.
  const std::string real_folder = RealPath(share.folder);
  if (real_folder.empty()) return out;
  auto rows = app_->db.Query(
      ctx,
      "SELECT f.id, f.storage_file_id, f.filename, f.file_type, f.file_size, COALESCE(f.modified_at, ''), "
      "f.content_hash, COALESCE(f.content_sha256, ''), json_extract(f.metadata, '$.partNumber'), "
      "json_extract(f.metadata, '$.revision') "
      "FROM indexed_files f JOIN storage_locations l ON l.id = f.storage_location_id "
      "WHERE l.user_id = ? AND f.storage_location_id = ? AND f.storage_file_id LIKE ? ESCAPE '\\'",
      {user_id, share.storage_location_id, team::FolderLikePattern(share.folder)});
  if (!rows) return Fail(rows.error());
  for (const db::Row& row : *rows) {
    team::ShardFileRow r;
    db::Value size;
    if (auto st = row.Scan(&r.id, &r.storage_file_id, &r.filename, &r.file_type, &size, &r.modified_at,
                           &r.content_hash, &r.content_sha256, &r.part_number, &r.revision);
        !st) {
      return Fail(st.error());
    }
    if (size.kind() == db::Value::Kind::kInt) r.file_size = size.int_value();
    auto relative = team::Within(r.storage_file_id, share.folder);
    if (!relative || *relative == "..") continue;
    // The catalogue lists files through links; only what really lies in the
    // shared folder may leave.
    if (!team::RealPathInside(r.storage_file_id, real_folder)) continue;
    const size_t slash = relative->rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative->substr(0, slash);
    jsonobj::Writer w;
    team::MakeShardFile(r, share.id, folder).WriteJSON(w);
    out.push_back(w.Take());
  }
  return out;
}

Result<PublishResult> Team::Publish(const base::Context& ctx, const auth::AuthenticatedUser& user,
                                    std::string_view token) {
  std::lock_guard<std::mutex> publishing(mu_);
  auto device = DeviceID(ctx);
  if (!device) return Fail(device.error());
  auto shares = ListShares(ctx, user);
  if (!shares) return Fail(shares.error());
  const std::string name = DeviceName();
  const std::string shares_path = "/orgs/me/shares/" + httpclient::EscapePathSegment(*device);
  const std::string shards_path = "/orgs/me/shards/" + httpclient::EscapePathSegment(*device);

  jsonobj::Writer w;
  w.BeginObject();
  w.Key("deviceName").String(name);
  w.Key("shares").BeginArray();
  for (const TeamShare& s : *shares) {
    w.BeginObject();
    w.Key("access").String(s.access);
    w.Key("id").String(s.id);
    w.Key("label").String(s.label);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (auto st = Cloud(ctx, token, "PUT", shares_path, w.Take(), nullptr); !st) return Fail(st.error());

  std::vector<std::string> files;
  for (const TeamShare& s : *shares) {
    auto found = ShardFileJSONs(ctx, user.id, s);
    if (!found) return Fail(found.error());
    files.insert(files.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }

  const int64_t generation =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto batches = team::Batches(files);
  for (size_t i = 0; i < batches.size(); ++i) {
    jsonobj::Writer b;
    b.BeginObject();
    b.Key("deviceName").String(name);
    b.Key("done").Bool(i + 1 == batches.size());
    b.Key("files");
    if (files.empty()) {
      b.Null();
    } else {
      b.BeginArray();
      for (const std::string& f : batches[i]) b.Raw(f);
      b.EndArray();
    }
    b.Key("generation").Int(generation);
    b.EndObject();
    if (auto st = Cloud(ctx, token, "PUT", shards_path, b.Take(), nullptr); !st) return Fail(st.error());
  }

  log_.Log("Published {} shared file(s) from {} folder(s) to the team", files.size(), shares->size());
  return PublishResult{static_cast<int64_t>(shares->size()), static_cast<int64_t>(files.size())};
}

void Team::AutoPublishTick(const base::Context& ctx) {
  std::optional<auth::AuthenticatedUser> user;
  std::string token, last_sent;
  {
    std::lock_guard<std::mutex> lock(seen_mu_);
    user = seen_user_;
    token = seen_token_;
    last_sent = last_sent_;
  }
  if (!user) return;
  auto fingerprint = Fingerprint(ctx, user->id);
  if (!fingerprint || fingerprint->empty() || *fingerprint == last_sent) return;
  if (auto r = Publish(ctx, *user, token); !r) {
    log_.Warn("Background team publish skipped: {}", r.error().message());
    return;
  }
  std::lock_guard<std::mutex> lock(seen_mu_);
  last_sent_ = *fingerprint;
}

void Team::RunAutoPublish(const base::Context& ctx, std::chrono::milliseconds period) {
  while (ctx.SleepFor(period)) {
    AutoPublishTick(ctx);
    {
      std::lock_guard<std::mutex> lock(seen_mu_);
      ++ticks_;
    }
    ticked_.notify_all();
  }
}

bool Team::WaitForAutoPublishTicks(uint64_t n, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(seen_mu_);
  return ticked_.wait_for(lock, bound, [&] { return ticks_ >= n; });
}

uint64_t Team::auto_publish_ticks() const {
  std::lock_guard<std::mutex> lock(seen_mu_);
  return ticks_;
}

}  // namespace nuvra::core
