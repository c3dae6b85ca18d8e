// What the cloud-drive providers share about reaching their services: where
// a service's requests go, and how large one download may be.
//
// A service's address is its fixed public origin unless an address setting
// names another one (a local stand-in of the service, for tests). The setting
// replaces only the scheme, host and port; the provider's own paths follow
// unchanged. Plain http is accepted only for a loopback host, so no token
// ever travels in clear to another machine.
//
// Pure functions apart from reading the environment; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::storage {

// The largest cloud download: as large as an indexing job reads a file
// (larger files are catalogued from their listing, never downloaded).
inline constexpr std::uint64_t kMaxCloudDownloadBytes = std::uint64_t{1} << 30;

// The origin ("scheme://host[:port]", scheme and host lower-cased, a default
// port dropped) of an absolute http or https address. Refused: another
// scheme, a missing host, user info, a malformed port.
Result<std::string> OriginOf(std::string_view url);

// The origin a service's requests go to: the value of the environment
// variable `setting` (read at each call) when it is set and not empty, else
// default_origin. The setting must be an origin, optionally with a trailing
// "/", and may use plain http only with a loopback host; otherwise the error
// (kInvalidArgument) names the setting and why it is refused.
Result<std::string> ServiceOrigin(std::string_view setting, std::string_view default_origin);

// ServiceOrigin followed by path (which begins with "/").
Result<std::string> ServiceAddress(std::string_view setting, std::string_view default_origin, std::string_view path);

}  // namespace nuvra::storage
