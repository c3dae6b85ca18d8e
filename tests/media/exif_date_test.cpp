// EXIF dates and the zone inference, run with the process in a zone far from
// UTC so that a fixed zone and the local one cannot be confused.
#include <gtest/gtest.h>

#include <ctime>

#include "jsutil/date.h"
#include "media/exif_date.h"
#include "testutil/testutil.h"

namespace nuvra::media {
namespace {

// An empty result is shown as "none" so that table rows can expect a failed parse as a plain
// string.
std::string ISO(const std::optional<jsutil::Time>& t) { return t ? jsutil::ISO(*t) : "none"; }

class ExifDateTest : public ::testing::Test {
 protected:
  // The ScopedEnv member is built before SetUp runs, so this tzset already sees TZ set to
  // Asia/Kolkata.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  testutil::ScopedEnv tz_{"TZ", "Asia/Kolkata"};  // +05:30, no daylight saving
};

TEST_F(ExifDateTest, ParseTable) {
  struct Case {
    const char* text;
    std::optional<FixedZone> zone;
    const char* want;
  };
  // Worked rows: February 30 rolls over to March 2, and 10:00 at local +05:30 is 04:30Z. A zone
  // written in the text wins over the given one, so +0130 turns 10:00 into 08:30Z. The nine-digit
  // fraction is cut to milliseconds.
  const Case cases[] = {
      {"2021:02:30 10:00:00", std::nullopt, "2021-03-02T04:30:00.000Z"},  // rolls over, local zone
      {"2021:05:01 10:00", FixedZone{0}, "2021-05-01T10:00:00.000Z"},    // no seconds
      {"2021:05:01T10:00:00.5+0130", FixedZone{0}, "2021-05-01T08:30:00.500Z"},
      {"2021:05:01 10:00:00.123456789Z", FixedZone{3600}, "2021-05-01T10:00:00.123Z"},
      {"2021:05:01 10:00:00 -02:00 trailing", std::nullopt, "2021-05-01T12:00:00.000Z"},
      {"2021:05:01 10:00:00+99", FixedZone{7200}, "2021-05-01T08:00:00.000Z"},  // unreadable zone: the given one
      {"0000:01:01 00:00:00", FixedZone{0}, "none"},
      {"2021:13:01 00:00:00", FixedZone{0}, "none"},
      {"2021:01:32 00:00:00", FixedZone{0}, "none"},
      {" 2021:05:01 10:00:00", FixedZone{0}, "none"},
      {"2021-05-01 10:00:00", FixedZone{0}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(ISO(ParseExifDate(c.text, c.zone)), c.want) << c.text;
}

TEST_F(ExifDateTest, ParseZone) {
  // Blanks around the zone are accepted. The hour needs two digits. -0530 gives -(5·3600 + 30·60)
  // = -19800.
  EXPECT_EQ(ParseZone("Z"), FixedZone{0});
  EXPECT_EQ(ParseZone(" +02:00 "), FixedZone{7200});
  EXPECT_EQ(ParseZone("-0530"), FixedZone{-19800});
  EXPECT_FALSE(ParseZone("+2:00"));
  EXPECT_FALSE(ParseZone("z"));
  EXPECT_FALSE(ParseZone(""));
}

TEST_F(ExifDateTest, InferZoneTable) {
  struct Case {
    const char* name;
    ImageInfo info;
    std::optional<FixedZone> want;
  };
  auto info = [](std::string original, std::string gps, std::string offset = "", std::string create = "") {
    ImageInfo i;
    i.date_time_original = std::move(original);
    i.gps_date_time = std::move(gps);
    i.offset_time_original = std::move(offset);
    i.create_date = std::move(create);
    return i;
  };
  // A GPS offset is rounded to quarter hours: 14:00:07 against 12:00:00 gives 7200, and 5h44m
  // gives 5h45m = 20700. A gap of 7m30s lies halfway between two steps and takes 0. CreateDate
  // 09:00 against GPS 12:00 gives -10800.
  const Case cases[] = {
      {"offset wins over GPS", info("2021:05:01 14:00:07", "2021:05:01 12:00:00", "+02:00"), FixedZone{7200}},
      {"GPS clock, two hours", info("2021:05:01 14:00:07", "2021:05:01 12:00:00"), FixedZone{7200}},
      {"GPS clock, quarter hours", info("2021:05:01 17:44:00", "2021:05:01 12:00:00"), FixedZone{20700}},
      {"fifteen hours ahead", info("2021:05:02 03:00:00", "2021:05:01 12:00:00"), std::nullopt},
      {"own zone passed over for CreateDate",
       info("2021:05:01 14:00:00+01:00", "2021:05:01 12:00:00", "", "2021:05:01 09:00:00"), FixedZone{-10800}},
      {"no GPS", info("2021:05:01 14:00:07", ""), std::nullopt},
      {"tie takes the lower offset", info("2021:05:01 12:07:30", "2021:05:01 12:00:00"), FixedZone{0}},
  };
  for (const Case& c : cases) EXPECT_EQ(InferZone(c.info), c.want) << c.name;
  // An unreadable OffsetTimeOriginal falls through to OffsetTimeDigitized.
  ImageInfo digitized;
  digitized.offset_time_original = "bad";
  digitized.offset_time_digitized = "-03:00";
  EXPECT_EQ(InferZone(digitized), FixedZone{-10800});
}

}  // namespace
}  // namespace nuvra::media
