#pragma once
// The ONVIF fault subcodes vcamd sends, as the QNames written into Code/Subcode/Value; the prefix
// "ter" is declared on every Fault. Clients branch on these rather than on the reason text.

#include <string_view>

namespace vcam::soap::ter {

// The first level, one per kind of fault.
inline constexpr std::string_view kWellFormed = "ter:WellFormed";
inline constexpr std::string_view kNotAuthorized = "ter:NotAuthorized";
inline constexpr std::string_view kUnknownAction = "ter:UnknownAction";
inline constexpr std::string_view kActionNotSupported = "ter:ActionNotSupported";
inline constexpr std::string_view kOutofMemory = "ter:OutofMemory";
inline constexpr std::string_view kInvalidArgVal = "ter:InvalidArgVal";

// The second level below ter:InvalidArgVal, naming which argument an operation refused.
inline constexpr std::string_view kNoProfile = "ter:NoProfile";
inline constexpr std::string_view kNoConfig = "ter:NoConfig";
inline constexpr std::string_view kNoPTZProfile = "ter:NoPTZProfile";
inline constexpr std::string_view kNoToken = "ter:NoToken";
inline constexpr std::string_view kNoSource = "ter:NoSource";
inline constexpr std::string_view kSettingsInvalid = "ter:SettingsInvalid";
// The device's scopes: a list over its bound, a scope to remove that the device does not hold, a
// fixed scope named for removal, and a fixed scope named among those to set.
inline constexpr std::string_view kTooManyScopes = "ter:TooManyScopes";
inline constexpr std::string_view kNoScope = "ter:NoScope";
inline constexpr std::string_view kFixedScope = "ter:FixedScope";
inline constexpr std::string_view kScopeOverwrite = "ter:ScopeOverwrite";
// The PTZ service's own.
inline constexpr std::string_view kNoEntity = "ter:NoEntity";
inline constexpr std::string_view kPresetExist = "ter:PresetExist";
inline constexpr std::string_view kInvalidPresetName = "ter:InvalidPresetName";
inline constexpr std::string_view kTooManyPresets = "ter:TooManyPresets";
// The device clock: a date or time that does not exist, a time zone that does not read.
inline constexpr std::string_view kInvalidDateTime = "ter:InvalidDateTime";
inline constexpr std::string_view kInvalidTimeZone = "ter:InvalidTimeZone";
// The media service's own: an encoder configuration the device does not offer, and a stream set
// up as the device cannot serve.
inline constexpr std::string_view kConfigModify = "ter:ConfigModify";
inline constexpr std::string_view kInvalidStreamSetup = "ter:InvalidStreamSetup";
inline constexpr std::string_view kSpaceNotSupported = "ter:SpaceNotSupported";

}  // namespace vcam::soap::ter
