#include "storage/rfc3339.h"

#include <gtest/gtest.h>

namespace nuvra::storage {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, Parses) {
  const Time base = sys_days{2024y / May / 6} + 7h + 8min + 9s;
  struct Case {
    const char* text;
    std::optional<Time> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-06T07:08:09Z", base},
      {"2024-05-06T07:08:09.123Z", base + 123ms},
      {"2024-05-06T07:08:09.000000001Z", base + 1ns},
      {"2024-05-06T09:08:09+02:00", base},
      {"2024-05-06T06:38:09.5-00:30", base + 500ms},
      {"2024-05-06t07:08:09z", base},
      {"2023-11-14T22:13:20Z", Time(seconds(1700000000))},
      {"", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"2024-05-06T07:08:09", std::nullopt},
      {"2024-05-06 07:08:09Z", std::nullopt},
      {"2024-02-30T07:08:09Z", std::nullopt},
      {"2024-05-06T24:08:09Z", std::nullopt},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-05-06T07:08:09.1234567890Z", std::nullopt},
      {"2024-05-06T07:08:09+0200", std::nullopt},
      {"2024-05-06T07:08:09Zjunk", std::nullopt},
      {"2O24-05-06T07:08:09Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace nuvra::storage
