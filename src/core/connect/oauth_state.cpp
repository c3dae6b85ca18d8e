#include "core/connect/oauth_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <vector>

#include "base/base64.h"
#include "config/env.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "jsutil/text.h"

namespace nuvra::core {
namespace {

Result<std::string> StateSecret() {
  std::string secret = config::Get(kStateSecretSetting);
  if (secret.empty()) return Fail(Error("STATE_SECRET is not set - see .env"));
  return secret;
}

std::string HMACSHA256(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Hex digits of either case; none for an odd length or any other character.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

int64_t EpochMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Error FieldTypeError(std::string_view field, std::string_view type) {
  return Error(std::string("json: cannot unmarshal state field ") + std::string(field) + " into " + std::string(type));
}

// Keys match without regard to ASCII case (the last match wins); unknown
// keys and nulls are passed over.
Result<StatePayload> DecodePayload(std::string_view json) {
  auto v = jsonobj::ParseValue(json);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("json: cannot unmarshal state payload: not an object"));
  StatePayload p;
  for (const auto& [key, value] : v->members()) {
    if (value.is_null()) continue;
    if (jsutil::EqualFoldASCII(key, "userId")) {
      if (!value.is_string()) return Fail(FieldTypeError("userId", "string"));
      p.user_id = value.string_value();
    } else if (jsutil::EqualFoldASCII(key, "client")) {
      if (!value.is_string()) return Fail(FieldTypeError("client", "string"));
      p.client = value.string_value();
    } else if (jsutil::EqualFoldASCII(key, "exp")) {
      std::optional<int64_t> exp = value.is_number() ? value.AsInt64() : std::nullopt;
      if (!exp) return Fail(FieldTypeError("exp", "int64"));
      p.exp = *exp;
    }
  }
  return p;
}

}  // namespace

std::string_view StateClient(std::string_view requested) {
  return requested == kClientElectron ? kClientElectron : kClientWeb;
}

Result<std::string> SignState(std::string_view user_id, std::string_view client, const WallClock& now) {
  auto secret = StateSecret();
  if (!secret) return Fail(secret.error());
  jsonobj::Writer w;
  w.BeginObject();
  w.Key("userId").String(user_id);
  w.Key("client").String(client);
  w.Key("exp").Int(EpochMillis(now() + kStateLifetime));
  w.EndObject();
  std::string encoded = base::Base64URLEncode(w.str());
  const std::string signature = Hex(HMACSHA256(*secret, encoded));
  return encoded + "." + signature;
}

Result<StatePayload> VerifyState(std::string_view state, const WallClock& now) {
  const size_t dot = state.find('.');
  if (dot == std::string_view::npos) return Fail(Error("Malformed state"));
  const std::string_view encoded = state.substr(0, dot);
  std::string_view signature = state.substr(dot + 1);
  // Parts after the second are not part of the signature.
  if (size_t next = signature.find('.'); next != std::string_view::npos) signature = signature.substr(0, next);
  if (encoded.empty() || signature.empty()) return Fail(Error("Malformed state"));

  auto secret = StateSecret();
  if (!secret) return Fail(secret.error());

  const std::string expected = HMACSHA256(*secret, encoded);
  const std::optional<std::string> given = DecodeHex(signature);
  if (!given || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return Fail(Error("Invalid state signature"));
  }

  std::string_view unpadded = encoded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  const std::optional<std::string> json = base::Base64URLDecode(unpadded);
  if (!json) return Fail(Error("illegal base64 data in state payload"));
  auto payload = DecodePayload(*json);
  if (!payload) return Fail(payload.error());
  if (payload->exp < EpochMillis(now())) return Fail(Error("State has expired"));
  return payload;
}

}  // namespace nuvra::core
