#pragma once
// Time zones as POSIX TZ strings name them ("CET-1CEST,M3.5.0,M10.5.0/3", "UTC+05:30"): reading
// one, and the offset from UTC it gives at an instant. No C library call and no zone database,
// so a camera's zone is its own and never the process's.

#include <chrono>
#include <optional>
#include <string_view>

namespace vcam::soap {

struct PosixTimeZone {
  // A day of the year on which daylight time starts or ends, and the local time of day it does.
  struct Transition {
    enum class Kind { Julian, ZeroBased, MonthWeekDay };
    Kind kind = Kind::MonthWeekDay;
    int day = 0;    // Julian: 1..365, 29 February never counted; ZeroBased: 0..365; else weekday
    int week = 0;   // MonthWeekDay: 1..5, 5 the last such weekday of the month
    int month = 0;  // MonthWeekDay: 1..12
    std::chrono::seconds time{7200};
  };
  struct Daylight {
    std::chrono::seconds east{0};
    Transition start;
    Transition end;
  };
  // East of UTC, as the calendar adds them; the text writes them west ("CET-1" is an hour east).
  std::chrono::seconds standardEast{0};
  std::optional<Daylight> daylight;
};

// The zone `text` names, or none when it is not one: a standard name and offset, optionally a
// daylight name, offset and rules. A daylight name without rules takes "M3.2.0,M11.1.0", as the
// GNU C library has it. A bare "UTC" or "GMT" is read as UTC, which POSIX leaves open.
std::optional<PosixTimeZone> parsePosixTimeZone(std::string_view text);

// The offset east of UTC in force at `t`: the daylight one only when `daylightSavings` is set and
// the zone has one and `t` falls within it.
std::chrono::seconds offsetAt(const PosixTimeZone& zone, std::chrono::system_clock::time_point t,
                              bool daylightSavings);

}  // namespace vcam::soap
