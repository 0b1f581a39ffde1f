#pragma once
// The form of every logged line: the local date and time, a blank, the message, a line feed.

#include <ctime>
#include <string>
#include <string_view>

namespace vcam {

inline std::string stampedLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line += message;
  line += '\n';
  return line;
}

}  // namespace vcam
