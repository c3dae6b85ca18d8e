#include "core/storage/onedrive_seams.h"

#include "storage/onedrive.h"

namespace nuvra::core {

Result<MicrosoftTokens> RefreshOneDriveToken(const base::Context& ctx, const std::string& refresh_token,
                                             const storage::Deps& deps) {
  auto tokens = storage::RefreshMicrosoftAccessToken(ctx, refresh_token, deps);
  if (!tokens) return Fail(tokens.error());
  return MicrosoftTokens{std::move(tokens->access_token), std::move(tokens->refresh_token), tokens->expires_in};
}

Result<std::vector<FolderEntry>> ListOneDriveFolders(const base::Context& ctx, const storage::Deps& deps,
                                                     const std::string& access_token, const std::string& parent_id) {
  storage::OneDrive provider(deps);
  provider.SetAccessToken(access_token);
  auto folders = provider.ListFolders(ctx, parent_id);
  if (!folders) return Fail(folders.error());
  std::vector<FolderEntry> out;
  out.reserve(folders->size());
  for (auto& f : *folders) out.push_back(FolderEntry{std::move(f.id), std::move(f.name)});
  return out;
}

}  // namespace nuvra::core
