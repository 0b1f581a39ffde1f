#include "soap/time_zone.h"

#include <cstddef>
#include <cstdint>

namespace vcam::soap {
namespace {

using std::chrono::seconds;
using Transition = PosixTimeZone::Transition;

struct Reader {
  std::string_view text;
  std::size_t at = 0;
  bool done() const { return at == text.size(); }
  char peek() const { return done() ? '\0' : text[at]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
};

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A zone's name: three or more letters, or in angle brackets three or more letters, digits and
// signs ("<+0530>").
bool readName(Reader& r) {
  const bool quoted = r.take('<');
  const std::size_t start = r.at;
  while (!r.done() && (isAlpha(r.peek()) ||
                       (quoted && (isDigit(r.peek()) || r.peek() == '+' || r.peek() == '-'))))
    ++r.at;
  if (r.at - start < 3) return false;
  return !quoted || r.take('>');
}

// One to `maxDigits` decimal digits.
std::optional<int64_t> readNumber(Reader& r, std::size_t maxDigits) {
  const std::size_t start = r.at;
  int64_t value = 0;
  while (!r.done() && isDigit(r.peek()) && r.at - start < maxDigits)
    value = value * 10 + (r.text[r.at++] - '0');
  if (r.at == start || (!r.done() && isDigit(r.peek()))) return std::nullopt;
  return value;
}

// "[+|-]hh[:mm[:ss]]" with at most `maxHours` hours.
std::optional<seconds> readClock(Reader& r, int64_t maxHours) {
  int64_t sign = 1;
  if (r.take('-')) {
    sign = -1;
  } else {
    r.take('+');
  }
  const auto h = readNumber(r, 3);
  if (!h || *h > maxHours) return std::nullopt;
  int64_t total = *h * 3600;
  for (int64_t scale : {60, 1}) {
    if (!r.take(':')) break;
    const auto part = readNumber(r, 2);
    if (!part || *part > 59) return std::nullopt;
    total += *part * scale;
  }
  return seconds(sign * total);
}

std::optional<Transition> readTransition(Reader& r) {
  Transition t;
  auto number = [&r](std::size_t digits, int64_t low, int64_t high) -> std::optional<int> {
    const auto n = readNumber(r, digits);
    if (!n || *n < low || *n > high) return std::nullopt;
    return static_cast<int>(*n);
  };
  std::optional<int> day;
  if (r.take('J')) {
    t.kind = Transition::Kind::Julian;
    day = number(3, 1, 365);
  } else if (r.take('M')) {
    t.kind = Transition::Kind::MonthWeekDay;
    const auto month = number(2, 1, 12);
    const auto week = r.take('.') ? number(1, 1, 5) : std::nullopt;
    day = r.take('.') ? number(1, 0, 6) : std::nullopt;
    if (!month || !week) return std::nullopt;
    t.month = *month;
    t.week = *week;
  } else {
    t.kind = Transition::Kind::ZeroBased;
    day = number(3, 0, 365);
  }
  if (!day) return std::nullopt;
  t.day = *day;
  // A week's worth of hours either way, as RFC 8536 widens POSIX's 0 to 24.
  if (r.take('/')) {
    const auto time = readClock(r, 167);
    if (!time) return std::nullopt;
    t.time = *time;
  }
  return t;
}

std::chrono::sys_days dayOf(const Transition& t, std::chrono::year y) {
  using namespace std::chrono;
  const sys_days first{y / January / 1};
  switch (t.kind) {
    case Transition::Kind::Julian:
      return first + days(t.day - 1 + (y.is_leap() && t.day >= 60 ? 1 : 0));
    case Transition::Kind::ZeroBased:
      return first + days(t.day);
    case Transition::Kind::MonthWeekDay:
      break;
  }
  const month m(static_cast<unsigned>(t.month));
  const weekday wd(static_cast<unsigned>(t.day));
  if (t.week == 5) return sys_days{y / m / wd[last]};
  return sys_days{y / m / wd[static_cast<unsigned>(t.week)]};
}

}  // namespace

std::optional<PosixTimeZone> parsePosixTimeZone(std::string_view text) {
  if (text == "UTC" || text == "GMT") return PosixTimeZone{};
  Reader r{text};
  PosixTimeZone zone;
  if (!readName(r)) return std::nullopt;
  const auto standard = readClock(r, 24);
  if (!standard) return std::nullopt;
  zone.standardEast = -*standard;
  if (r.done()) return zone;
  if (!readName(r)) return std::nullopt;
  PosixTimeZone::Daylight daylight;
  daylight.east = zone.standardEast + std::chrono::hours(1);
  if (!r.done() && r.peek() != ',') {
    const auto offset = readClock(r, 24);
    if (!offset) return std::nullopt;
    daylight.east = -*offset;
  }
  if (r.done()) {
    daylight.start = {Transition::Kind::MonthWeekDay, 0, 2, 3};
    daylight.end = {Transition::Kind::MonthWeekDay, 0, 1, 11};
  } else {
    const auto start = r.take(',') ? readTransition(r) : std::nullopt;
    const auto end = start && r.take(',') ? readTransition(r) : std::nullopt;
    if (!end || !r.done()) return std::nullopt;
    daylight.start = *start;
    daylight.end = *end;
  }
  zone.daylight = daylight;
  return zone;
}

seconds offsetAt(const PosixTimeZone& zone, std::chrono::system_clock::time_point t,
                 bool daylightSavings) {
  using namespace std::chrono;
  if (!daylightSavings || !zone.daylight) return zone.standardEast;
  const PosixTimeZone::Daylight& d = *zone.daylight;
  const sys_seconds whole = floor<seconds>(t);
  const year y = year_month_day{floor<days>(whole + zone.standardEast)}.year();
  // Daylight time starts at a standard-time clock reading and ends at a daylight-time one.
  const sys_seconds start = dayOf(d.start, y) + d.start.time - zone.standardEast;
  const sys_seconds end = dayOf(d.end, y) + d.end.time - d.east;
  // South of the equator the daylight months span the turn of the year.
  const bool within = start < end ? whole >= start && whole < end : whole >= start || whole < end;
  return within ? d.east : zone.standardEast;
}

}  // namespace vcam::soap
