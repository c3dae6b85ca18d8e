#include "core/storage/removable_volumes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/app.h"
#include "core/auth/active_user.h"
#include "core/indexing/indexing.h"
#include "core/queue/local_queue.h"
#include "core/storage/storage_service.h"
#include "core/system_logs.h"
#include "apperr/http_error.h"
#include "jsonobj/object.h"
#include "storage/provider.h"
#include "storage/removable_volumes.h"

namespace nuvra::core {

namespace fs = std::filesystem;

namespace {

constexpr auto kScanInterval = std::chrono::seconds(5);
constexpr auto kUnwatchWait = std::chrono::seconds(5);
// Misses in a row after which a drive whose mount point is still there
// counts as gone.
constexpr int kMissesWhileMountPointStays = 2;

std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

SystemLogs::LogContext LocationContext(const std::string& location_id) {
  return SystemLogs::LogContext{{"storageLocationId", jsonobj::Value::String(location_id)}};
}

// The root's place on the drive mounted at new_mount: the same path
// relative to the old mount path, or the mount path itself.
std::string MovedRoot(const std::string& root, const std::string& old_mount, const std::string& new_mount) {
  const fs::path rel = fs::path(root).lexically_relative(old_mount);
  const std::string r = rel.generic_string();
  if (r.empty() || r == "." || r == ".." || r.starts_with("../")) return new_mount;
  return (fs::path(new_mount) / rel).string();
}

}  // namespace

jsonobj::Object ToJSON(const RemovableVolumeWithLocation& entry) {
  jsonobj::Object o = storage::ToJSON(entry.volume);
  o.Set("attachedLocationId", entry.attached_location_id ? jsonobj::Value::String(*entry.attached_location_id)
                                                         : jsonobj::Value());
  return o;
}

RemovableVolumes::RemovableVolumes(App* app) : app_(app) {
  seams_.list_volumes = storage::ListRemovableVolumes;
  seams_.eject_volume = storage::EjectVolume;
}

RemovableVolumes::~RemovableVolumes() { Stop(); }

void RemovableVolumes::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this] {
    const base::Context& ctx = app_->ctx;
    do {
      Tick();
    } while (ctx.SleepFor(kScanInterval));
  });
}

void RemovableVolumes::Stop() {
  if (task_.joinable()) task_.join();
}

Result<std::vector<db::StorageLocation>> RemovableVolumes::LoadLocations(const base::Context& ctx,
                                                                         const std::string& where,
                                                                         const db::Params& args) {
  auto rows = app_->db.Query(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE {}", db::kStorageLocationColumns, where), args);
  if (!rows) return Fail(rows.error());
  std::vector<db::StorageLocation> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto location = db::ScanStorageLocation(row);
    if (!location) return Fail(location.error());
    out.push_back(std::move(*location));
  }
  return out;
}

void RemovableVolumes::Tick() {
  {
    std::lock_guard lock(mu_);
    if (ticking_) return;
    ticking_ = true;
  }
  struct Done {
    RemovableVolumes* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->ticking_ = false;
    }
  } done{this};

  const base::Context& ctx = app_->ctx;
  std::lock_guard scan(scan_mu_);
  std::vector<storage::RemovableVolume> volumes = seams_.list_volumes();
  {
    std::lock_guard lock(mu_);
    volumes_ = volumes;
  }
  auto locations = LoadLocations(ctx, "\"provider\" = ? AND \"status\" <> 'disconnected'", {storage::kKindLocal});
  if (!locations) return;
  for (const db::StorageLocation& location : app_->active_user->FilterActiveLocations(ctx, std::move(*locations))) {
    if (ctx.Done()) return;
    if (location.volume_uuid.S.empty()) {
      Adopt(ctx, location, volumes);
      continue;
    }
    auto found = std::find_if(volumes.begin(), volumes.end(),
                              [&](const storage::RemovableVolume& v) { return v.ID() == location.volume_uuid.S; });
    if (found == volumes.end()) {
      MaybeMarkOffline(ctx, location);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      misses_.erase(location.id);
    }
    MarkOnline(ctx, location, *found);
  }
}

