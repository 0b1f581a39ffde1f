#pragma once
// The fleet file: a TOML list of camera groups, each a count and options of the command by their
// names, for fleets whose cameras are not all alike.
//
//   [[group]]
//   count = 100          # required, 1 to 10000
//   ptz = true           # booleans as booleans, integers as integers,
//   model = "Dome X1"    # text and durations as strings
//   motion = "45s"
//
// Groups take consecutive ports and camera numbers in the order they are written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "common/error.h"

namespace vcam::cli {

struct FleetSetting {
  std::string key;
  std::string value;  // as the option's text on the command line
  int line = 0;
};

struct FleetGroup {
  std::int64_t count = 0;
  int line = 0;                        // of the group's header
  std::vector<FleetSetting> settings;  // in the order written
};

// The groups of the file at `path`, or one line naming the file, the line and the key at fault.
// `kind` says which options exist and their kinds; the options that place or run the whole fleet
// (host, port, rtsp-port, cameras, first-camera, fleet, info, version, verbose) are refused in a
// group. A value is checked only against the kind; what the option itself refuses is for the
// caller to find when it sets it.
Result<std::vector<FleetGroup>> readFleetFile(
    const std::string& path, const std::function<std::optional<FlagKind>(std::string_view)>& kind);

}  // namespace vcam::cli
