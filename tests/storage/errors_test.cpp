#include "storage/errors.h"

#include <gtest/gtest.h>

#include "apperr/http_error.h"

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

// A drive's status is the provider's business: callers get the unexpected
// error's body, whether the StatusError stands alone or is wrapped.
TEST(ErrorsTest, StatusErrorIsNoAnswerForTheCaller) {
  for (const Error& error : {StatusError(404, "Graph API returned 404: {\"error\":{\"code\":\"itemNotFound\"}}"),
                             StatusError(401, "Invalid Credentials"),
                             Error::WithCause("Failed to download file from OneDrive: Graph API returned 404",
                                              StatusError(404, "Graph API returned 404"))}) {
    EXPECT_EQ(error.FindHTTP(), nullptr) << error.message();
    const apperr::Body body = apperr::ToBody(error, "rid");
    EXPECT_EQ(body.statusCode, 500) << error.message();
    EXPECT_EQ(std::get<std::string>(body.message), "Internal server error") << error.message();
    // The status stays for the provider's own decisions.
    EXPECT_TRUE(StatusOf(error).has_value()) << error.message();
  }
  EXPECT_EQ(StatusOf(Error::Wrap(StatusError(503, "busy"), "listing")), 503);
  EXPECT_EQ(StatusOf(apperr::NotFound("File f not found")), std::nullopt);  // a caller's answer is no drive status
}

}  // namespace
}  // namespace nuvra::storage