void RemovableVolumes::Adopt(const base::Context& ctx, const db::StorageLocation& location,
                             const std::vector<storage::RemovableVolume>& volumes) {
  auto drive = std::find_if(volumes.begin(), volumes.end(), [&](const storage::RemovableVolume& v) {
    return !v.ID().empty() && storage::IsPathOnVolume(location.provider_account_id, v.MountPath);
  });
  if (drive == volumes.end()) return;
  (void)app_->db.Exec(ctx,
                      "UPDATE \"storage_locations\" SET \"volume_uuid\" = ?, \"volume_mount_path\" = ?, "
                      "\"volume_kind\" = ?, \"volume_online\" = 1, \"updated_at\" = ? WHERE \"id\" = ?",
                      {drive->ID(), drive->MountPath, drive->Kind, db::Now(), location.id});
}

void RemovableVolumes::MarkOnline(const base::Context& ctx, const db::StorageLocation& location,
                                  const storage::RemovableVolume& volume) {
  const bool was_offline = location.volume_online.Valid && !location.volume_online.B;
  const bool moved = location.volume_mount_path.Valid && location.volume_mount_path.S != volume.MountPath;
  if (!moved && location.volume_online.Valid && location.volume_online.B) return;

  std::string root = location.provider_account_id;
  if (moved) {
    const std::string& old_mount = location.volume_mount_path.S;
    root = MovedRoot(location.provider_account_id, old_mount, volume.MountPath);
    auto rewritten =
        app_->indexing->RewriteLocationPathPrefix(ctx, location.id, WithSlash(old_mount), WithSlash(volume.MountPath));
    if (!rewritten) {
      log_.Warn("Removable drive check failed: {}", rewritten.error().message());
      return;
    }
    log_.Log("{} moved from {} to {} - updated {} file path(s)", volume.Label, old_mount, volume.MountPath,
             *rewritten);
  }
  (void)app_->db.Exec(ctx,
                      "UPDATE \"storage_locations\" SET \"provider_account_id\" = ?, \"volume_mount_path\" = ?, "
                      "\"volume_kind\" = ?, \"volume_online\" = 1, \"updated_at\" = ? WHERE \"id\" = ?",
                      {root, volume.MountPath, volume.Kind, db::Now(), location.id});

  db::StorageLocation updated = location;
  updated.provider_account_id = root;
  updated.volume_mount_path = db::String{volume.MountPath, true};
  updated.volume_kind = db::String{volume.Kind, true};
  updated.volume_online = db::Bool{true, true};
  Unwatch(location.id);
  Watch(ctx, updated);

  if (!was_offline && !moved) return;
  (void)app_->queue->Enqueue(ctx, location.id, "full", {}, false);
  app_->system_logs->Log(ctx, location.user_id, "info", "storage",
                         fmt::format("{} connected - catching up on changes", volume.Label),
                         LocationContext(location.id));
}

void RemovableVolumes::MaybeMarkOffline(const base::Context& ctx, const db::StorageLocation& location) {
  if (location.volume_online.Valid && !location.volume_online.B) {
    // Taken offline elsewhere (the indexing job, an ejection): the count
    // starts again once it comes back.
    std::lock_guard lock(mu_);
    misses_.erase(location.id);
    return;
  }
  int misses = 0;
  {
    std::lock_guard lock(mu_);
    misses = ++misses_[location.id];
  }
  const std::string& mount = location.volume_mount_path.S;
  if (location.volume_mount_path.Valid && !mount.empty()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(mount, ec)) && misses < kMissesWhileMountPointStays) return;
  }
  {
    std::lock_guard lock(mu_);
    misses_.erase(location.id);
  }
  (void)app_->db.Exec(ctx,
                      "UPDATE \"storage_locations\" SET \"volume_online\" = 0, \"updated_at\" = ? WHERE \"id\" = ?",
                      {db::Now(), location.id});
  Unwatch(location.id);
  const std::string name = LastElement(mount.empty() ? location.provider_account_id : mount);
  app_->system_logs->Log(ctx, location.user_id, "info", "storage",
                         fmt::format("{} disconnected - its files stay in your index", name),
                         LocationContext(location.id));
}

