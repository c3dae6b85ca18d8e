// The errors that storage providers share, and the test that tells an
// authentication failure from the others.
//
// A StatusError is an Error that carries the HTTP status of a cloud drive's
// answer as its peer status; its text is the message alone. The status
// drives retries, the renewal of a refused token and "not found"; it never
// becomes the caller's answer, since a drive's 404 or 401 says nothing about
// the caller's own request. A TimeoutError has the code kTimeout and no
// status.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::storage {

// The error of an HTTP answer that is not a success.
Error StatusError(int status, std::string message);

// The status of the first StatusError in the error or the errors it wraps,
// when it is above 0.
std::optional<int> StatusOf(const Error& error);

// "<label> timed out after <ms>ms", code kTimeout.
Error TimeoutError(std::string_view label, int64_t ms);

// True when the provider error says the file is not there: the code
// kNotFound (an SFTP "no such file") or a StatusError of 404 or 410 anywhere
// in the chain. Other failures (network, permission, rate limits) say nothing
// about whether the file still exists.
bool IsNotFound(const Error& error);

// The sentinel "unknown storage provider" that New wraps with the kind.
const Error& UnknownProviderError();
// True when the error or one it wraps is that sentinel.
bool IsUnknownProvider(const Error& error);

// True when the provider error means that the stored credentials no longer
// work: its lower-cased text contains an OAuth refusal code (invalid_grant,
// invalid_client, unauthorized_client, interaction_required,
// consent_required) or the SSH text "all configured authentication methods
// failed". No error gives false.
bool IsAuthFailure(const Error& error);
bool IsAuthFailure(const std::optional<Error>& error);

}  // namespace nuvra::storage
