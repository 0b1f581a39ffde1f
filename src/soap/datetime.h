#pragma once
// The device's date-and-time records, the conversion of an instant to calendar fields, and the
// writing and reading of xs:dateTime and xs:duration.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam::soap {

struct Time {
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Hour", &Time::Hour),
      xml::element(kTT, "Minute", &Time::Minute),
      xml::element(kTT, "Second", &Time::Second),
  };
};

struct Date {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Year", &Date::Year),
      xml::element(kTT, "Month", &Date::Month),
      xml::element(kTT, "Day", &Date::Day),
  };
};

struct DateTime {
  soap::Time Time;
  soap::Date Date;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Time", &DateTime::Time),
      xml::element(kTT, "Date", &DateTime::Date),
  };
};

struct TimeZone {
  std::string TZ;
  static constexpr auto xmlFields = std::tuple{xml::element(kTT, "TZ", &TimeZone::TZ)};
};

struct SystemDateAndTime {
  std::string DateTimeType;
  bool DaylightSavings = false;
  soap::TimeZone TimeZone;
  DateTime UTCDateTime;
  DateTime LocalDateTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "DateTimeType", &SystemDateAndTime::DateTimeType),
      xml::element(kTT, "DaylightSavings", &SystemDateAndTime::DaylightSavings),
      xml::element(kTT, "TimeZone", &SystemDateAndTime::TimeZone),
      xml::element(kTT, "UTCDateTime", &SystemDateAndTime::UTCDateTime),
      xml::element(kTT, "LocalDateTime", &SystemDateAndTime::LocalDateTime),
  };
};

struct GetSystemDateAndTimeResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetSystemDateAndTimeResponse"};
  soap::SystemDateAndTime SystemDateAndTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("SystemDateAndTime", &GetSystemDateAndTimeResponse::SystemDateAndTime),
  };
};

// A time zone to read calendar fields in: UTC, the process's local zone as the C library knows
// it (so TZ applies), or a fixed offset east of UTC.
struct Zone {
  enum class Kind { UTC, Local, Fixed } kind = Kind::UTC;
  std::chrono::seconds offset{0};
  static Zone UTC() { return {}; }
  static Zone Local() { return {Kind::Local, {}}; }
  static Zone Fixed(std::chrono::seconds east) { return {Kind::Fixed, east}; }
};

// The calendar fields of instant `t` in `zone`; fractions of a second are dropped.
DateTime ToDateTime(std::chrono::system_clock::time_point t, Zone zone);

// The instant that calendar fields in UTC name, or none when they name no time the device's clock
// keeps: a month past 12, a day past its month's end (30 February), an hour past 23, a minute or
// second past 59, a year outside 1970 to 2199.
std::optional<std::chrono::sys_seconds> FromDateTime(const DateTime& dt);

// xs:dateTime in UTC, whole seconds, "Z" for the zone: "2026-12-21T19:12:15Z".
std::string utcTimestamp(std::chrono::system_clock::time_point t);

// The same text held in place, for answers that write it without allocating: a record field of
// this type is written as its text (xml::writeScalar's xmlText).
class UtcTimestamp {
 public:
  UtcTimestamp() = default;
  explicit UtcTimestamp(std::chrono::system_clock::time_point t);
  std::string_view xmlText() const { return {chars_.data(), size_}; }

 private:
  // Every instant a system_clock holds falls in years 1677 to 2262: four digits.
  std::array<char, 20> chars_{};
  std::size_t size_ = 0;
};

// xs:dateTime, "YYYY-MM-DDThh:mm:ss[.fff][Z|±hh:mm]", as milliseconds since 1970; without a
// zone it is read as UTC; none when it does not read. Kept in plain milliseconds: a far instant
// overflows the clock's type.
std::optional<int64_t> parseDateTime(std::string_view text);

// xs:duration as the event messages use it ("PT10S", "PT1M30.5S", "P1DT2H"); none when it does
// not read. Years and months count as 365 and 30 days.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace vcam::soap
