#pragma once
// Imaging requests as the imaging tests send them.

#include <string>

#include "support/device.h"

namespace vcam::testing::imaging {

inline constexpr const char* kPath = "/onvif/imaging_service";
inline constexpr const char* kNs = "http://www.onvif.org/ver20/imaging/wsdl";

// A request envelope for `action` in the imaging namespace around `inner`.
inline std::string call(const std::string& action, const std::string& inner) {
  return soapRequest("<" + action + " xmlns=\"" + kNs + "\">" + inner + "</" + action + ">");
}

inline std::string token(const std::string& t) {
  return "<VideoSourceToken>" + t + "</VideoSourceToken>";
}

}  // namespace vcam::testing::imaging
