// A stand-in for the system's view of mounted drives, so tests can plug and
// unplug a "USB stick" without root: a mount table file, a sysfs tree with
// the devices' facts, udev's /dev/disk links, and a removable root under a
// temporary folder. Env() gives the settings that point the probe at them
// (as "NAME=value" entries); Apply() sets them in this process for the
// object's lifetime. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::testing {

class FakeDrives {
 public:
  struct Device {
    std::string name;           // "sdb1"
    std::string number;         // "8:17"
    std::string sysfs_parent;   // the folder of its disk, below the sysfs root
    bool partition = true;      // a partition of that disk, or the disk itself
    bool removable = false;     // the disk's removable flag
    std::string uuid;           // by-uuid link name (empty: none)
    std::string label;          // by-label link name, udev-escaped (empty: none)
  };

  explicit FakeDrives(const std::filesystem::path& dir)
      : root_(dir / "media"), sysfs_(dir / "sys"), udev_(dir / "disk"), mountinfo_(dir / "mountinfo") {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(sysfs_ / "dev/block");
    for (const char* d : {"by-uuid", "by-label", "by-partuuid"}) std::filesystem::create_directories(udev_ / d);
    Write();
  }

  const std::filesystem::path& root() const { return root_; }

  std::vector<std::string> Env() const {
    return {"NUVRA_MOUNTINFO_PATH=" + mountinfo_.string(), "NUVRA_SYSFS_ROOT=" + sysfs_.string(),
            "NUVRA_UDEV_DISK_ROOT=" + udev_.string(), "NUVRA_REMOVABLE_ROOTS=" + root_.string()};
  }
  void Apply() {
    for (const std::string& e : Env()) {
      const size_t eq = e.find('=');
      env_.push_back(std::make_unique<testutil::ScopedEnv>(e.substr(0, eq), e.substr(eq + 1)));
    }
  }

  void AddDevice(const Device& d) {
    namespace fs = std::filesystem;
    const fs::path disk = sysfs_ / d.sysfs_parent;
    const fs::path dev = d.partition ? disk / d.name : disk;
    fs::create_directories(dev);
    std::ofstream(disk / "removable") << (d.removable ? "1\n" : "0\n");
    if (d.partition) std::ofstream(dev / "partition") << "1\n";
    fs::create_directory_symlink(fs::relative(dev, sysfs_ / "dev/block"), sysfs_ / "dev/block" / d.number);
    if (!d.uuid.empty()) fs::create_symlink("../../" + d.name, udev_ / "by-uuid" / d.uuid);
    if (!d.label.empty()) fs::create_symlink("../../" + d.name, udev_ / "by-label" / d.label);
  }

  // Adds a line to the mount table; mount_point is written with the
  // kernel's octal escapes. Creates the folder when asked.
  void Mount(const std::string& number, const std::string& source, const std::filesystem::path& mount_point,
             bool create = true) {
    if (create) std::filesystem::create_directories(mount_point);
    mounts_.push_back({number, source, mount_point.string()});
    Write();
  }
  void Unmount(const std::filesystem::path& mount_point) {
    std::erase_if(mounts_, [&](const Line& l) { return l.point == mount_point.string(); });
    Write();
  }

 private:
  struct Line {
    std::string number, source, point;
  };
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ' ') out += "\\040";
      else if (c == '\\') out += "\\134";
      else out.push_back(c);
    }
    return out;
  }
  void Write() const {
    std::ofstream out(mountinfo_, std::ios::trunc);
    out << "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";
    out << "25 22 0:22 / /proc rw,nosuid shared:12 - proc proc rw\n";
    int id = 30;
    for (const Line& l : mounts_) {
      out << id << " 22 " << l.number << " / " << Escape(l.point) << " rw,nosuid,nodev,relatime shared:" << id
          << " - vfat " << Escape(l.source) << " rw,uid=1000\n";
      ++id;
    }
  }

  std::filesystem::path root_, sysfs_, udev_, mountinfo_;
  std::vector<Line> mounts_;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

}  // namespace nuvra::testing