Result<std::vector<RemovableVolumeWithLocation>> RemovableVolumes::List(const base::Context& ctx,
                                                                        const std::string& user_id) {
  auto locations = LoadLocations(ctx, "\"user_id\" = ? AND \"provider\" = ?", {user_id, storage::kKindLocal});
  if (!locations) return Fail(locations.error());
  std::vector<storage::RemovableVolume> volumes;
  {
    std::lock_guard lock(mu_);
    volumes = volumes_;
  }
  std::vector<RemovableVolumeWithLocation> out;
  out.reserve(volumes.size());
  for (storage::RemovableVolume& volume : volumes) {
    RemovableVolumeWithLocation entry;
    auto attached = std::find_if(locations->begin(), locations->end(), [&](const db::StorageLocation& l) {
      return storage::IsPathOnVolume(l.provider_account_id, volume.MountPath);
    });
    if (attached != locations->end()) entry.attached_location_id = attached->id;
    entry.volume = std::move(volume);
    out.push_back(std::move(entry));
  }
  return out;
}

Status RemovableVolumes::Eject(const base::Context& ctx, const std::string& user_id, const std::string& location_id) {
  std::lock_guard scan(scan_mu_);
  auto found = LoadLocations(ctx, "\"id\" = ? AND \"user_id\" = ?", {location_id, user_id});
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(apperr::NotFound(fmt::format("Storage location {} not found", location_id)));
  const db::StorageLocation& location = found->front();
  if (location.volume_uuid.S.empty() || location.volume_mount_path.S.empty()) {
    return Fail(apperr::BadRequest("This location isn't on a removable drive, so there's nothing to eject."));
  }
  if (location.volume_online.Valid && !location.volume_online.B) return {};
  auto running = app_->db.QueryRow(ctx,
                                   "SELECT count(*) FROM \"indexing_jobs\" WHERE \"storage_location_id\" = ? "
                                   "AND \"status\" IN ('pending', 'processing')",
                                   {location_id});
  if (!running) return Fail(running.error());
  if ((*running)[0].kind() == db::Value::Kind::kInt && (*running)[0].int_value() > 0) {
    return Fail(apperr::Conflict("This drive is being scanned right now - wait for it to finish, then eject."));
  }

  const std::string& mount = location.volume_mount_path.S;
  Unwatch(location.id);
  if (auto st = seams_.eject_volume(mount); !st) {
    Watch(ctx, location);
    return Fail(apperr::Conflict(fmt::format("Couldn't eject {}: {}", LastElement(mount), st.error().message())));
  }
  {
    std::lock_guard lock(mu_);
    misses_.erase(location.id);
    std::erase_if(volumes_, [&](const storage::RemovableVolume& v) { return v.ID() == location.volume_uuid.S; });
  }
  (void)app_->db.Exec(ctx,
                      "UPDATE \"storage_locations\" SET \"volume_online\" = 0, \"updated_at\" = ? WHERE \"id\" = ?",
                      {db::Now(), location.id});
  app_->system_logs->Log(ctx, location.user_id, "info", "storage",
                         fmt::format("{} ejected - safe to remove. Its files stay in your index", LastElement(mount)),
                         LocationContext(location.id));
  return {};
}

std::optional<storage::RemovableVolume> RemovableVolumes::VolumeFor(const std::string& path) {
  for (storage::RemovableVolume& v : seams_.list_volumes()) {
    if (!v.ID().empty() && storage::IsPathOnVolume(path, v.MountPath)) return std::move(v);
  }
  return std::nullopt;
}

void RemovableVolumes::Watch(const base::Context& ctx, const db::StorageLocation& location) {
  if (app_->storage) app_->storage->seams().watch(ctx, location);
}

void RemovableVolumes::Unwatch(const std::string& location_id) {
  if (app_->storage) app_->storage->seams().unwatch(location_id, kUnwatchWait);
}

}  // namespace nuvra::core
