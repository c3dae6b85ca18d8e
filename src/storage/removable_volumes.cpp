#include "storage/removable_volumes.h"

#include <blkid/blkid.h>
#include <re2/re2.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/context.h"
#include "config/env.h"
#include "helpers/child_process.h"
#include "storage/provider.h"

namespace nuvra::storage {

namespace fs = std::filesystem;

namespace {

constexpr auto kEjectLimit = std::chrono::seconds(30);

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The kernel writes blanks, tabs, newlines and backslashes of mount fields
// as three octal digits after a backslash.
std::string DecodeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// udev writes unsafe characters of link names as \xHH.
std::string DecodeUdevName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const std::string_view hex = name.substr(i + 2, 2);
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex), nullptr, 16)));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

struct SystemPaths {
  std::string mountinfo;
  fs::path sysfs;
  fs::path udev_disk;
};

SystemPaths CurrentPaths() {
  return SystemPaths{config::Get("NUVRA_MOUNTINFO_PATH", "/proc/self/mountinfo"),
                     config::Get("NUVRA_SYSFS_ROOT", "/sys"), config::Get("NUVRA_UDEV_DISK_ROOT", "/dev/disk")};
}

// Device name ("sdb1") -> decoded link name, for one folder of udev links.
std::map<std::string, std::string> ReadLinks(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    out.emplace(target.filename().string(), DecodeUdevName(it->path().filename().string()));
  }
  return out;
}

struct UdevLinks {
  std::map<std::string, std::string> by_uuid, by_label, by_partuuid;
};

UdevLinks ReadUdevLinks(const fs::path& root) {
  return UdevLinks{ReadLinks(root / "by-uuid"), ReadLinks(root / "by-label"), ReadLinks(root / "by-partuuid")};
}

// Label and id read from the device itself, for systems without udev links.
// Only works where this user may open the device.
void ProbeWithBlkid(const std::string& device, MacDiskInfo& info) {
  if (!StartsWith(device, "/dev/")) return;
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    size_t len = 0;
    if (info.volume_name.empty() && blkid_probe_lookup_value(probe, "LABEL", &value, &len) == 0 && value) {
      info.volume_name = value;
    }
    if (info.volume_uuid.empty() && blkid_probe_lookup_value(probe, "UUID", &value, &len) == 0 && value) {
      info.volume_uuid = value;
    }
  }
  blkid_free_probe(probe);
}

// The disk description of a mounted block device, or none when the mount is
// not of a block device.
std::optional<MacDiskInfo> ProbeMount(const MountEntry& mount, const SystemPaths& paths, const UdevLinks& links) {
  std::error_code ec;
  const fs::path device = fs::canonical(paths.sysfs / "dev/block" / mount.device_number, ec);
  if (ec) return std::nullopt;
  const std::string name = device.filename().string();
  const fs::path disk = fs::exists(device / "partition", ec) ? device.parent_path() : device;
  const std::string disk_name = disk.filename().string();
  const std::string device_path = device.generic_string();

  MacDiskInfo info;
  info.mount_point = mount.mount_point;
  info.removable_media = TrimSpace(ReadSmallFile(disk / "removable")) == "1";
  info.virtual_or_physical = "Physical";
  info.internal = true;
  if (device_path.find("/usb") != std::string::npos) {
    info.bus_protocol = "USB";
    info.internal = false;
  } else if (StartsWith(disk_name, "mmcblk")) {
    info.bus_protocol = "Secure Digital";
  } else if (StartsWith(disk_name, "loop")) {
    info.bus_protocol = "Disk Image";
    info.virtual_or_physical = "Virtual";
  }
  if (auto it = links.by_label.find(name); it != links.by_label.end()) info.volume_name = it->second;
  if (auto it = links.by_uuid.find(name); it != links.by_uuid.end()) info.volume_uuid = it->second;
  if (auto it = links.by_partuuid.find(name); it != links.by_partuuid.end()) info.disk_uuid = it->second;
  if (info.volume_uuid.empty() || info.volume_name.empty()) ProbeWithBlkid(mount.source, info);
  return info;
}

void FillSizes(RemovableVolume& volume) {
  struct statvfs st {};
  if (statvfs(volume.MountPath.c_str(), &st) != 0) return;
  volume.TotalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  volume.FreeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool UnderRoots(std::string_view mount_point, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return mount_point.size() > root.size() && StartsWith(mount_point, root);
  });
}

