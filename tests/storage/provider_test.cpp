#include "storage/provider.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/google_drive.h"
#include "storage/local.h"
#include "storage/ssh.h"

namespace nuvra::storage {
namespace {

TEST(ProviderTest, LocalKindGivesTheLocalProvider) {
  Result<std::unique_ptr<Provider>> p = New("local", Deps{});
  ASSERT_TRUE(p.has_value());
  EXPECT_NE(dynamic_cast<Local*>(p->get()), nullptr);
  EXPECT_TRUE((*p)->Authenticate(base::Context::Background(), Credentials{}).has_value());
}

TEST(ProviderTest, UnknownKindWrapsTheSentinel) {
  for (const char* kind : {"dropbox", "", "Local"}) {
    Result<std::unique_ptr<Provider>> p = New(kind, Deps{});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), std::string("unknown storage provider: ") + kind);
    EXPECT_TRUE(IsUnknownProvider(p.error()));
  }
  EXPECT_FALSE(IsUnknownProvider(Error("unknown storage provider: x")));
}

TEST(ProviderTest, SSHKindGivesTheSSHProvider) {
  Result<std::unique_ptr<Provider>> p = New("ssh", Deps{});
  ASSERT_TRUE(p.has_value());
  EXPECT_NE(dynamic_cast<SSH*>(p->get()), nullptr);
}

TEST(ProviderTest, GoogleDriveKindGivesTheDriveProvider) {
  Result<std::unique_ptr<Provider>> p = New("google_drive", Deps{});
  ASSERT_TRUE(p.has_value());
  EXPECT_NE(dynamic_cast<GoogleDrive*>(p->get()), nullptr);
}

TEST(ProviderTest, RemovableVolumeJSON) {
  RemovableVolume v;
  v.MountPath = "/media/u/SD";
  v.Label = "SD";
  v.Kind = "sd";
  v.TotalBytes = 64;
  EXPECT_EQ(ToJSON(v).Bytes(),
            R"({"mountPath":"/media/u/SD","label":"SD","volumeId":null,"kind":"sd","totalBytes":64,"freeBytes":null})");
  v.VolumeID = "ABCD-1234";
  v.FreeBytes = 8;
  EXPECT_EQ(ToJSON(v).Bytes(),
            R"({"mountPath":"/media/u/SD","label":"SD","volumeId":"ABCD-1234","kind":"sd","totalBytes":64,"freeBytes":8})");
  EXPECT_EQ(ToJSON(FolderCountEstimate{5000, true}).Bytes(), R"({"fileCount":5000,"approximate":true})");
}

}  // namespace
}  // namespace nuvra::storage
