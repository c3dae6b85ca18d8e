// The storage service's OneDrive calls over the OneDrive provider: the
// token renewal and the folder picker, as the container installs them.
#pragma once

#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/storage/storage_records.h"
#include "core/storage/storage_seams.h"
#include "storage/records.h"

namespace nuvra::core {

// Renews a OneDrive access token with the refresh token.
Result<MicrosoftTokens> RefreshOneDriveToken(const base::Context& ctx, const std::string& refresh_token,
                                             const storage::Deps& deps);

// The subfolders of a OneDrive folder (the root for an empty id), listed by
// a provider given the access token directly.
Result<std::vector<FolderEntry>> ListOneDriveFolders(const base::Context& ctx, const storage::Deps& deps,
                                                     const std::string& access_token, const std::string& parent_id);

}  // namespace nuvra::core
