#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/server.h"

namespace vcam::http {
namespace {

// The line's layout, field by field: what an operator's scripts split on.
TEST(RequestLogLine, FieldsInTheirPlaces) {
  const auto note = [](std::string subject, std::string reason,
                       std::vector<ExchangeNote::Field> fields = {}) {
    return ExchangeNote{std::move(subject), std::move(reason), std::move(fields)};
  };
  const ExchangeNote ok = note("GetStatus", "");
  const ExchangeNote fault = note("GetStatus", "Handler error");
  const ExchangeNote refused = note("GetUsers", "Authentication failed", {{"user", "admin2"}});
  const ExchangeNote noToken = note("", "Authentication failed", {{"user", std::nullopt}});
  const ExchangeNote hostile =
      note("GetStatus", "Authentication failed", {{"user", "a b\"c\\d\ne\x7f\xc3\xa9"}});
  // Several fields in their order; a name is escaped like any text, so it cannot break the line.
  const ExchangeNote several = note("x", "", {{"a", "1"}, {"b c\n", std::nullopt}});
  const struct {
    RequestLogEntry entry;
    std::string want;
  } cases[] = {
      {{"127.0.0.1:50312", "POST", "/onvif/ptz_service", 200, &ok, 812, 45},
       "127.0.0.1:50312 POST /onvif/ptz_service GetStatus 200 - 812 B 45 us"},
      {{"127.0.0.1:1", "POST", "/onvif/ptz_service", 500, &fault, 900, 0},
       "127.0.0.1:1 POST /onvif/ptz_service GetStatus 500 \"Handler error\" 900 B 0 us"},
      {{"[::1]:8", "POST", "/onvif/device_service", 500, &refused, 880, 52},
       "[::1]:8 POST /onvif/device_service GetUsers 500 \"Authentication failed\" 880 B 52 us "
       "user=\"admin2\""},
      {{"127.0.0.1:2", "POST", "/onvif/device_service", 500, &noToken, 700, 3},
       "127.0.0.1:2 POST /onvif/device_service - 500 \"Authentication failed\" 700 B 3 us user=-"},
      {{"127.0.0.1:3", "POST", "/x", 500, &hostile, 1, 1},
       "127.0.0.1:3 POST /x GetStatus 500 \"Authentication failed\" 1 B 1 us "
       "user=\"a b\\x22c\\x5cd\\x0ae\\x7f\\xc3\\xa9\""},
      // No note: a request answered by the HTTP layer alone; unknown parts are "-".
      {{"127.0.0.1:4", "-", "-", 400, nullptr, 181, 20}, "127.0.0.1:4 - - - 400 - 181 B 20 us"},
      {{"127.0.0.1:5", "GET", "/a b\r\n2026/01/01 forged", 404, nullptr, 176, 7},
       "127.0.0.1:5 GET /a\\x20b\\x0d\\x0a2026/01/01\\x20forged - 404 - 176 B 7 us"},
      {{"127.0.0.1:6", "GET", "", 404, nullptr, 10, 1}, "127.0.0.1:6 GET - - 404 - 10 B 1 us"},
      {{"127.0.0.1:7", "GET", "/", 200, &several, 2, 1},
       "127.0.0.1:7 GET / x 200 - 2 B 1 us a=\"1\" b\\x20c\\x0a=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestLogLine(c.entry), c.want);
}

}  // namespace
}  // namespace vcam::http
