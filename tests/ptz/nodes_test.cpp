// What the PTZ service says a head can do: capabilities, nodes, configurations and their options.
// The ranges it reports are the ones the moves apply, and a profile's PTZConfiguration is the one
// the PTZ service reports under the same token.

#include <gtest/gtest.h>

#include <future>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using Names = std::vector<std::string>;

constexpr std::string_view kMediaPath = "/onvif/media_service";
const std::string kTptz = "http://www.onvif.org/ver10/tptz/";

// The command's default camera: heads on profiles 0 and 2, with their node tokens.
Config camera() {
  Config c = DefaultConfig();
  c.Username.clear();
  c.Password.clear();
  return c;
}

// A space as "uri x-min x-max [y-min y-max]".
std::string spaceOf(const Node& s) {
  std::string out = s.text("URI") + " " + s.text("XRange/Min") + " " + s.text("XRange/Max");
  if (s.has("YRange")) out += " " + s.text("YRange/Min") + " " + s.text("YRange/Max");
  return out;
}

TEST(PtzNodes, ServiceCapabilities) {
  Device dev(camera());
  const Answer a = response(dev.post(kPTZPath, ptzRequest("GetServiceCapabilities", "")).body,
                            "GetServiceCapabilitiesResponse", kPTZNs);
  EXPECT_EQ(a.names(), Names{"Capabilities"});
  EXPECT_EQ(a.at("Capabilities").space(), kPTZNs);
  expectFields(a.at("Capabilities"), {{"@MoveStatus", "true"},
                                      {"@StatusPosition", "true"},
                                      {"@EFlip", "false"},
                                      {"@Reverse", "false"},
                                      {"@GetCompatibleConfigurations", "false"}});
}

// One node per head, in profile order, each with every space the moves take.
TEST(PtzNodes, OneNodePerHeadWithItsSpaces) {
  Device dev(camera());
  const Answer a =
      response(dev.post(kPTZPath, ptzRequest("GetNodes", "")).body, "GetNodesResponse", kPTZNs);
  const std::vector<Node> nodes = a.all("PTZNode");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].text("@token"), "ptz_node_0");
  EXPECT_EQ(nodes[1].text("@token"), "ptz_node_2");
  for (const Node& n : nodes) {
    SCOPED_TRACE(n.text("@token"));
    EXPECT_EQ(n.names(),
              (Names{"Name", "SupportedPTZSpaces", "MaximumNumberOfPresets", "HomeSupported"}));
    expectFields(n, {{"@FixedHomePosition", "false"},
                     {"MaximumNumberOfPresets", std::to_string(kMaxPresets)},
                     {"HomeSupported", "true"}});
    const Node s = n.at("SupportedPTZSpaces");
    std::vector<std::string> spaces;
    for (const std::string& name : s.names()) spaces.push_back(name + " " + spaceOf(s.at(name)));
    EXPECT_EQ(
        spaces,
        (Names{
            "AbsolutePanTiltPositionSpace " + kTptz +
                "PanTiltSpaces/PositionGenericSpace -180 180 -90 90",
            "AbsoluteZoomPositionSpace " + kTptz + "ZoomSpaces/PositionGenericSpace 0 1",
            "RelativePanTiltTranslationSpace " + kTptz +
                "PanTiltSpaces/TranslationGenericSpace -360 360 -180 180",
            "RelativeZoomTranslationSpace " + kTptz + "ZoomSpaces/TranslationGenericSpace -1 1",
            "ContinuousPanTiltVelocitySpace " + kTptz +
                "PanTiltSpaces/VelocityGenericSpace -1 1 -1 1",
            "ContinuousZoomVelocitySpace " + kTptz + "ZoomSpaces/VelocityGenericSpace -1 1",
            "PanTiltSpeedSpace " + kTptz + "PanTiltSpaces/GenericSpeedSpace 0 1",
            "ZoomSpeedSpace " + kTptz + "ZoomSpaces/ZoomGenericSpeedSpace 0 1",
        }));
  }
  // GetNode answers the same node by its token.
  const Answer one =
      response(dev.post(kPTZPath, ptzRequest("GetNode", "<NodeToken>ptz_node_2</NodeToken>")).body,
               "GetNodeResponse", kPTZNs);
  EXPECT_EQ(one.at("PTZNode").flat(), nodes[1].flat());
}

