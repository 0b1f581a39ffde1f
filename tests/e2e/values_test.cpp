// Values no device should keep, sent over real sockets: each is refused with the operation's
// fault, and what the device reports afterwards is what it reported before.

#include <gtest/gtest.h>

#include <string>

#include "support/answer.h"
#include "support/device.h"
#include "support/serving.h"

namespace vcam {
namespace {

using testing::Serving;
using testing::soapRequest;

const std::string kPTZ = "http://www.onvif.org/ver20/ptz/wsdl";
const std::string kImaging = "http://www.onvif.org/ver20/imaging/wsdl";

std::string ptz(const std::string& action, const std::string& inner) {
  return soapRequest("<" + action + " xmlns=\"" + kPTZ +
                     "\"><ProfileToken>profile_0</ProfileToken>" + inner + "</" + action + ">");
}

std::string setImaging(const std::string& settings) {
  return soapRequest("<SetImagingSettings xmlns=\"" + kImaging +
                     "\"><VideoSourceToken>video_source_0</VideoSourceToken><ImagingSettings>" +
                     settings + "</ImagingSettings></SetImagingSettings>");
}

// The reported position, or the settings, without the clock.
std::string positionOf(Serving& s) {
  auto r = s.post("/onvif/ptz_service", ptz("GetStatus", ""));
  const testing::Answer a = testing::read(r.body);
  return a.text("PTZStatus/Position/PanTilt@x") + " " + a.text("PTZStatus/Position/PanTilt@y") +
         " " + a.text("PTZStatus/Position/Zoom@x");
}

std::string settingsOf(Serving& s) {
  auto r = s.post("/onvif/imaging_service",
                  soapRequest("<GetImagingSettings xmlns=\"" + kImaging +
                              "\"><VideoSourceToken>video_source_0</VideoSourceToken>"
                              "</GetImagingSettings>"));
  return testing::read(r.body).at("ImagingSettings").flat();
}

TEST(Values, NonFiniteNumbersAndForeignModesAreRefused) {
  Serving s(DefaultConfig());
  ASSERT_EQ(
      s.post("/onvif/ptz_service", ptz("AbsoluteMove",
                                       "<Position><PanTilt x=\"10\" y=\"5\"/><Zoom x=\"0.5\"/>"
                                       "</Position>"))
          .status,
      200);
  const std::string position = positionOf(s);
  const std::string settings = settingsOf(s);
  ASSERT_EQ(position, "10 5 0.5");

  const struct {
    std::string path, body, detail;
  } cases[] = {
      {"/onvif/ptz_service",
       ptz("AbsoluteMove", "<Position><PanTilt x=\"NaN\" y=\"0\"/></Position>"),
       "invalid request: number \"NaN\" is not finite"},
      {"/onvif/ptz_service",
       ptz("RelativeMove", "<Translation><Zoom x=\"Infinity\"/></Translation>"),
       "invalid request: number \"Infinity\" is not finite"},
      {"/onvif/ptz_service",
       ptz("ContinuousMove", "<Velocity><PanTilt x=\"-inf\" y=\"0\"/></Velocity>"),
       "invalid request: number \"-inf\" is not finite"},
      {"/onvif/imaging_service", setImaging("<Brightness>INF</Brightness>"),
       "invalid request: number \"INF\" is not finite"},
      {"/onvif/imaging_service",
       setImaging("<Brightness>70</Brightness><IrCutFilter>" + std::string(3 << 20, 'x') +
                  "</IrCutFilter>"),
       "invalid IrCutFilter: 3145728 bytes"},
      {"/onvif/imaging_service", setImaging("<Exposure><Mode>auto</Mode></Exposure>"),
       "invalid Exposure Mode: auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = s.post(c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(testing::read(r.body).fault(), testing::handlerError(c.detail));
  }
  EXPECT_EQ(positionOf(s), position);
  EXPECT_EQ(settingsOf(s), settings);
}

}  // namespace
}  // namespace vcam
