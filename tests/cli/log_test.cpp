#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cmd/app.h"

namespace vcam::cli {
namespace {

// The stamp a clock reading gives in a zone fourteen hours east of UTC, worked out without the
// time zone machinery that the logger uses.
std::string eastStamp(std::time_t t) {
  t += 14 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(LogLine, LocalTimeStampThenMessageAndLineFeed) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "<+14>-14", 1);
  tzset();

  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int oldErr = dup(2);
  dup2(fileno(capture), 2);
  const std::time_t before = std::time(nullptr);
  logLine("hello world");
  const std::time_t after = std::time(nullptr);
  std::fflush(stderr);
  dup2(oldErr, 2);
  close(oldErr);

  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::rewind(capture);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, capture);
  std::fclose(capture);
  const std::string line(buf, n);
  // The clock may tick during the call; either reading is right, nothing in between.
  EXPECT_TRUE(line == eastStamp(before) + "hello world\n" ||
              line == eastStamp(after) + "hello world\n")
      << line;
}

}  // namespace
}  // namespace vcam::cli
