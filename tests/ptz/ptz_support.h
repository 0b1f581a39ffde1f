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

// The body of an answer that carries only an empty response element.
inline std::string emptyResponse(std::string_view element) {
  return responseEnvelope("    <" + std::string(element) + " xmlns=\"" + std::string(kPTZNs) +
                          "\"></" + std::string(element) + ">");
}

// What a GetStatus answer reports, as written.
struct Status {
  std::string pan, tilt, zoom, panTilt, zoomStatus, utc;
};

// Null unless `body` is a complete GetStatus answer in the device's layout.
inline std::optional<Status> readStatus(const std::string& body) {
  static const std::regex form(
      "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\n"
      "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
      "  <Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
      "    <GetStatusResponse xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">\n"
      "      <PTZStatus>\n"
      "        <Position>\n"
      "          <PanTilt x=\"([^\"]+)\" y=\"([^\"]+)\" "
      "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"></PanTilt>\n"
      "          <Zoom x=\"([^\"]+)\" "
      "space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"></Zoom>\n"
      "        </Position>\n"
      "        <MoveStatus>\n"
      "          <PanTilt>(IDLE|MOVING)</PanTilt>\n"
      "          <Zoom>(IDLE|MOVING)</Zoom>\n"
      "        </MoveStatus>\n"
      "        <UtcTime>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)</UtcTime>\n"
      "      </PTZStatus>\n"
      "    </GetStatusResponse>\n"
      "  </Body>\n"
      "</Envelope>");
  std::smatch m;
  if (!std::regex_match(body, m, form)) return std::nullopt;
  return Status{m[1], m[2], m[3], m[4], m[5], m[6]};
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

// Waits for settle timers, which fire after at most a second; the limit is only a backstop.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vcam::testing
