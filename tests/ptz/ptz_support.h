#pragma once
// Requests to the PTZ endpoint, a reading of GetStatus answers, and a small camera with a few
// kinds of heads.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/device.h"
#include "support/eventually.h"

namespace vcam::testing {

inline constexpr std::string_view kPTZPath = "/onvif/ptz_service";
inline constexpr std::string_view kPTZNs = "http://www.onvif.org/ver20/ptz/wsdl";

// "cam": two presets, the second beyond every range; "dup": two presets sharing a token;
// "empty": a head without presets; "bare": no head at all.
inline Config ptzConfig() {
  Config c = DefaultConfig();
  c.Username.clear();
  c.Password.clear();
  c.Profiles.resize(4);
  auto head = [](std::vector<Preset> presets) {
    PTZConfig h;
    h.Presets = std::move(presets);
    return h;
  };
  c.Profiles[0].Token = "cam";
  c.Profiles[0].PTZ = head({{"p1", "Home", {0, 0, 0}}, {"p2", "Beyond", {200, -100.5, 2}}});
  c.Profiles[1].Token = "dup";
  c.Profiles[1].PTZ = head({{"same", "First", {10, 20, 0.5}}, {"same", "Second", {30, 40, 0.75}}});
  c.Profiles[2].Token = "empty";
  c.Profiles[2].PTZ = head({});
  c.Profiles[3].Token = "bare";
  c.Profiles[3].PTZ.reset();
  return c;
}

// `<Action xmlns="ptz">inner</Action>` in a request envelope.
inline std::string ptzRequest(std::string_view action, std::string_view inner) {
  return soapRequest("<" + std::string(action) + " xmlns=\"" + std::string(kPTZNs) + "\">" +
                     std::string(inner) + "</" + std::string(action) + ">");
}

inline std::string token(std::string_view t) {
  return "<ProfileToken>" + std::string(t) + "</ProfileToken>";
}
inline std::string panTilt(std::string_view x, std::string_view y) {
  return "<PanTilt x=\"" + std::string(x) + "\" y=\"" + std::string(y) + "\"/>";
}
inline std::string zoom(std::string_view x) { return "<Zoom x=\"" + std::string(x) + "\"/>"; }

inline std::string continuousMove(std::string_view profile, std::string_view velocity) {
  return ptzRequest("ContinuousMove",
                    token(profile) + "<Velocity>" + std::string(velocity) + "</Velocity>");
}
inline std::string absoluteMove(std::string_view profile, std::string_view position) {
  return ptzRequest("AbsoluteMove",
                    token(profile) + "<Position>" + std::string(position) + "</Position>");
}
inline std::string relativeMove(std::string_view profile, std::string_view translation) {
  return ptzRequest("RelativeMove",
                    token(profile) + "<Translation>" + std::string(translation) + "</Translation>");
}
// Each boolean is left out when empty.
inline std::string stop(std::string_view profile, std::string_view pt = {},
                        std::string_view z = {}) {
  std::string inner = token(profile);
  if (!pt.empty()) inner += "<PanTilt>" + std::string(pt) + "</PanTilt>";
  if (!z.empty()) inner += "<Zoom>" + std::string(z) + "</Zoom>";
  return ptzRequest("Stop", inner);
}
inline std::string getStatus(std::string_view profile) {
  return ptzRequest("GetStatus", token(profile));
}
inline std::string getPresets(std::string_view profile) {
  return ptzRequest("GetPresets", token(profile));
}
inline std::string gotoPreset(std::string_view profile, std::string_view preset) {
  return ptzRequest("GotoPreset",
                    token(profile) + "<PresetToken>" + std::string(preset) + "</PresetToken>");
}

// Name and token are each left out when null.
inline std::string setPreset(std::string_view profile, const char* name,
                             const char* preset = nullptr) {
  std::string inner = token(profile);
  if (name) inner += "<PresetName>" + std::string(name) + "</PresetName>";
  if (preset) inner += "<PresetToken>" + std::string(preset) + "</PresetToken>";
  return ptzRequest("SetPreset", inner);
}
inline std::string removePreset(std::string_view profile, std::string_view preset) {
  return ptzRequest("RemovePreset",
                    token(profile) + "<PresetToken>" + std::string(preset) + "</PresetToken>");
}
inline std::string setHome(std::string_view profile) {
  return ptzRequest("SetHomePosition", token(profile));
}
inline std::string gotoHome(std::string_view profile) {
  return ptzRequest("GotoHomePosition", token(profile));
}

// One listed preset as "token|name|pan tilt zoom"; a part that is missing reads "(absent)".
inline std::string presetLine(const Node& p) {
  return p.text("@token") + "|" + p.text("Name") + "|" + p.text("PTZPosition/PanTilt@x") + " " +
         p.text("PTZPosition/PanTilt@y") + " " + p.text("PTZPosition/Zoom@x");
}

// The presets a GetPresets answer lists, in order; empty for anything but that answer.
inline std::vector<std::string> presetLines(const std::string& body) {
  const Answer a = read(body);
  std::vector<std::string> out;
  if (!a.problem.empty() || a.name() != "GetPresetsResponse") return out;
  for (const Node& p : a.all("Preset")) out.push_back(presetLine(p));
  return out;
}
inline std::vector<std::string> presets(Device& dev, std::string_view profile) {
  Reply r = dev.post(kPTZPath, getPresets(profile));
  EXPECT_EQ(r.status, 200) << r.body;
  return presetLines(r.body);
}

// The token a SetPreset answer hands back, or empty when it is no such answer.
inline std::string presetToken(const std::string& body) {
  const Answer a = read(body);
  if (!a.problem.empty() || a.name() != "SetPresetResponse") return {};
  return a.text("PresetToken");
}

// True when `body` is an answer that carries only the empty response element `element`.
inline bool isEmptyAnswer(const std::string& body, std::string_view element) {
  return isEmptyResponse(read(body), element, kPTZNs);
}

// What a GetStatus answer reports, as written.
struct Status {
  std::string pan, tilt, zoom, panTilt, zoomStatus, utc;
};

// Null unless `body` is a complete GetStatus answer: both positions in their generic spaces, a
// move status per axis and a UTC time to the second.
inline std::optional<Status> readStatus(const std::string& body) {
  static const std::regex utcForm("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  const Answer a = read(body);
  const Node s = a.at("PTZStatus");
  if (!a.problem.empty() || a.name() != "GetStatusResponse" || a.space() != kPTZNs || !s.present())
    return std::nullopt;
  auto moveStatus = [](const std::string& v) { return v == "IDLE" || v == "MOVING"; };
  Status out{s.text("Position/PanTilt@x"), s.text("Position/PanTilt@y"), s.text("Position/Zoom@x"),
             s.text("MoveStatus/PanTilt"), s.text("MoveStatus/Zoom"),    s.text("UtcTime")};
  auto given = [&s](std::string_view path) { return s.has(path) && !s.text(path).empty(); };
  if (!given("Position/PanTilt@x") || !given("Position/PanTilt@y") || !given("Position/Zoom@x") ||
      s.text("Position/PanTilt@space") !=
          "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace" ||
      s.text("Position/Zoom@space") !=
          "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace" ||
      !moveStatus(out.panTilt) || !moveStatus(out.zoomStatus) ||
      !std::regex_match(out.utc, utcForm))
    return std::nullopt;
  return out;
}

// The status of `profile`; fails the test when the answer is not a well-formed status.
inline Status status(Device& dev, std::string_view profile) {
  Reply r = dev.post(kPTZPath, getStatus(profile));
  EXPECT_EQ(r.status, 200) << r.body;
  std::optional<Status> s = readStatus(r.body);
  EXPECT_TRUE(s.has_value()) << r.body;
  return s.value_or(Status{});
}

// A copy of a head's live record, taken under the lock as any reader must.
inline PTZState liveState(Device& dev, const std::string& profile) {
  return dev.server().impl().ptz.heads().at(profile);
}

}  // namespace vcam::testing
