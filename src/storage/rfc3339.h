// RFC 3339 times as the cloud drives write them ("2024-03-05T14:07:09Z",
// "2024-03-05T14:07:09.042+01:00"). Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "storage/records.h"

namespace nuvra::storage {

// The instant of an RFC 3339 date and time with an optional fraction of 1 to
// 9 digits and a zone of "Z" or "+hh:mm" / "-hh:mm"; nullopt for any other
// text, including impossible dates and times.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace nuvra::storage
