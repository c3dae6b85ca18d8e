// One scan for removable drives over a mount table of 40 mounts (USB sticks,
// SD cards, internal disks and virtual file systems in a stand-in sysfs tree
// with udev links), against `lsblk -J` asked for the same facts (name,
// label, UUID, removable flag, transport, mount point, size, free space) in
// the same run.
//
//   bench_volumes [rounds, default 200]
//
// Last line: "volumes: scan_us=A lsblk_ratio=R" (R: lsblk's time over ours).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <algorithm>

#include "base/context.h"
#include "helpers/child_process.h"
#include "storage/removable_volumes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// 40 mounts: 16 USB partitions, 8 SD cards, 8 internal disks under the
// removable root, 8 tmpfs mounts.
void MakeSystem(const fs::path& dir) {
  const fs::path sys = dir / "sys", udev = dir / "disk", media = dir / "media";
  fs::create_directories(sys / "dev/block");
  for (const char* d : {"by-uuid", "by-label", "by-partuuid"}) fs::create_directories(udev / d);
  std::ofstream table(dir / "mountinfo");
  table << "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";
  for (int i = 0; i < 40; ++i) {
    const std::string point = (media / ("vol " + std::to_string(i))).string();
    fs::create_directories(point);
    std::string name, parent, number = "8:" + std::to_string(i + 16);
    bool removable = false;
    if (i < 16) {
      name = "sd" + std::string(1, static_cast<char>('b' + i)) + "1";
      parent = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i) + "/host/block/" + name.substr(0, 3);
      removable = true;
    } else if (i < 24) {
      name = "mmcblk" + std::to_string(i) + "p1";
      parent = "devices/platform/mmc/block/mmcblk" + std::to_string(i);
      number = "179:" + std::to_string(i);
    } else if (i < 32) {
      name = "nvme" + std::to_string(i) + "n1p1";
      parent = "devices/pci0000:00/nvme/block/nvme" + std::to_string(i) + "n1";
      number = "259:" + std::to_string(i);
    } else {
      number = "0:" + std::to_string(i + 40);
    }
    if (!name.empty()) {
      fs::create_directories(sys / parent / name);
      std::ofstream(sys / parent / "removable") << (removable ? "1\n" : "0\n");
      std::ofstream(sys / parent / name / "partition") << "1\n";
      fs::create_directory_symlink(fs::relative(sys / parent / name, sys / "dev/block"), sys / "dev/block" / number);
      fs::create_symlink("../../" + name, udev / "by-uuid" / ("UUID-" + std::to_string(i)));
      fs::create_symlink("../../" + name, udev / "by-label" / ("Label\\x20" + std::to_string(i)));
    }
    std::string escaped = point;
    for (size_t at = escaped.find(' '); at != std::string::npos; at = escaped.find(' ', at)) escaped.replace(at, 1, "\\040");
    table << 30 + i << " 22 " << number << " / " << escaped << " rw,relatime shared:" << 30 + i << " - "
          << (name.empty() ? "tmpfs tmpfs" : "vfat /dev/" + name) << " rw\n";
  }
  setenv("NUVRA_MOUNTINFO_PATH", (dir / "mountinfo").c_str(), 1);
  setenv("NUVRA_SYSFS_ROOT", sys.c_str(), 1);
  setenv("NUVRA_UDEV_DISK_ROOT", udev.c_str(), 1);
  setenv("NUVRA_REMOVABLE_ROOTS", media.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path dir = fs::temp_directory_path() / ("bench_volumes_" + std::to_string(getpid()));
  fs::remove_all(dir);
  MakeSystem(dir);

  size_t found = nuvra::storage::ListRemovableVolumes().size();  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) found = nuvra::storage::ListRemovableVolumes().size();
  const double scan_us = Micros(start) / rounds;

  const int lsblk_rounds = std::max(1, rounds / 10);
  double lsblk_us = 0;
  bool lsblk_ok = true;
  for (int i = 0; i <= lsblk_rounds && lsblk_ok; ++i) {
    nuvra::helpers::RunOptions o;
    o.spawn.program = "lsblk";
    o.spawn.args = {"-J", "-b", "-o", "NAME,LABEL,UUID,PARTUUID,RM,TRAN,MOUNTPOINT,SIZE,FSAVAIL"};
    o.spawn.env = nuvra::helpers::CurrentEnvironment();
    const auto t = Clock::now();
    auto run = nuvra::helpers::RunProgram(nuvra::base::Context::Background(), std::move(o));
    if (i > 0) lsblk_us += Micros(t);  // the first run only warms the caches
    lsblk_ok = run && run->status.Success();
  }
  fs::remove_all(dir);
  std::printf("drives found per scan: %zu of 40 mounts (24 removable), %d rounds\n", found, rounds);
  if (!lsblk_ok) {
    std::printf("volumes: scan_us=%.1f lsblk_ratio=n/a\n", scan_us);
    return 1;
  }
  lsblk_us /= lsblk_rounds;
  std::printf("lsblk -J: %.1f us per run\n", lsblk_us);
  std::printf("volumes: scan_us=%.1f lsblk_ratio=%.2f\n", scan_us, lsblk_us / scan_us);
  return 0;
}
