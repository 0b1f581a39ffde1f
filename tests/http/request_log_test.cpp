#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/server.h"

namespace vcam::http {
namespace {

// The line's layout, field by field: what an operator's scripts split on.
TEST(RequestLogLine, FieldsInTheirPlaces) {
  const auto note = [](std::string action, std::string reason, bool authFailed = false,
                       std::optional<std::string> user = std::nullopt) {
    ExchangeNote n;
    n.action = std::move(action);
    n.reason = std::move(reason);
    n.authFailed = authFailed;
    n.user = std::move(user);
    return n;
  };
  const ExchangeNote ok = note("GetStatus", "");
  const ExchangeNote fault = note("GetStatus", "Handler error");
  const ExchangeNote refused = note("GetUsers", "Authentication failed", true, "admin2");
  const ExchangeNote noToken = note("", "Authentication failed", true);
  const ExchangeNote hostile =
      note("GetStatus", "Authentication failed", true, "a b\"c\\d\ne\x7f\xc3\xa9");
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
  };
  for (const auto& c : cases) EXPECT_EQ(requestLogLine(c.entry), c.want);
}

}  // namespace
}  // namespace vcam::http
