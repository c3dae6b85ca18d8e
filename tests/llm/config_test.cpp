#include "llm/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace nuvra::llm {
namespace {

using testutil::ScopedEnv;

TEST(LoadConfigTest, DefaultsWhenUnsetOrEmpty) {
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv url("LLM_URL", v), model("LLM_MODEL", v), key("LLM_API_KEY", v), timeout("LLM_TIMEOUT_MS", v);
    Config c = LoadConfig();
    EXPECT_EQ(c.base_url, "http://127.0.0.1:11434");
    EXPECT_EQ(c.model, "");
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(8000));
  }
}

TEST(LoadConfigTest, ValuesAsGiven) {
  ScopedEnv url("LLM_URL", "http://10.1.2.3:8080/base/");
  ScopedEnv model("LLM_MODEL", "llama3:8b");
  ScopedEnv key("LLM_API_KEY", "sk-1");
  ScopedEnv timeout("LLM_TIMEOUT_MS", "1500");
  Config c = LoadConfig();
  EXPECT_EQ(c.base_url, "http://10.1.2.3:8080/base/");  // no "/" trimmed
  EXPECT_EQ(c.model, "llama3:8b");
  EXPECT_EQ(c.api_key, "sk-1");
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(1500));
}

TEST(LoadConfigTest, TimeoutRule) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  for (const Case& c : {Case{"0", 8000}, Case{"abc", 8000}, Case{"-5", 8000}, Case{" 250ms", 250}, Case{"+90", 90},
                        Case{"99999999999999", 24LL * 3600 * 1000}}) {
    SCOPED_TRACE(c.text);
    ScopedEnv timeout("LLM_TIMEOUT_MS", c.text);
    EXPECT_EQ(LoadConfig().timeout.count(), c.ms);
  }
}

TEST(RedactURLTest, DropsUserInformation) {
  EXPECT_EQ(RedactURL("http://user:secret@host:1/x"), "http://host:1/x");
  EXPECT_EQ(RedactURL("https://token@host"), "https://host");
  EXPECT_EQ(RedactURL("http://host:1/a@b"), "http://host:1/a@b");
  EXPECT_EQ(RedactURL("http://127.0.0.1:11434"), "http://127.0.0.1:11434");
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

}  // namespace
}  // namespace nuvra::llm
