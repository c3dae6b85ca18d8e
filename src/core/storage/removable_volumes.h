// RemovableVolumes: follows the local locations that live on removable
// drives (USB sticks, SD cards, external disks). Runs in the api process
// only: Start scans at once and then every 5 s on one background task; a
// location goes offline while its drive is away (its files stay in the
// index), comes back online with its paths rewritten when the drive returns
// under another mount path, and gets a catch-up scan then. It also serves
// "storage.removableVolumes" (List, from the last scan's cached list) and
// "storage.eject" (Eject), and gives the storage-locations service VolumeFor
// for new local folders.
//
// The system probes and the unmount are storage::ListRemovableVolumes and
// storage::EjectVolume, reached through Seams so tests can stand in for them;
// live watching goes through the storage service's watch and unwatch seams.
//
// Thread-safety: mu_ guards volumes_, misses_ and ticking_ only and is never
// held while the system is probed or the database written. List, Eject and
// VolumeFor run on request threads, concurrently with a scan; an eject and a
// scan's updates of the locations take turns (scan_mu_), so a scan that
// listed a drive before its eject cannot bring its location back online.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/records.h"
#include "logx/logger.h"
#include "storage/records.h"

namespace nuvra::core {

class App;

// An entry of the "storage.removableVolumes" reply.
struct RemovableVolumeWithLocation {
  storage::RemovableVolume volume;
  std::optional<std::string> attached_location_id;
};

// The six keys of the drive followed by "attachedLocationId".
jsonobj::Object ToJSON(const RemovableVolumeWithLocation& entry);

class RemovableVolumes {
 public:
  struct Seams {
    std::function<std::vector<storage::RemovableVolume>()> list_volumes;  // storage::ListRemovableVolumes
    std::function<Status(const std::string& mount_path)> eject_volume;     // storage::EjectVolume
  };

  explicit RemovableVolumes(App* app);
  ~RemovableVolumes();
  RemovableVolumes(const RemovableVolumes&) = delete;
  RemovableVolumes& operator=(const RemovableVolumes&) = delete;

  // Starts the scanning task; it ends with the application context. Once.
  void Start();
  // Waits for the scanning task to end (after the context was cancelled).
  void Stop();

  // One scan; returns at once when another scan is running.
  void Tick();

  // The drives of the last scan with the user's location on each.
  Result<std::vector<RemovableVolumeWithLocation>> List(const base::Context& ctx, const std::string& user_id);
  // Unmounts the drive of the user's location and takes it offline.
  Status Eject(const base::Context& ctx, const std::string& user_id, const std::string& location_id);
  // The first drive of a fresh listing that has a volume id and holds path.
  std::optional<storage::RemovableVolume> VolumeFor(const std::string& path);

  Seams& seams() { return seams_; }

 private:
  void Adopt(const base::Context& ctx, const db::StorageLocation& location,
             const std::vector<storage::RemovableVolume>& volumes);
  void MarkOnline(const base::Context& ctx, const db::StorageLocation& location,
                  const storage::RemovableVolume& volume);
  void MaybeMarkOffline(const base::Context& ctx, const db::StorageLocation& location);
  void Watch(const base::Context& ctx, const db::StorageLocation& location);
  void Unwatch(const std::string& location_id);
  Result<std::vector<db::StorageLocation>> LoadLocations(const base::Context& ctx, const std::string& where,
                                                         const db::Params& args);

  App* app_;
  logx::Logger log_{"RemovableVolumeService"};
  Seams seams_;
  std::jthread task_;

  std::mutex scan_mu_;  // held by a scan from its listing to its last update, and by an eject
  std::mutex mu_;
  std::vector<storage::RemovableVolume> volumes_;
  std::map<std::string, int> misses_;
  bool ticking_ = false;
};

}  // namespace nuvra::core
