#include "storage/errors.h"

#include <gtest/gtest.h>

namespace nuvra::storage {
namespace {

TEST(ErrorsTest, IsAuthFailure) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Google Drive authentication failed: oauth2: \"invalid_grant\" \"Token has been expired or revoked.\"", true},
      {"All configured authentication methods failed", true},
      {"SSH authentication failed: getConnection: ALL CONFIGURED AUTHENTICATION METHODS FAILED", true},
      {"invalid_client", true},
      {"AADSTS65001: unauthorized_client", true},
      {"interaction_required", true},
      {"Consent_Required", true},
      {"connect ECONNREFUSED 10.0.0.1:22", false},
      {"Graph API returned 401: InvalidAuthenticationToken", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsAuthFailure(Error(text)), want) << text;
  EXPECT_FALSE(IsAuthFailure(std::optional<Error>()));
  EXPECT_TRUE(IsAuthFailure(std::optional<Error>(Error("invalid_grant"))));
  EXPECT_TRUE(IsAuthFailure(Error::Wrap(Error("invalid_grant"), "refresh")));
}

TEST(ErrorsTest, IsNotFoundOnlyForAMissingFile) {
  const std::vector<std::pair<Error, bool>> cases = {
      {Error::NotFound("sftp.stat /srv/a.txt: no such file"), true},
      {Error::Wrap(Error::NotFound("sftp.stat /srv/a.txt: no such file"), "get metadata"), true},
      {StatusError(404, "File not found: abc"), true},
      {StatusError(410, "Gone"), true},
      {Error::WithCause("Graph API: itemNotFound", StatusError(404, "itemNotFound")), true},
      {StatusError(403, "The user does not have sufficient permissions"), false},
      {StatusError(500, "Internal Error"), false},
      {StatusError(429, "Too Many Requests"), false},
      {Error::IO("sftp.stat /srv/a.txt: permission denied"), false},
      {TimeoutError("sftp.stat", 15000), false},
      // A text that merely mentions 404 is not a status.
      {Error("connect ECONNREFUSED 10.0.0.404:22"), false},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(IsNotFound(error), want) << error.message();
}

}  // namespace
}  // namespace nuvra::storage
