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

// A golden answer: the file's bytes without the line feed that ends the file.
inline std::string goldenDocument(const std::string& name) {
  std::string text = golden(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace vcam::testing
