#include "storage/errors.h"

#include <fmt/format.h>

#include <array>

#include "filetype/extension.h"

namespace nuvra::storage {

Error StatusError(int status, std::string message) { return Error::WithPeerStatus(std::move(message), status); }

std::optional<int> StatusOf(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const std::optional<int> status = e->peer_status()) {
      if (*status > 0) return status;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Error TimeoutError(std::string_view label, int64_t ms) {
  return Error::Timeout(fmt::format("{} timed out after {}ms", label, ms));
}

bool IsNotFound(const Error& error) {
  if (error.Is(ErrorCode::kNotFound)) return true;
  const std::optional<int> status = StatusOf(error);
  return status && (*status == 404 || *status == 410);
}

const Error& UnknownProviderError() {
  static const Error* sentinel = new Error("unknown storage provider", ErrorCode::kInvalidArgument);
  return *sentinel;
}

bool IsUnknownProvider(const Error& error) {
  const Error& sentinel = UnknownProviderError();
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == sentinel.code() && e->message() == sentinel.message()) return true;
  }
  return false;
}

bool IsAuthFailure(const Error& error) {
  static constexpr std::array<std::string_view, 6> kMarks = {
      "invalid_grant",        "invalid_client",   "unauthorized_client",
      "interaction_required", "consent_required", "all configured authentication methods failed",
  };
  const std::string text = filetype::Lower(error.message());
  for (std::string_view mark : kMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool IsAuthFailure(const std::optional<Error>& error) { return error.has_value() && IsAuthFailure(*error); }

}  // namespace nuvra::storage
