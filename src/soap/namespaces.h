#pragma once
// The namespace names the messages use.

#include <string_view>

#include "xml/writer.h"

namespace vcam::soap {

inline constexpr std::string_view kEnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kSecextNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kUtilityNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMediaNamespace = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kPTZNamespace = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kImagingNamespace = "http://www.onvif.org/ver20/imaging/wsdl";
// The ONVIF types that every service shares; their elements are written as `tt:Local`.
inline constexpr std::string_view kSchemaNamespace = "http://www.onvif.org/ver10/schema";
inline constexpr xml::Prefix kTT{"tt", kSchemaNamespace};
inline constexpr std::string_view kPanTiltPositionSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
inline constexpr std::string_view kZoomPositionSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
// The ONVIF fault subcodes, written as QNames with the prefix "ter".
inline constexpr std::string_view kErrorNamespace = "http://www.onvif.org/ver10/error";

}  // namespace vcam::soap
