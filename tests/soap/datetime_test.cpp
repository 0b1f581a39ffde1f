// Reading xs:dateTime and xs:duration, beside the writing they invert.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "soap/datetime.h"

namespace vcam::soap {
namespace {

using namespace std::chrono;

TEST(DateTimeText, ReadsWhatTheWriterWrites) {
  // Both sides of a leap day, the turn of a century and of the clock's range of four-digit years.
  for (const sys_days day : {sys_days(2024y / February / 29), sys_days(2100y / March / 1),
                             sys_days(1970y / January / 1), sys_days(2262y / January / 1)}) {
    const system_clock::time_point t = day + 23h + 59min + 58s;
    const std::string text = utcTimestamp(t);
    SCOPED_TRACE(text);
    const std::optional<int64_t> read = parseDateTime(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, duration_cast<milliseconds>(t.time_since_epoch()).count());
  }
}

TEST(DateTimeText, ZonesFractionsAndRefusals) {
  const int64_t base =
      duration_cast<milliseconds>(sys_days(2026y / May / 4).time_since_epoch() + 12h).count();
  struct Case {
    std::string text;
    std::optional<int64_t> ms;  // none: refused
  };
  const Case cases[] = {
      {"2026-05-04T12:00:00Z", base},
      {"2026-05-04T12:00:00", base},  // no zone: UTC
      {"2026-05-04T12:00:00.25Z", base + 250},
      {"2026-05-04T14:30:00+02:30", base},
      {"2026-05-04T10:00:00-02:00", base},
      {"2026-05-03T36:00:00Z", std::nullopt},
      {"2026-13-04T12:00:00Z", std::nullopt},
      {"2026-05-04T12:00:00.Z", std::nullopt},
      {"2026-05-04T12:00:00+0200", std::nullopt},
      {"2026-05-04T12:00:00Zjunk", std::nullopt},
      {"2026-05-04 12:00:00Z", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDateTime(c.text), c.ms) << c.text;
}

TEST(DurationText, Units) {
  struct Case {
    std::string text;
    std::optional<milliseconds> ms;  // none: refused
  };
  const Case cases[] = {
      {"PT10S", 10s},
      {" PT1M30.5S ", 90500ms},
      {"P1DT2H", 26h},
      {"P1Y2M", days(365 + 60)},
      {"-PT1M", -1min},
      {"PT0S", 0ms},
      {"P", std::nullopt},
      {"PT", std::nullopt},
      {"P1H", std::nullopt},     // hours belong after T
      {"PT1.5M", std::nullopt},  // a fraction of seconds only
      {"PT1S2", std::nullopt},   // a number without its unit
      {"P1DT1HT1S", std::nullopt},
      {"ten seconds", std::nullopt},
      {"P99999999Y", std::nullopt},  // past any wait worth holding
  };
  for (const Case& c : cases) EXPECT_EQ(parseDuration(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace vcam::soap
