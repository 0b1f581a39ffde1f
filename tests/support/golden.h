#pragma once
// Golden files: the expected bytes, kept in tests/data.

#include <fstream>
#include <sstream>
#include <string>

namespace vcam::testing {

// The file's bytes exactly as stored.
inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(VCAM_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vcam::testing
