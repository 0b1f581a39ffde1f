#pragma once
// The device's date-and-time records, and the conversion of an instant to calendar fields.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam::soap {

struct Time {
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Hour", &Time::Hour),
      xml::element("Minute", &Time::Minute),
      xml::element("Second", &Time::Second),
  };
};

struct Date {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Year", &Date::Year),
      xml::element("Month", &Date::Month),
      xml::element("Day", &Date::Day),
  };
};

struct DateTime {
  soap::Time Time;
  soap::Date Date;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Time", &DateTime::Time),
      xml::element("Date", &DateTime::Date),
  };
};

struct TimeZone {
  std::string TZ;
  static constexpr auto xmlFields = std::tuple{xml::element("TZ", &TimeZone::TZ)};
};

struct SystemDateAndTime {
  std::string DateTimeType;
  bool DaylightSavings = false;
  soap::TimeZone TimeZone;
  DateTime UTCDateTime;
  DateTime LocalDateTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("DateTimeType", &SystemDateAndTime::DateTimeType),
      xml::element("DaylightSavings", &SystemDateAndTime::DaylightSavings),
      xml::element("TimeZone", &SystemDateAndTime::TimeZone),
      xml::element("UTCDateTime", &SystemDateAndTime::UTCDateTime),
      xml::element("LocalDateTime", &SystemDateAndTime::LocalDateTime),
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

}  // namespace vcam::soap
