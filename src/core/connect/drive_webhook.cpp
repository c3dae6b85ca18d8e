#include "core/connect/drive_webhook.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "apperr/http_error.h"
#include "core/app.h"
#include "db/helpers.h"

namespace nuvra::core {
namespace {

bool SameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

DriveWebhook::DriveWebhook(App* app) : app_(app) {
  apply_ = [](const db::StorageLocation& location, const logx::Logger& log) {
    log.Warn("No Drive change reader to run for location {}; the next poll picks the changes up", location.id);
  };
}

Result<WebhookOK> DriveWebhook::HandleNotification(const base::Context& ctx, const std::string& channel_id,
                                                   const std::string& token,
                                                   const std::string& resource_state) const {
  if (channel_id.empty()) return Fail(apperr::NotFound("Missing channel id"));
  std::optional<db::StorageLocation> location;
  auto row = app_->db.QueryRow(
      ctx, fmt::format("SELECT {} FROM \"storage_locations\" WHERE \"webhook_id\" = ?", db::kStorageLocationColumns),
      {channel_id});
  if (row) {
    auto scanned = db::ScanStorageLocation(*row);
    if (!scanned) return Fail(scanned.error());
    location = std::move(*scanned);
  } else if (!db::IsNotFound(row.error())) {
    return Fail(row.error());
  }
  const bool accepted = location && location->webhook_channel_token.Valid &&
                        !location->webhook_channel_token.S.empty() && !token.empty() &&
                        SameToken(location->webhook_channel_token.S, token);
  if (!accepted) {
    log_.Warn("Rejected Drive webhook notification for channel {}: unknown channel or invalid token", channel_id);
    return Fail(apperr::NotFound("Unknown channel"));
  }
  if (resource_state != "sync") {
    if (location->drive_page_token.Valid && !location->drive_page_token.S.empty()) {
      apply_(*location, log_);
    } else {
      log_.Warn(
          "Drive webhook fired for location {} with no stored page token - skipping until the next poll "
          "re-establishes one",
          location->id);
    }
  }
  return WebhookOK{true};
}

}  // namespace nuvra::core
