// Where the OneDrive provider's requests go, and the texts its operations
// share. Internal to the storage library.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::storage::internal {

inline constexpr std::string_view kGraphSetting = "NUVRA_GRAPH_URL";
inline constexpr std::string_view kGraphDefaultOrigin = "https://graph.microsoft.com";
inline constexpr std::string_view kGraphPathPrefix = "/v1.0";
inline constexpr std::string_view kMicrosoftLoginSetting = "NUVRA_MICROSOFT_LOGIN_URL";
inline constexpr std::string_view kMicrosoftLoginDefaultOrigin = "https://login.microsoftonline.com";
inline constexpr std::string_view kMicrosoftTokenPath = "/common/oauth2/v2.0/token";
inline constexpr std::string_view kMicrosoftScopes = "User.Read Files.Read offline_access";
inline constexpr std::string_view kNotAuthenticated = "Not authenticated. Call authenticate() first.";

// The Graph origin followed by "/v1.0".
Result<std::string> GraphBase();

}  // namespace nuvra::storage::internal
