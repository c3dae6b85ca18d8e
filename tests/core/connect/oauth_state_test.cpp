// The signed state of a cloud-drive connection, against a clock the test
// sets: its lifetime to the millisecond, refused changes, accepted forms and
// the missing secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "core/connect/oauth_state.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

// A clock that stands wherever the test puts it.
class SetClock {
 public:
  // Holds milliseconds since the epoch in an atomic. The function clock() returns reads it on
  // every call, so Set moves a clock that was already handed out. That function captures this, so
  // the SetClock must outlive it.
  explicit SetClock(int64_t ms) : ms_(ms) {}
  WallClock clock() const {
    return [this] { return Clock::time_point(milliseconds(ms_.load())); };
  }
  void Set(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_;
};

// A fixed instant in milliseconds. Its nonzero millisecond part makes the expiry checks exact to
// the millisecond.
constexpr int64_t kT = 1'765'000'000'123;

class OAuthStateTest : public ::testing::Test {
 protected:
  // Every test runs with this secret set and the clock standing at kT.
  testutil::ScopedEnv secret_{"STATE_SECRET", "test-state-secret"};
  SetClock at_{kT};
};

// A signing failure is reported in the test and yields an empty string.
std::string Sign(const WallClock& clock, std::string_view user = "user-1", std::string_view client = "electron") {
  auto state = SignState(user, client, clock);
  EXPECT_TRUE(state.has_value()) << state.error().message();
  return state ? *state : std::string();
}

std::string Outcome(const Result<StatePayload>& r) { return r ? "ok" : r.error().message(); }

TEST_F(OAuthStateTest, ValidThroughTenMinutesToTheMillisecond) {
  const std::string state = Sign(at_.clock());
  // The payload is the documented JSON, in base64url without padding.
  const std::string encoded = state.substr(0, state.find('.'));
  EXPECT_EQ(base::Base64URLDecode(encoded).value_or("?"),
            R"({"userId":"user-1","client":"electron","exp":)" + std::to_string(kT + 600'000) + "}");
  EXPECT_EQ(encoded.find('='), std::string::npos);
  EXPECT_EQ(state.size() - encoded.size() - 1, 64u);  // hex HMAC-SHA256

  struct Case {
    int64_t at;
    std::string outcome;
  };
  // The state is valid up to and including exp and expired one millisecond after.
  const Case cases[] = {
      {kT, "ok"},
      {kT + 600'000, "ok"},
      {kT + 600'001, "State has expired"},
      {kT + 3'600'000, "State has expired"},
  };
  for (const Case& c : cases) {
    at_.Set(c.at);
    auto payload = VerifyState(state, at_.clock());
    EXPECT_EQ(Outcome(payload), c.outcome) << "at T+" << c.at - kT;
    if (payload) {
      EXPECT_EQ(payload->user_id, "user-1");
      EXPECT_EQ(payload->client, "electron");
      EXPECT_EQ(payload->exp, kT + 600'000);
    }
  }
  // A state may be used again within its time.
  at_.Set(kT + 1);
  EXPECT_EQ(Outcome(VerifyState(state, at_.clock())), "ok");
}

TEST_F(OAuthStateTest, ChangesAndOtherFormsOfTheSignature) {
  const std::string state = Sign(at_.clock());
  const size_t dot = state.find('.');
  // Swaps a character for a, or for b if it already is a, changing it while keeping the length.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'a' ? 'b' : 'a';
    return s;
  };
  std::string upper = state;
  // Upper-cases only the signature, after the dot.
  for (size_t i = dot + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A payload signed with the right key but another user is a new state:
  // only the secret makes one.
  std::string forged = base::Base64URLEncode(R"({"userId":"mallory","client":"web","exp":99999999999999})");
  forged += state.substr(dot);

  struct Case {
    const char* name;
    std::string state;
    std::string outcome;
  };
  // Hex is compared without regard to case, and anything after a second dot is ignored. Any
  // change, shortening or non-hex digit in either part fails the signature. An empty part or a
  // missing dot is rejected as malformed instead.
  const Case cases[] = {
      {"as signed", state, "ok"},
      {"upper-case hex", upper, "ok"},
      {"parts after the second ignored", state + ".extra", "ok"},
      {"payload changed at its start", flip(state, 0), "Invalid state signature"},
      {"payload changed at its end", flip(state, dot - 1), "Invalid state signature"},
      {"signature changed at its start", flip(state, dot + 1), "Invalid state signature"},
      {"signature changed at its end", flip(state, state.size() - 1), "Invalid state signature"},
      {"signature cut short", state.substr(0, state.size() - 2), "Invalid state signature"},
      {"signature not hex", state.substr(0, state.size() - 1) + "g", "Invalid state signature"},
      {"signature of odd length", state.substr(0, state.size() - 1), "Invalid state signature"},
      {"another user's payload", forged, "Invalid state signature"},
      {"abc.", "abc.", "Malformed state"},
      {".abc", ".abc", "Malformed state"},
      {"no dot", "abc", "Malformed state"},
      {"empty", "", "Malformed state"},
      {"empty middle part", "abc..def", "Malformed state"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(VerifyState(c.state, at_.clock())), c.outcome) << c.name;
}

TEST_F(OAuthStateTest, AStateOfAnotherSecretIsRefused) {
  const std::string state = Sign(at_.clock());
  // Changing the secret after signing makes the earlier state fail its signature.
  testutil::ScopedEnv other("STATE_SECRET", "another-secret");
  EXPECT_EQ(Outcome(VerifyState(state, at_.clock())), "Invalid state signature");
}

TEST_F(OAuthStateTest, WithoutTheSecretNothingIsSignedOrVerified) {
  const std::string state = Sign(at_.clock());
  // nullptr unsets the variable and "" sets it empty; both count as missing.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    testutil::ScopedEnv unset("STATE_SECRET", value ? std::optional<std::string>(value) : std::nullopt);
    auto signed_state = SignState("user-1", "web", at_.clock());
    ASSERT_FALSE(signed_state.has_value());
    EXPECT_EQ(signed_state.error().message(), "STATE_SECRET is not set - see .env");
    EXPECT_EQ(Outcome(VerifyState(state, at_.clock())), "STATE_SECRET is not set - see .env");
    // The shape is checked first.
    EXPECT_EQ(Outcome(VerifyState("abc.", at_.clock())), "Malformed state");
  }
}

TEST_F(OAuthStateTest, OnlyExactlyElectronIsTheDesktopClient) {
  struct Case {
    std::string requested;
    std::string_view client;
  };
  // Only the exact lowercase "electron" maps to electron. Other case, trailing space, empty text
  // and other names all give web, and the signed state carries the mapped value.
  const Case cases[] = {{"electron", "electron"}, {"Electron", "web"}, {"", "web"},
                        {"web", "web"},           {"electron ", "web"}, {"mobile", "web"}};
  for (const Case& c : cases) {
    EXPECT_EQ(StateClient(c.requested), c.client) << '"' << c.requested << '"';
    auto payload = VerifyState(Sign(at_.clock(), "u", StateClient(c.requested)), at_.clock());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->client, c.client);
  }
}

// A payload written by another writer of the same form, signed here with
// the test's secret.
std::string HandSigned(const std::string& json, const std::string& secret, bool padded = false) {
  // Padding brings the length up to a multiple of four; for example, a length of 10 gets (4 - 2) %
  // 4 = 2 '=' characters, and a multiple of four gets none.
  std::string encoded = base::Base64URLEncode(json);
  if (padded) encoded += std::string((4 - encoded.size() % 4) % 4, '=');
  // Signs the encoded text, padding included, with HMAC-SHA256 under the given secret. Each byte
  // is written as two lowercase hex digits, high half first.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 15]);
  }
  return encoded + "." + hex;
}

TEST_F(OAuthStateTest, HandWrittenPayloads) {
  const std::string exp = std::to_string(kT + 1000);
  struct Case {
    const char* name;
    std::string json;
    bool padded;
    std::string outcome;
    std::string user;
  };
  // Key names match regardless of case, unknown keys are ignored, and padded base64 is accepted. A
  // payload with no exp counts as expired.
  const Case cases[] = {
      {"keys in other cases", R"({"USERID":"u7","Client":"web","EXP":)" + exp + "}", false, "ok", "u7"},
      {"unknown keys ignored", R"({"userId":"u8","client":"web","exp":)" + exp + R"(,"nonce":"x"})", false, "ok",
       "u8"},
      {"padded base64", R"({"userId":"u9","client":"web","exp":)" + exp + "}", true, "ok", "u9"},
      {"expiry in the past", R"({"userId":"u","client":"web","exp":)" + std::to_string(kT - 1) + "}", false,
       "State has expired", ""},
      {"no expiry", R"({"userId":"u","client":"web"})", false, "State has expired", ""},
  };
  for (const Case& c : cases) {
    auto payload = VerifyState(HandSigned(c.json, "test-state-secret", c.padded), at_.clock());
    EXPECT_EQ(Outcome(payload), c.outcome) << c.name;
    if (payload) {
      EXPECT_EQ(payload->user_id, c.user) << c.name;
    }
  }
  // A payload that is not the record fails with the reader's error.
  for (const char* json : {"[1]", "not json", R"({"exp":"soon"})", R"({"userId":5})"}) {
    auto payload = VerifyState(HandSigned(json, "test-state-secret"), at_.clock());
    ASSERT_FALSE(payload.has_value()) << json;
    EXPECT_NE(payload.error().message(), "Invalid state signature") << json;
  }
}

}  // namespace
}  // namespace nuvra::core
