#pragma once
// The vcamd command: options, checks, the information report or the banner, then serving until
// SIGINT or SIGTERM.

#include <string>
#include <string_view>

namespace vcam::cli {

inline constexpr std::string_view kVersion = "1.0.0";

// "YYYY/MM/DD HH:MM:SS " in local time, the message and a line feed, written to standard error.
void logLine(std::string_view message);

// Runs the command; returns only for the paths that end with a status (help, errors, -info,
// -version). A serving run ends the process itself.
int run(int argc, char** argv);

}  // namespace vcam::cli
