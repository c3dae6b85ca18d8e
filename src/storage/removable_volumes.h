// Removable drives as the system shows them: which mounted volumes are USB
// sticks, SD cards, external disks (or, when asked for, disk images), whether
// a local location's root can be read now, and ejecting one.
//
// The classification rules were written against the macOS disk description,
// so the Linux probe fills the same record (MacDiskInfo) from the mount table
// (/proc/self/mountinfo), sysfs and udev's /dev/disk links, with libblkid as
// the fallback for labels and ids; ClassifyMacVolume then decides. A scan
// reads files only: no shell and no process.
//
// Test settings (read at every call): NUVRA_MOUNTINFO_PATH names another
// mount table, NUVRA_SYSFS_ROOT another sysfs root, NUVRA_UDEV_DISK_ROOT
// another folder of udev's by-uuid, by-label and by-partuuid links, and
// NUVRA_REMOVABLE_ROOTS a colon-separated list of the folders under which
// removable drives are mounted ("/media/", "/run/media/" and "/mnt/").
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "storage/records.h"

namespace nuvra::storage {

// The facts of one volume that the classification reads.
struct MacDiskInfo {
  std::string volume_name;
  std::string volume_uuid;
  std::string disk_uuid;
  std::string mount_point;
  std::optional<bool> internal;
  std::optional<bool> removable_media;
  std::optional<bool> removable_media_or_external_device;
  std::string virtual_or_physical;
  std::string bus_protocol;
  std::string protocol;
};

// The folders under which removable drives are mounted, each ending in "/".
std::vector<std::string> RemovableRoots();

// Whether TOVK_TREAT_DISK_IMAGES_AS_REMOVABLE is exactly "1".
bool TreatDiskImagesAsRemovable();

// The drive the volume is, or none when it is not a removable drive. Sizes
// are left unset. The second form takes the removable roots.
std::optional<RemovableVolume> ClassifyMacVolume(bool treat_disk_images, const MacDiskInfo& info);
std::optional<RemovableVolume> ClassifyMacVolume(bool treat_disk_images, const MacDiskInfo& info,
                                                 const std::vector<std::string>& roots);

// One line of the mount table.
struct MountEntry {
  std::string device_number;  // "major:minor"
  std::string source;         // the mounted device, e.g. "/dev/sdb1"
  std::string mount_point;
  std::string fs_type;
};

// The entries of a mountinfo text, octal escapes (\040 for a blank) decoded;
// malformed lines are passed over.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The removable drives mounted now, in mount-path order, with their sizes;
// empty when there are none or nothing can be read.
std::vector<RemovableVolume> ListRemovableVolumes();

// Whether the path lies on the drive mounted at mount_path (compared
// absolute and lower-cased).
bool IsPathOnVolume(std::string_view path, std::string_view mount_path);

// Whether an indexing job may list the location now: always for kinds other
// than "local"; with a volume id only while a drive with that id is mounted
// and holds the root; and only when the root is a folder.
bool IsLocalRootAvailable(std::string_view kind, const std::string& root, const std::string& volume_id);

// Unmounts the drive mounted at mount_path: through udisks when it answers,
// else umount; at most 30 s. The error text says why, naming a program that
// keeps the drive busy.
Status EjectVolume(const std::string& mount_path);

// The error text of a failed ejection, from the tool's standard error or,
// when that is empty, the run's own error. holder names the program that
// keeps mount_path busy, when the system said it was.
std::string CommandErrorText(std::string_view err_output, std::string_view run_error, std::string_view holder);

// The name of a process with an open file, working folder or root folder
// on the drive mounted at mount_path; empty when none is found.
std::string ProcessUsingMount(const std::string& mount_path);

}  // namespace nuvra::storage
