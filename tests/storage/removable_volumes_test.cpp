#include "storage/removable_volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "storage/fake_drives.h"
#include "testutil/testutil.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::FakeDrives;

std::string Describe(const std::optional<RemovableVolume>& v) {
  if (!v) return "none";
  return v->Kind + " " + v->Label + " " + v->VolumeID.value_or("<no id>");
}

TEST(ClassifyMacVolumeTest, DecidesWhichVolumesAreRemovableDrives) {
  const std::vector<std::string> roots = {"/media/", "/run/media/", "/mnt/"};
  struct Case {
    const char* name;
    MacDiskInfo info;
    bool disk_images;
    std::string want;
  };
  const Case cases[] = {
      {"internal SD reader", {"CARD", "U1", "", "/media/u/CARD", true, false, std::nullopt, "Physical", "Secure Digital", ""},
       false, "sd CARD U1"},
      {"SD card by protocol", {"", "", "D2", "/mnt/sd", true, std::nullopt, std::nullopt, "Physical", "", "SD Card"},
       false, "sd sd D2"},
      {"external USB", {"STICK", "U3", "D3", "/run/media/u/STICK", false, false, std::nullopt, "Physical", "USB", ""},
       false, "usb STICK U3"},
      {"external other bus", {"Disk", "", "", "/mnt/disk", false, std::nullopt, std::nullopt, "Physical", "SATA", ""},
       false, "external Disk <no id>"},
      {"internal removable media", {"DVD", "U4", "", "/media/dvd", true, true, std::nullopt, "Physical", "SATA", ""},
       false, "external DVD U4"},
      {"internal fixed disk", {"Data", "U5", "", "/media/data", true, false, false, "Physical", "NVMe", ""}, false,
       "none"},
      {"Internal unknown, not removable", {"X", "U6", "", "/media/x", std::nullopt, false, std::nullopt, "", "SATA", ""},
       false, "none"},
      {"disk image, not counted", {"Img", "U7", "", "/media/img", std::nullopt, std::nullopt, std::nullopt, "Virtual",
                                   "Disk Image", ""},
       false, "none"},
      {"disk image, counted", {"Img", "U7", "", "/media/img", std::nullopt, std::nullopt, std::nullopt, "Virtual",
                               "Disk Image", ""},
       true, "external Img U7"},
      {"virtual USB image counted as external", {"V", "U8", "", "/media/v", true, false, std::nullopt, "Virtual", "", ""},
       true, "external V U8"},
      {"outside the roots", {"STICK", "U9", "", "/srv/stick", false, true, std::nullopt, "Physical", "USB", ""}, false,
       "none"},
      {"the root itself", {"STICK", "U9", "", "/media/", false, true, std::nullopt, "Physical", "USB", ""}, false,
       "none"},
      {"no mount point", {"STICK", "U9", "", "", false, true, std::nullopt, "Physical", "USB", ""}, false, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ClassifyMacVolume(c.disk_images, c.info, roots)), c.want) << c.name;
  }
}

TEST(IsPathOnVolumeTest, ComparesLowerCasedWithAFolderBoundary) {
  EXPECT_TRUE(IsPathOnVolume("/volumes/stick/a", "/Volumes/STICK"));
  EXPECT_TRUE(IsPathOnVolume("/media/STICK/", "/media/STICK/"));
  EXPECT_FALSE(IsPathOnVolume("/Volumes/STICK2/a", "/Volumes/STICK"));
  EXPECT_FALSE(IsPathOnVolume("/media", "/media/STICK"));
}

TEST(ParseMountInfoTest, DecodesEscapesAndKeepsTheLastMountOfAPath) {
  const auto mounts = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "40 22 8:17 / /media/u/My\\040Stick rw shared:3 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "41 22 8:33 / /media/u/My\\040Stick rw - exfat /dev/sdc1 rw\n"
      "42 22 8:1 / /a\\134b rw - ext4 /dev/sda1\n"
      "43 22 8:2 / /short rw -\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/mnt/parent");
  EXPECT_EQ(mounts[0].device_number, "98:0");
  EXPECT_EQ(mounts[1].mount_point, "/media/u/My Stick");
  EXPECT_EQ(mounts[1].source, "/dev/sdc1");
  EXPECT_EQ(mounts[1].fs_type, "exfat");
  EXPECT_EQ(mounts[1].device_number, "8:33");
  EXPECT_EQ(mounts[2].mount_point, "/a\\b");
  EXPECT_EQ(mounts[2].source, "/dev/sda1");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_.Apply();
    drives_.AddDevice({"sdb1", "8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/block/sdb", true,
                       true, "1234-ABCD", "My\\x20Stick"});
    drives_.AddDevice({"mmcblk0p1", "179:1", "devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", true,
                       false, "CARD-1", ""});
    drives_.AddDevice({"loop3", "7:3", "devices/virtual/block/loop3", false, false, "IMG-3", "Image"});
    drives_.AddDevice({"sda2", "8:2", "devices/pci0000:00/0000:00:17.0/ata1/host0/block/sda", true, false,
                       "FIXED-2", "Data"});
  }
  testutil::TempDir dir_;
  FakeDrives drives_{dir_.path()};
};

