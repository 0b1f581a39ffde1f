#pragma once
// The command's configuration: its options plus one profile per requested camera, taken from a
// fixed table of ten camera templates.

#include <cstdint>
#include <string>

#include "server/config.h"

namespace vcam::cli {

// Profile i comes from template row i mod 10 but keeps i in every token. numProfiles must not be
// negative.
Config buildConfig(const std::string& host, int64_t port, const std::string& username,
                   const std::string& password, const std::string& manufacturer,
                   const std::string& model, const std::string& firmware, const std::string& serial,
                   int64_t numProfiles, bool ptz, bool imaging, bool events);

}  // namespace vcam::cli
