/*
 * Converts between instants, calendar fields and the text of xs:dateTime and xs:duration. Writing
 * goes from an instant through ToDateTime to fields and then to digits; only the local zone calls
 * the C library for its fields. The ways back differ in strictness: FromDateTime refuses a date
 * the calendar lacks, while parseDateTime lets an overlong day run into the next month. Malformed
 * input gives an empty optional.
 */
#include "soap/datetime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "xml/numbers.h"

namespace vcam::soap {
namespace {

// Calendar fields by the proleptic Gregorian arithmetic of <chrono>, both ways: no C library
// call, so no time zone lock and no locale on the answer path.
DateTime civil(std::chrono::sys_seconds whole) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps the time of day within 0 to 86399 before 1970 too; 69135
  // seconds then split into 19:12:15.
  const sys_days day = floor<days>(whole);
  const year_month_day ymd{day};
  const int64_t ofDay = (whole - day).count();
  DateTime dt;
  dt.Time = {ofDay / 3600, ofDay % 3600 / 60, ofDay % 60};
  dt.Date = {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
  return dt;
}

// Days since 1970-01-01 of a civil date; a day past its month's end counts on into the next.
int64_t daysSinceEpoch(int64_t y, int64_t m, int64_t d) {
  using namespace std::chrono;
  const year_month_day first{year(static_cast<int>(y)), month(static_cast<unsigned>(m)), day(1)};
  // Days are added to the first of the month, so 30 February 2026 becomes 1 February plus 29 days,
  // 2 March.
  return sys_days(first).time_since_epoch().count() + d - 1;
}

// Reads exactly `n` digits, checking the bounds first, so a caller may ask past the end. On
// failure `out` may hold a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Holds for 0 to 99 only, and returns the place for the next character.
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
      // Shifting the instant lets the UTC arithmetic yield the zone's fields: 23:30 with an offset
      // of 3600 seconds reads 00:30 the next day.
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

std::optional<std::chrono::sys_seconds> FromDateTime(const DateTime& dt) {
  using namespace std::chrono;
  const Date& d = dt.Date;
  const Time& t = dt.Time;
  // Ranges are checked before the casts below, since a month of 4294967297 would narrow to 1.
  if (d.Year < 1970 || d.Year > 2199 || d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > 31)
    return std::nullopt;
  if (t.Hour < 0 || t.Hour > 23 || t.Minute < 0 || t.Minute > 59 || t.Second < 0 || t.Second > 59)
    return std::nullopt;
  const year_month_day ymd{year(static_cast<int>(d.Year)), month(static_cast<unsigned>(d.Month)),
                           day(static_cast<unsigned>(d.Day))};
  // Catches days up to 31 that the month lacks, such as 31 April or 29 February 2023.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(t.Hour) + minutes(t.Minute) + seconds(t.Second);
}

UtcTimestamp::UtcTimestamp(std::chrono::system_clock::time_point t) {
  const DateTime dt = ToDateTime(t, Zone::UTC());
  char* p = chars_.data();
  // The year goes out in halves, 2026 as 20 and 26. The whole text fills the 20-character array
  // exactly, with no terminator.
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

std::optional<int64_t> parseDateTime(std::string_view text) {
  const std::string_view s = text;
  int64_t y, mo, d, h, mi, se;
  // The length test stands before the first plain index, so the separators need no bounds checks
  // of their own.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Hour 24 and second 60 pass and carry over in the sum below: 24:00:00 is midnight of the next
  // day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || se > 60) return std::nullopt;
  std::size_t at = 19;
  int64_t fraction = 0;
  if (at < s.size() && s[at] == '.') {
    int64_t scale = 100;
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the third add nothing, as `scale` reaches 0: ".1239" gives 100 + 20 + 3 = 123
      // ms.
      fraction += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int64_t offsetMinutes = 0;
  if (at < s.size()) {
    if (s[at] == 'Z') {
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      int64_t oh, om;
      if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
          !digits(s, at + 4, 2, om))
        return std::nullopt;
      offsetMinutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
      at += 6;
    }
  }
  if (at != s.size()) return std::nullopt;
  // An offset east of UTC is subtracted: 12:00+02:00 is 10:00 UTC.
  const int64_t seconds =
      daysSinceEpoch(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offsetMinutes * 60;
  return seconds * 1000 + fraction;
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::string_view s = xml::trimSpace(text);
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.size() < 2 || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  double total = 0;
  bool inTime = false, any = false;
  while (!s.empty()) {
    if (s[0] == 'T') {
      if (inTime) return std::nullopt;
      inTime = true;
      s.remove_prefix(1);
      if (s.empty()) return std::nullopt;
      continue;
    }
    std::size_t n = 0;
    bool dot = false;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || (s[n] == '.' && !dot))) {
      dot |= s[n] == '.';
      ++n;
    }
    if (n == 0 || n == s.size()) return std::nullopt;
    const double value = std::strtod(std::string(s.substr(0, n)).c_str(), nullptr);
    const char unit = s[n];
    if (dot && !(inTime && unit == 'S')) return std::nullopt;
    double scale = 0;
    if (!inTime && unit == 'Y') scale = 365 * 86400.0;
    // M means months before the T and minutes after it; a scale still 0 after these tests marks a
    // unit that is unknown or out of place.
    if (!inTime && unit == 'M') scale = 30 * 86400.0;
    if (!inTime && unit == 'D') scale = 86400.0;
    if (inTime && unit == 'H') scale = 3600.0;
    if (inTime && unit == 'M') scale = 60.0;
    if (inTime && unit == 'S') scale = 1.0;
    if (scale == 0) return std::nullopt;
    total += value * scale;
    any = true;
    s.remove_prefix(n + 1);
  }
  // The cap also refuses the infinity a very long run of digits reads as, and keeps the
  // milliseconds, at most 1e15, within 64 bits.
  if (!any || total > 1e12) return std::nullopt;
  const auto ms = std::chrono::milliseconds(std::llround(total * 1000));
  return negative ? -ms : ms;
}

}  // namespace vcam::soap
