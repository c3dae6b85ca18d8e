// The fixture of the Google Drive provider tests: a FakeDrive that the three
// address settings point to, the OAuth client it accepts, and a provider
// authenticated with tokens it issued.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "storage/fake_drive.h"
#include "storage/google_drive.h"
#include "testutil/testutil.h"

namespace nuvra::storage {

class DriveTest : public ::testing::Test {
 protected:
  DriveTest()
      : api_("NUVRA_GOOGLE_API_URL", fake_.url()),
        accounts_("NUVRA_GOOGLE_ACCOUNTS_URL", fake_.url()),
        token_url_("NUVRA_GOOGLE_TOKEN_URL", fake_.url()) {
    deps_.GoogleClientID = "client-1.apps.example";
    deps_.GoogleClientSecret = "secret-1";
    deps_.GoogleCallbackURL = "http://127.0.0.1:4000/oauth/google/callback";
    fake_.SetClient(deps_.GoogleClientID, deps_.GoogleClientSecret, deps_.GoogleCallbackURL);
  }

  static Time Now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  // Credentials with a live access token and a refresh token.
  Credentials LiveCredentials() {
    return Credentials{fake_.IssueAccessToken(), fake_.IssueRefreshToken(), Now() + std::chrono::hours(1), {}};
  }
  // Credentials whose access token has expired (the fake no longer takes it).
  Credentials ExpiredCredentials() {
    return Credentials{fake_.IssueAccessToken(std::chrono::milliseconds(0)), fake_.IssueRefreshToken(),
                       Now() - std::chrono::minutes(1), {}};
  }

  std::unique_ptr<GoogleDrive> Authenticated(const Credentials& credentials) {
    auto drive = std::make_unique<GoogleDrive>(deps_);
    auto st = drive->Authenticate(ctx_, credentials);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return drive;
  }

  testutil::FakeDrive fake_;
  testutil::ScopedEnv api_, accounts_, token_url_;
  Deps deps_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace nuvra::storage