TEST_F(ProbeTest, ListsUSBAndSDDrivesWithLabelsIdsAndSizes) {
  const fs::path stick = drives_.root() / "u" / "My Stick";
  drives_.Mount("8:17", "/dev/sdb1", stick);
  drives_.Mount("179:1", "/dev/mmcblk0p1", drives_.root() / "u" / "sdcard");
  drives_.Mount("7:3", "/dev/loop3", drives_.root() / "image");
  drives_.Mount("8:2", "/dev/sda2", drives_.root() / "data");
  drives_.Mount("0:45", "tmpfs", drives_.root() / "tmp");  // no block device

  const auto volumes = ListRemovableVolumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].MountPath, stick.string());
  EXPECT_EQ(volumes[0].Label, "My Stick");
  EXPECT_EQ(volumes[0].ID(), "1234-ABCD");
  EXPECT_EQ(volumes[0].Kind, "usb");
  ASSERT_TRUE(volumes[0].TotalBytes && volumes[0].FreeBytes);
  EXPECT_GT(*volumes[0].TotalBytes, 0);
  EXPECT_LE(*volumes[0].FreeBytes, *volumes[0].TotalBytes);
  EXPECT_EQ(volumes[1].Label, "sdcard");  // no label link: the mount point's name
  EXPECT_EQ(volumes[1].ID(), "CARD-1");
  EXPECT_EQ(volumes[1].Kind, "sd");

  // Disk images only when asked for, as external drives.
  testutil::ScopedEnv images("TOVK_TREAT_DISK_IMAGES_AS_REMOVABLE", "1");
  const auto with_images = ListRemovableVolumes();
  ASSERT_EQ(with_images.size(), 3u);
  EXPECT_EQ(with_images[0].Label, "Image");
  EXPECT_EQ(with_images[0].Kind, "external");
  EXPECT_EQ(with_images[0].ID(), "IMG-3");
}

TEST_F(ProbeTest, UnreadableSystemGivesNoDrives) {
  testutil::ScopedEnv missing("NUVRA_MOUNTINFO_PATH", (dir_.path() / "nothing").string());
  EXPECT_TRUE(ListRemovableVolumes().empty());
}

TEST_F(ProbeTest, LocalRootIsAvailableOnlyWhileItsDriveIsMounted) {
  const fs::path stick = drives_.root() / "STICK";
  drives_.Mount("8:17", "/dev/sdb1", stick);
  fs::create_directories(stick / "Photos");
  EXPECT_TRUE(IsLocalRootAvailable("ssh", "/nowhere", "1234-ABCD"));
  EXPECT_TRUE(IsLocalRootAvailable("local", (stick / "Photos").string(), "1234-ABCD"));
  EXPECT_FALSE(IsLocalRootAvailable("local", (stick / "Gone").string(), "1234-ABCD"));
  EXPECT_FALSE(IsLocalRootAvailable("local", (stick / "Photos").string(), "OTHER-ID"));
  EXPECT_TRUE(IsLocalRootAvailable("local", dir_.path().string(), ""));
  EXPECT_FALSE(IsLocalRootAvailable("local", (dir_.path() / "gone").string(), ""));
  // Unmounted, with its folder left behind: not available.
  drives_.Unmount(stick);
  EXPECT_TRUE(fs::is_directory(stick / "Photos"));
  EXPECT_FALSE(IsLocalRootAvailable("local", (stick / "Photos").string(), "1234-ABCD"));
}

TEST(CommandErrorTextTest, NamesTheProgramThatHoldsTheDrive) {
  struct Case {
    const char* err;
    const char* run;
    const char* holder;
    const char* want;
  };
  const Case cases[] = {
      {"Unmount of disk4 failed: at least one volume could not be unmounted\n"
       "Unmount failed for /Volumes/STICK: dissented by PID 512 (/Applications/Preview.app/Contents/MacOS/Preview)\n",
       "", "", "it's in use by Preview - close it and try again"},
      {"dissented by PID 9 (/usr/bin/vim)", "", "", "it's in use by vim - close it and try again"},
      {"umount: /media/u/STICK: target is busy.\n", "exit status 32", "sleep",
       "it's in use by sleep - close it and try again"},
      {"umount: /media/u/STICK: target is busy.\n", "exit status 32", "", "umount: /media/u/STICK: target is busy."},
      {"  umount: /media/u/STICK: not mounted.\nsecond line\n", "exit status 32", "",
       "umount: /media/u/STICK: not mounted."},
      {"", "  exit status 1 ", "", "exit status 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandErrorText(c.err, c.run, c.holder), c.want) << c.err;
}

TEST(ProcessUsingMountTest, FindsAProcessWorkingInsideTheMount) {
  testutil::TempDir dir;
  const fs::path inside = dir.path() / "mnt" / "sub";
  fs::create_directories(inside);
  EXPECT_EQ(ProcessUsingMount((dir.path() / "mnt").string()), "");
  // A child whose working folder is inside, as a shell left there would be.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(inside.c_str()) == 0) execlp("sleep", "sleep", "30", nullptr);
    _exit(1);
  }
  std::string holder;
  for (int i = 0; i < 2000 && holder != "sleep"; ++i) {
    holder = ProcessUsingMount((dir.path() / "mnt").string());
    if (holder != "sleep") usleep(5000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(holder, "sleep");
}

}  // namespace
}  // namespace nuvra::storage
