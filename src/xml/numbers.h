#pragma once
// The text forms of numbers and booleans: strict parsing on reading, shortest forms on writing.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vcam::xml {

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);

// Empty text reads as zero or false; anything else is trimmed and must parse completely. Errors
// carry Errc::Syntax or Errc::Range and quote the trimmed text.
Result<int64_t> parseInt(std::string_view text);
Result<double> parseDouble(std::string_view text);
Result<bool> parseBool(std::string_view text);

// Shortest decimal form that reads back as the same double, plain for decimal exponents -4..5,
// exponent form (1e+06) otherwise; "NaN", "INF", "-INF" (the xs:double forms), "-0".
void appendDouble(std::string& out, double value);
void appendInt(std::string& out, int64_t value);

}  // namespace vcam::xml