// The limits reported are where a relative move stops, and a translation over the reported span
// reaches from one limit to the other.
TEST(PtzNodes, ReportedLimitsAreWhereMovesStop) {
  Device dev(camera());
  const Answer c = response(
      dev.post(kPTZPath, ptzRequest("GetConfiguration",
                                    "<PTZConfigurationToken>ptz_node_0</PTZConfigurationToken>"))
          .body,
      "GetConfigurationResponse", kPTZNs);
  const Node pt = c.at("PTZConfiguration/PanTiltLimits/Range");
  const Node z = c.at("PTZConfiguration/ZoomLimits/Range");
  const std::string low =
      pt.text("XRange/Min") + " " + pt.text("YRange/Min") + " " + z.text("XRange/Min");
  const std::string high =
      pt.text("XRange/Max") + " " + pt.text("YRange/Max") + " " + z.text("XRange/Max");

  ASSERT_EQ(
      dev.post(kPTZPath, relativeMove("profile_0", panTilt("-1000", "-1000") + zoom("-9"))).status,
      200);
  const Status atLow = status(dev, "profile_0");
  EXPECT_EQ(atLow.pan + " " + atLow.tilt + " " + atLow.zoom, low);

  const Answer n =
      response(dev.post(kPTZPath, ptzRequest("GetNode", "<NodeToken>ptz_node_0</NodeToken>")).body,
               "GetNodeResponse", kPTZNs);
  const Node tpt = n.at("PTZNode/SupportedPTZSpaces/RelativePanTiltTranslationSpace");
  const Node tz = n.at("PTZNode/SupportedPTZSpaces/RelativeZoomTranslationSpace");
  ASSERT_EQ(dev.post(kPTZPath, relativeMove("profile_0", panTilt(tpt.text("XRange/Max"),
                                                                 tpt.text("YRange/Max")) +
                                                             zoom(tz.text("XRange/Max"))))
                .status,
            200);
  const Status atHigh = status(dev, "profile_0");
  EXPECT_EQ(atHigh.pan + " " + atHigh.tilt + " " + atHigh.zoom, high);
}

// A profile's PTZConfiguration in GetProfiles is the PTZ service's configuration of that token,
// element for element, and GetConfigurations lists one per head.
TEST(PtzNodes, ConfigurationsMatchTheProfiles) {
  Device dev(camera());
  const Answer profiles = response(
      dev.post(kMediaPath,
               soapRequest("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>"))
          .body,
      "GetProfilesResponse", "http://www.onvif.org/ver10/media/wsdl");
  std::vector<std::string> fromProfiles;
  for (const Node& p : profiles.all("Profiles"))
    if (p.at("PTZConfiguration").present()) fromProfiles.push_back(p.at("PTZConfiguration").flat());
  ASSERT_EQ(fromProfiles.size(), 2u);

  const Answer all = response(dev.post(kPTZPath, ptzRequest("GetConfigurations", "")).body,
                              "GetConfigurationsResponse", kPTZNs);
  std::vector<std::string> listed;
  for (const Node& c : all.all("PTZConfiguration")) listed.push_back(c.flat());
  EXPECT_EQ(listed, fromProfiles);

  const std::vector<Node> configs = all.all("PTZConfiguration");
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string t = configs[i].text("@token");
    SCOPED_TRACE(t);
    const Answer one =
        response(dev.post(kPTZPath, ptzRequest("GetConfiguration", "<PTZConfigurationToken>" + t +
                                                                       "</PTZConfigurationToken>"))
                     .body,
                 "GetConfigurationResponse", kPTZNs);
    EXPECT_EQ(one.at("PTZConfiguration").flat(), fromProfiles[i]);
  }
  EXPECT_EQ(configs[0].names(),
            (Names{"Name", "UseCount", "NodeToken", "DefaultAbsolutePantTiltPositionSpace",
                   "DefaultAbsoluteZoomPositionSpace", "DefaultRelativePanTiltTranslationSpace",
                   "DefaultRelativeZoomTranslationSpace", "DefaultContinuousPanTiltVelocitySpace",
                   "DefaultContinuousZoomVelocitySpace", "DefaultPTZSpeed", "DefaultPTZTimeout",
                   "PanTiltLimits", "ZoomLimits"}));
  // The default speed is the head's own (0.5 on profile 0, 0.3 on profile 2).
  expectFields(configs[1], {{"@token", "ptz_node_2"},
                            {"Name", "Telephoto Camera PTZ"},
                            {"NodeToken", "ptz_node_2"},
                            {"DefaultPTZSpeed/PanTilt@x", "0.3"},
                            {"DefaultPTZSpeed/PanTilt@y", "0.3"},
                            {"DefaultPTZSpeed/Zoom@x", "0.3"},
                            {"DefaultPTZTimeout", "PT5S"}});
}

