#include "soap/datetime.h"

#include <cstdio>
#include <ctime>

namespace vcam::soap {

DateTime ToDateTime(std::chrono::system_clock::time_point t, Zone zone) {
  using namespace std::chrono;
  sys_seconds whole = floor<seconds>(t);
  std::time_t seconds = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm fields{};
  switch (zone.kind) {
    case Zone::Kind::UTC:
      gmtime_r(&seconds, &fields);
      break;
    case Zone::Kind::Local:
      localtime_r(&seconds, &fields);
      break;
    case Zone::Kind::Fixed: {
      std::time_t shifted = seconds + static_cast<std::time_t>(zone.offset.count());
      gmtime_r(&shifted, &fields);
      break;
    }
  }
  int64_t ofDay = fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
  DateTime dt;
  dt.Time = {ofDay / 3600, ofDay % 3600 / 60, ofDay % 60};
  dt.Date = {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
  return dt;
}

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  const DateTime dt = ToDateTime(t, Zone::UTC());
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(dt.Date.Year), static_cast<long long>(dt.Date.Month),
                static_cast<long long>(dt.Date.Day), static_cast<long long>(dt.Time.Hour),
                static_cast<long long>(dt.Time.Minute), static_cast<long long>(dt.Time.Second));
  return text;
}

}  // namespace vcam::soap
