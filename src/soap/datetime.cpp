#include "soap/datetime.h"

#include <ctime>

namespace vcam::soap {
namespace {

// Calendar fields by the proleptic Gregorian arithmetic of <chrono>: no C library call, so no
// time zone lock and no locale on the answer path.
DateTime civil(std::chrono::sys_seconds whole) {
  using namespace std::chrono;
  const sys_days day = floor<days>(whole);
  const year_month_day ymd{day};
  const int64_t ofDay = (whole - day).count();
  DateTime dt;
  dt.Time = {ofDay / 3600, ofDay % 3600 / 60, ofDay % 60};
  dt.Date = {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
  return dt;
}

char* twoDigits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

DateTime ToDateTime(std::chrono::system_clock::time_point t, Zone zone) {
  using namespace std::chrono;
  const sys_seconds whole = floor<seconds>(t);
  switch (zone.kind) {
    case Zone::Kind::UTC:
      return civil(whole);
    case Zone::Kind::Fixed:
      return civil(whole + zone.offset);
    case Zone::Kind::Local:
      break;
  }
  // The local zone is the C library's, TZ and its rules included.
  const auto seconds = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm fields{};
  localtime_r(&seconds, &fields);
  DateTime dt;
  dt.Time = {fields.tm_hour, fields.tm_min, fields.tm_sec};
  dt.Date = {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
  return dt;
}

UtcTimestamp::UtcTimestamp(std::chrono::system_clock::time_point t) {
  const DateTime dt = ToDateTime(t, Zone::UTC());
  char* p = chars_.data();
  p = twoDigits(p, dt.Date.Year / 100);
  p = twoDigits(p, dt.Date.Year % 100);
  *p++ = '-';
  p = twoDigits(p, dt.Date.Month);
  *p++ = '-';
  p = twoDigits(p, dt.Date.Day);
  *p++ = 'T';
  p = twoDigits(p, dt.Time.Hour);
  *p++ = ':';
  p = twoDigits(p, dt.Time.Minute);
  *p++ = ':';
  p = twoDigits(p, dt.Time.Second);
  *p++ = 'Z';
  size_ = static_cast<std::size_t>(p - chars_.data());
}

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  return std::string(UtcTimestamp(t).xmlText());
}

}  // namespace vcam::soap