TEST(PtzNodes, ConfigurationOptions) {
  Device dev(camera());
  const Answer o =
      response(dev.post(kPTZPath, ptzRequest("GetConfigurationOptions",
                                             "<ConfigurationToken>ptz_node_2</ConfigurationToken>"))
                   .body,
               "GetConfigurationOptionsResponse", kPTZNs);
  const Node opts = o.at("PTZConfigurationOptions");
  EXPECT_EQ(opts.names(), (Names{"Spaces", "PTZTimeout"}));
  expectFields(opts, {{"PTZTimeout/Min", "PT1S"}, {"PTZTimeout/Max", "PT60S"}});
  const Answer n =
      response(dev.post(kPTZPath, ptzRequest("GetNode", "<NodeToken>ptz_node_2</NodeToken>")).body,
               "GetNodeResponse", kPTZNs);
  EXPECT_EQ(opts.at("Spaces").flat(), n.at("PTZNode/SupportedPTZSpaces").flat());
}

// Unknown tokens, letter case included, and an absent one; a profile token is no node token.
TEST(PtzNodes, UnknownTokens) {
  const struct {
    std::string request;
    std::string detail;
    std::string subcode;
  } cases[] = {
      {ptzRequest("GetNode", "<NodeToken>PTZ_NODE_0</NodeToken>"), "PTZ node not found: PTZ_NODE_0",
       "ter:NoEntity"},
      {ptzRequest("GetNode", "<NodeToken>ptz_node_1</NodeToken>"), "PTZ node not found: ptz_node_1",
       "ter:NoEntity"},
      {ptzRequest("GetNode", ""), "PTZ node not found: ", "ter:NoEntity"},
      {ptzRequest("GetConfiguration", "<PTZConfigurationToken>profile_0</PTZConfigurationToken>"),
       "PTZ configuration not found: profile_0", "ter:NoConfig"},
      {ptzRequest("GetConfiguration", ""), "PTZ configuration not found: ", "ter:NoConfig"},
      {ptzRequest("GetConfigurationOptions", "<ConfigurationToken>x</ConfigurationToken>"),
       "PTZ configuration not found: x", "ter:NoConfig"},
  };
  Device dev(camera());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = dev.post(kPTZPath, c.request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read(r.body).fault(), handlerError(c.detail));
    EXPECT_EQ(read(r.body).subcodes(), (Names{"ter:InvalidArgVal", c.subcode}));
  }
}

// The reads take no lock: they answer while another holder keeps it.
TEST(PtzNodes, ReadsTakeNoLock) {
  using namespace std::chrono_literals;
  Device dev(camera());
  auto held = dev.server().impl().ptz.holdChanges();
  for (const std::string& request :
       {ptzRequest("GetServiceCapabilities", ""), ptzRequest("GetNodes", ""),
        ptzRequest("GetNode", "<NodeToken>ptz_node_0</NodeToken>"),
        ptzRequest("GetConfigurations", ""),
        ptzRequest("GetConfiguration", "<PTZConfigurationToken>ptz_node_0</PTZConfigurationToken>"),
        ptzRequest("GetConfigurationOptions",
                   "<ConfigurationToken>ptz_node_0</ConfigurationToken>")}) {
    auto answer = std::async(std::launch::async,
                             [&dev, &request] { return dev.post(kPTZPath, request).status; });
    // Generous: only a handler blocked on the lock takes anywhere near this long.
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    if (!answered) held.unlock();  // lets the blocked handler finish before the future goes
    ASSERT_TRUE(answered) << request;
    EXPECT_EQ(answer.get(), 200) << request;
  }
}

}  // namespace
}  // namespace vcam::testing
