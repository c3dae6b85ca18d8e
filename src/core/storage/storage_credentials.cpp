// A location's opened credentials and its authenticated provider.
#include <fmt/format.h>

#include "apperr/http_error.h"
#include "core/app.h"
#include "core/auth/auth.h"
#include "core/storage/ssh_host_keys.h"
#include "core/storage/storage_service.h"
#include "storage/errors.h"
#include "storage/google_drive.h"
#include "storage/onedrive.h"
#include "storage/seal.h"
#include "storage/ssh.h"

namespace nuvra::core {

namespace {

// The opened secret of a sealed column; empty for NULL or empty text.
Status OpenInto(const db::String& sealed, std::string* out) {
  if (!sealed.Valid || sealed.S.empty()) return {};
  auto plain = storage::DecryptToken(sealed.S);
  if (!plain) return Fail(plain.error());
  *out = std::move(*plain);
  return {};
}

std::string TextOf(const db::String& s) { return s.Valid ? s.S : std::string(); }

}  // namespace

Result<storage::Credentials> StorageService::CredentialsFor(const base::Context& ctx,
                                                            const db::StorageLocation& row) const {
  storage::Credentials out;
  if (row.provider == storage::kKindSSH) {
    storage::SSHCredentials ssh;
    if (auto st = OpenInto(row.ssh_password_encrypted, &ssh.Password); !st) return Fail(st.error());
    if (auto st = OpenInto(row.ssh_private_key_encrypted, &ssh.PrivateKey); !st) return Fail(st.error());
    if (auto st = OpenInto(row.ssh_passphrase_encrypted, &ssh.Passphrase); !st) return Fail(st.error());
    ssh.Host = TextOf(row.ssh_host);
    ssh.Port = row.ssh_port.Valid ? row.ssh_port.N : 22;
    ssh.Username = TextOf(row.ssh_username);
    ssh.AuthType = TextOf(row.ssh_auth_type);
    ssh.RemotePath = TextOf(row.ssh_remote_path);
    auto host_key = LoadSSHHostKey(app_->db, ctx, row.id);
    if (!host_key) return Fail(host_key.error());
    ssh.HostKey = std::move(*host_key);
    out.SSH = std::move(ssh);
    return out;
  }
  if (auto st = OpenInto(row.access_token_encrypted, &out.AccessToken); !st) return Fail(st.error());
  if (auto st = OpenInto(row.refresh_token_encrypted, &out.RefreshToken); !st) return Fail(st.error());
  out.ExpiresAt = row.token_expires_at.Valid
                      ? std::chrono::time_point_cast<std::chrono::nanoseconds>(row.token_expires_at.T)
                      : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return out;
}

Result<storage::SSHCredentials> StorageService::CredentialsForTerminal(const base::Context& ctx,
                                                                       const auth::AuthenticatedUser& user,
                                                                       const std::string& location_id) const {
  auto row = FindOwnedLocation(ctx, user, location_id);
  if (!row) return Fail(row.error());
  if (row->provider != storage::kKindSSH) {
    return Fail(apperr::BadRequest(fmt::format("Storage location {} is not an SSH connection.", location_id)));
  }
  auto credentials = CredentialsFor(ctx, *row);
  if (!credentials) return Fail(credentials.error());
  return std::move(*credentials->SSH);
}

Result<std::unique_ptr<storage::Provider>> StorageService::AuthenticatedProvider(const base::Context& ctx,
                                                                                 const db::StorageLocation& row) {
  auto provider = seams_.new_provider(row.provider, app_->ProviderDeps());
  if (!provider) {
    // A kind without a provider is this location's fault; a provider that
    // cannot be made right now says why.
    if (storage::IsUnknownProvider(provider.error())) {
      return Fail(Error(fmt::format("Unknown storage provider: {}", row.provider)));
    }
    return Fail(provider.error());
  }
  AttachTokenRenewal(**provider, row);
  auto credentials =
      row.provider == storage::kKindOneDrive ? ValidOneDriveCredentials(ctx, row) : CredentialsFor(ctx, row);
  if (!credentials) return Fail(credentials.error());
  if (auto st = (*provider)->Authenticate(ctx, *credentials); !st) return Fail(st.error());
  // A location without a kept host key keeps the one its server just
  // showed, so that from now on another server is refused.
  if (credentials->SSH && credentials->SSH->HostKey.empty()) {
    if (const auto* ssh = dynamic_cast<const storage::SSH*>(provider->get()); ssh && ssh->credentials()) {
      const std::string shown = ssh->credentials()->HostKey;
      Status kept = app_->db.Tx(ctx, [&](db::Tx& tx) { return SaveSSHHostKey(tx, row.id, shown); });
      if (!kept) log_.Warn("Keeping the host key of storage location {} failed: {}", row.id, kept.error().message());
    }
  }
  return std::move(*provider);
}

void StorageService::AttachTokenRenewal(storage::Provider& provider, const db::StorageLocation& row) {
  // Drive renewals are shared by a job's file workers: they run under the
  // application's context, so that no one request's end cancels them.
  if (auto* drive = dynamic_cast<storage::GoogleDrive*>(&provider)) drive->SetRenewalContext(app_->ctx);
  if (row.provider != storage::kKindOneDrive) return;
  auto* onedrive = dynamic_cast<storage::OneDrive*>(&provider);
  if (onedrive == nullptr) return;
  // A job or a listing can outlive its access token (an hour): the
  // provider renews it through the location's row, as folder browsing does.
  onedrive->SetTokenRenewal([this, row](const base::Context& ctx, const std::string& stale_token) {
    return ValidOneDriveCredentials(ctx, row, stale_token);
  });
}

Result<std::unique_ptr<storage::Provider>> App::AuthenticatedProvider(const base::Context& ctx,
                                                                      const db::StorageLocation& row) {
  return storage->AuthenticatedProvider(ctx, row);
}

}  // namespace nuvra::core
