#include "http/escape.h"

#include <cstddef>

#include "common/text.h"

namespace vcam::http {

namespace {

bool unescapeInto(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!unescapeInto(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

bool unescapePath(std::string_view s, std::string& out) { return unescapeInto(s, false, out); }

std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

}  // namespace vcam::http
