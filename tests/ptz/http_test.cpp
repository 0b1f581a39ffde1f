// The new PTZ operations over real sockets, one request after another on a served camera: each
// answer's element and the one value that shows the step took, or the fault when it must refuse.

#include <gtest/gtest.h>

#include "ptz/ptz_support.h"
#include "support/serving.h"

namespace vcam::testing {
namespace {

const std::string kNode = "<NodeToken>ptz_node_0</NodeToken>";
const std::string kConfig = "<PTZConfigurationToken>ptz_node_2</PTZConfigurationToken>";
const std::string kOptions = "<ConfigurationToken>ptz_node_0</ConfigurationToken>";

TEST(PtzOverHttp, EveryNewOperationInTurn) {
  const struct {
    std::string request;
    int status;
    std::string element;  // the response element, or "Fault"
    std::string path;     // a value of the answer ("" for none)
    std::string value;
  } steps[] = {
      {ptzRequest("GetServiceCapabilities", ""), 200, "GetServiceCapabilitiesResponse",
       "Capabilities@StatusPosition", "true"},
      {ptzRequest("GetNodes", ""), 200, "GetNodesResponse", "PTZNode@token", "ptz_node_0"},
      {ptzRequest("GetNode", kNode), 200, "GetNodeResponse", "PTZNode/HomeSupported", "true"},
      {ptzRequest("GetConfigurations", ""), 200, "GetConfigurationsResponse",
       "PTZConfiguration/ZoomLimits/Range/XRange/Max", "1"},
      {ptzRequest("GetConfiguration", kConfig), 200, "GetConfigurationResponse",
       "PTZConfiguration/DefaultPTZSpeed/Zoom@x", "0.3"},
      {ptzRequest("GetConfigurationOptions", kOptions), 200, "GetConfigurationOptionsResponse",
       "PTZConfigurationOptions/PTZTimeout/Max", "PT60S"},
      {absoluteMove("profile_0", panTilt("10", "20") + zoom("0.5")), 200, "AbsoluteMoveResponse",
       "", ""},
      {setPreset("profile_0", "Door"), 200, "SetPresetResponse", "PresetToken", "preset_0_2"},
      {getPresets("profile_0"), 200, "GetPresetsResponse", "Preset/Name", "Home"},
      {setPreset("profile_0", "Door"), 500, "Fault", "Detail/Text", "preset name in use: Door"},
      {setPreset("profile_0", "Front", "preset_0_2"), 200, "SetPresetResponse", "PresetToken",
       "preset_0_2"},
      {removePreset("profile_0", "preset_0"), 200, "RemovePresetResponse", "", ""},
      {getPresets("profile_0"), 200, "GetPresetsResponse", "Preset@token", "preset_1"},
      {removePreset("profile_0", "preset_0"), 500, "Fault", "Detail/Text",
       "preset not found: preset_0"},
      {setHome("profile_0"), 200, "SetHomePositionResponse", "", ""},
      {absoluteMove("profile_0", panTilt("-1", "-2") + zoom("0")), 200, "AbsoluteMoveResponse", "",
       ""},
      {gotoHome("profile_0"), 200, "GotoHomePositionResponse", "", ""},
      {getStatus("profile_0"), 200, "GetStatusResponse", "PTZStatus/Position/PanTilt@y", "20"},
      {gotoHome("profile_1"), 500, "Fault", "Detail/Text",
       "PTZ not supported for profile: profile_1"},
  };
  Config c = DefaultConfig();
  c.Password.clear();
  Serving s(c);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request);
    const auto r = s.post(std::string(kPTZPath), step.request);
    EXPECT_EQ(r.status, step.status) << r.body;
    const Answer a = read(r.body);
    EXPECT_EQ(a.problem, "");
    EXPECT_EQ(a.name(), step.element) << r.body;
    if (!step.path.empty()) {
      EXPECT_EQ(a.text(step.path), step.value) << r.body;
    }
  }
}

}  // namespace
}  // namespace vcam::testing