// The device mounted at mount_path, from the current mount table.
std::string MountedDevice(const std::string& mount_path) {
  std::string device;
  for (const MountEntry& m : ParseMountInfo(ReadSmallFile(CurrentPaths().mountinfo))) {
    if (m.mount_point == mount_path) device = m.source;  // the last mount on a path is the visible one
  }
  return device;
}

struct ToolRun {
  bool ok = false;
  std::string err_output;
  std::string run_error;
};

ToolRun RunTool(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  helpers::RunOptions options;
  options.spawn.program = program;
  options.spawn.args = std::move(args);
  options.spawn.env = helpers::CurrentEnvironment();
  options.max_output = 64 << 10;
  ToolRun out;
  auto run = helpers::RunProgram(ctx, std::move(options));
  if (!run) {
    out.run_error = run.error().message();
    return out;
  }
  out.err_output = run->err;
  out.ok = run->status.Success();
  if (!out.ok) out.run_error = run->status.Text();
  return out;
}

bool SaysBusy(std::string_view text) {
  return text.find("target is busy") != std::string_view::npos || text.find("DeviceBusy") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> RemovableRoots() {
  std::vector<std::string> roots;
  const std::string setting = config::Get("NUVRA_REMOVABLE_ROOTS");
  if (setting.empty()) return {"/media/", "/run/media/", "/mnt/"};
  std::string_view rest = setting;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string root(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (root.empty()) continue;
    if (root.back() != '/') root.push_back('/');
    roots.push_back(std::move(root));
  }
  return roots;
}

bool TreatDiskImagesAsRemovable() { return config::Get("TOVK_TREAT_DISK_IMAGES_AS_REMOVABLE") == "1"; }

std::optional<RemovableVolume> ClassifyMacVolume(bool treat_disk_images, const MacDiskInfo& info) {
  return ClassifyMacVolume(treat_disk_images, info, RemovableRoots());
}

std::optional<RemovableVolume> ClassifyMacVolume(bool treat_disk_images, const MacDiskInfo& info,
                                                 const std::vector<std::string>& roots) {
  if (info.mount_point.empty() || !UnderRoots(info.mount_point, roots)) return std::nullopt;
  const std::string& bus = info.bus_protocol.empty() ? info.protocol : info.bus_protocol;
  const bool disk_image = info.virtual_or_physical == "Virtual" || bus == "Disk Image";
  if (disk_image && !treat_disk_images) return std::nullopt;
  static const RE2 kSD("(?i)secure digital|sd card");
  static const RE2 kUSB("(?i)usb");
  const bool sd = RE2::PartialMatch(bus, kSD);
  if (!info.internal.has_value() || *info.internal) {
    const bool qualifies = info.removable_media.value_or(false) ||
                           info.removable_media_or_external_device.value_or(false) || sd ||
                           (disk_image && treat_disk_images);
    if (!qualifies) return std::nullopt;
  }
  RemovableVolume v;
  v.MountPath = info.mount_point;
  v.Label = info.volume_name.empty() ? LastElement(info.mount_point) : info.volume_name;
  if (!info.volume_uuid.empty()) {
    v.VolumeID = info.volume_uuid;
  } else if (!info.disk_uuid.empty()) {
    v.VolumeID = info.disk_uuid;
  }
  v.Kind = sd ? "sd" : RE2::PartialMatch(bus, kUSB) ? "usb" : "external";
  return v;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
  std::map<std::string, MountEntry> by_point;  // a later mount on a path hides the earlier
  std::vector<std::string> order;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const size_t sp = line.find(' ');
      if (sp != 0) fields.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    MountEntry e;
    e.device_number = std::string(fields[2]);
    e.mount_point = DecodeOctal(fields[4]);
    e.fs_type = DecodeOctal(*(dash + 1));
    e.source = DecodeOctal(*(dash + 2));
    if (!by_point.contains(e.mount_point)) order.push_back(e.mount_point);
    by_point[e.mount_point] = std::move(e);
  }
  std::vector<MountEntry> out;
  out.reserve(order.size());
  for (const std::string& point : order) out.push_back(std::move(by_point[point]));
  return out;
}

