// The signed OAuth state of a cloud-drive connection: it names the user who
// asked and the kind of client, and is valid for kStateLifetime. Nothing
// about a state is stored; its HMAC-SHA256 under STATE_SECRET (read from the
// environment at every call) is what makes it trustworthy, so a callback can
// believe the user it names.
//
// Form: base64url without padding of {"userId","client","exp"} (exp in
// milliseconds since the epoch), ".", and the lower-case hex HMAC of that
// base64 text. The signature is checked in constant time.
//
// Pure functions apart from the environment and the given clock; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "core/clock.h"

namespace nuvra::core {

inline constexpr std::chrono::milliseconds kStateLifetime{10 * 60 * 1000};
inline constexpr std::string_view kStateSecretSetting = "STATE_SECRET";

inline constexpr std::string_view kClientElectron = "electron";
inline constexpr std::string_view kClientWeb = "web";

struct StatePayload {
  std::string user_id;  // "userId"
  std::string client;   // "client": "electron" or "web"
  int64_t exp = 0;      // "exp": expiry, milliseconds since the epoch
};

// The client a state is signed for: "electron" only for exactly that text.
std::string_view StateClient(std::string_view requested);

// The state for the user and client, expiring kStateLifetime after now().
// Fails with "STATE_SECRET is not set - see .env" when the secret is unset
// or empty.
Result<std::string> SignState(std::string_view user_id, std::string_view client, const WallClock& now);

// The payload of a state this backend signed and that has not expired at
// now() (an expiry equal to the current millisecond passes). Errors, in the
// order checked: "Malformed state", the secret's error, "Invalid state
// signature", the payload's decoding error, "State has expired".
Result<StatePayload> VerifyState(std::string_view state, const WallClock& now);

}  // namespace nuvra::core