std::vector<RemovableVolume> ListRemovableVolumes() {
  const SystemPaths paths = CurrentPaths();
  const std::vector<std::string> roots = RemovableRoots();
  const bool treat_disk_images = TreatDiskImagesAsRemovable();
  std::vector<MountEntry> mounts = ParseMountInfo(ReadSmallFile(paths.mountinfo));
  std::erase_if(mounts, [&](const MountEntry& m) { return !UnderRoots(m.mount_point, roots); });
  std::sort(mounts.begin(), mounts.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
  std::vector<RemovableVolume> out;
  if (mounts.empty()) return out;
  const UdevLinks links = ReadUdevLinks(paths.udev_disk);
  for (const MountEntry& mount : mounts) {
    const std::optional<MacDiskInfo> info = ProbeMount(mount, paths, links);
    if (!info) continue;
    std::optional<RemovableVolume> volume = ClassifyMacVolume(treat_disk_images, *info, roots);
    if (!volume) continue;
    FillSizes(*volume);
    out.push_back(std::move(*volume));
  }
  return out;
}

bool IsPathOnVolume(std::string_view path, std::string_view mount_path) {
  auto absolute = [](std::string_view p) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    return Lower(ec ? std::string(p) : abs.string());
  };
  const std::string p = absolute(path);
  std::string m = absolute(mount_path);
  if (p == m) return true;
  if (m.empty() || m.back() != '/') m.push_back('/');
  return StartsWith(p, m);
}

bool IsLocalRootAvailable(std::string_view kind, const std::string& root, const std::string& volume_id) {
  if (kind != kKindLocal) return true;
  if (!volume_id.empty()) {
    const std::vector<RemovableVolume> volumes = ListRemovableVolumes();
    auto it = std::find_if(volumes.begin(), volumes.end(),
                           [&](const RemovableVolume& v) { return v.VolumeID && *v.VolumeID == volume_id; });
    if (it == volumes.end() || !IsPathOnVolume(root, it->MountPath)) return false;
  }
  std::error_code ec;
  return fs::is_directory(root, ec);
}

std::string CommandErrorText(std::string_view err_output, std::string_view run_error, std::string_view holder) {
  std::string text(TrimSpace(err_output));
  if (text.empty()) text = std::string(TrimSpace(run_error));
  static const RE2 kDissented(R"(dissented by PID \d+ \(([^)]+)\))");
  static const RE2 kApp(R"(([^/]+)\.app/)");
  std::string process;
  if (RE2::PartialMatch(text, kDissented, &process)) {
    std::string app;
    const std::string name = RE2::PartialMatch(process, kApp, &app) ? app : LastElement(process);
    return "it's in use by " + name + " - close it and try again";
  }
  if (SaysBusy(text) && !holder.empty()) return "it's in use by " + std::string(holder) + " - close it and try again";
  return text.substr(0, text.find('\n'));
}

std::string ProcessUsingMount(const std::string& mount_path) {
  auto on_mount = [&](const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    const std::string t = target.string();
    return t == mount_path || StartsWith(t, mount_path.back() == '/' ? mount_path : mount_path + "/");
  };
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = on_mount(it->path() / "cwd") || on_mount(it->path() / "root");
    if (!holds) {
      std::error_code fd_ec;
      for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
        if (on_mount(fd->path())) {
          holds = true;
          break;
        }
      }
    }
    if (!holds) continue;
    const std::string name(TrimSpace(ReadSmallFile(it->path() / "comm")));
    if (!name.empty()) return name;
  }
  return {};
}

Status EjectVolume(const std::string& mount_path) {
  const base::Context ctx = base::Context::Background().WithTimeout(kEjectLimit);
  ToolRun run;
  bool done = false;
  const std::string device = MountedDevice(mount_path);
  if (!device.empty() && helpers::LookPath("udisksctl")) {
    run = RunTool(ctx, "udisksctl", {"unmount", "--no-user-interaction", "--block-device", device});
    // A refusal other than "busy" may only mean udisks is not running here.
    done = run.ok || SaysBusy(run.err_output);
  }
  if (!done) run = RunTool(ctx, "umount", {"--", mount_path});
  if (run.ok) return {};
  const std::string holder = SaysBusy(run.err_output) ? ProcessUsingMount(mount_path) : std::string();
  return Fail(Error(CommandErrorText(run.err_output, run.run_error, holder)));
}

}  // namespace nuvra::storage
