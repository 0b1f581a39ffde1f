#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/device.h"

namespace vcam {
namespace {

constexpr const char* kPath = "/onvif/imaging_service";
constexpr const char* kNs = "http://www.onvif.org/ver20/imaging/wsdl";

// A request envelope for `action` in the imaging namespace around `inner`.
std::string call(const std::string& action, const std::string& inner) {
  return testing::soapRequest("<" + action + " xmlns=\"" + kNs + "\">" + inner + "</" + action +
                              ">");
}

std::string token(const std::string& t) { return "<VideoSourceToken>" + t + "</VideoSourceToken>"; }

std::string getSettings(const std::string& t = "video_source_0") {
  return call("GetImagingSettings", token(t));
}

std::string setSettings(const std::string& settings, const std::string& t = "video_source_0") {
  return call("SetImagingSettings", token(t) + settings);
}

const std::string kFreshSettings =
    "    <GetImagingSettingsResponse xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">\n"
    "      <ImagingSettings>\n"
    "        <BacklightCompensation>\n"
    "          <Mode>OFF</Mode>\n"
    "          <Level>0</Level>\n"
    "        </BacklightCompensation>\n"
    "        <Brightness>50</Brightness>\n"
    "        <ColorSaturation>50</ColorSaturation>\n"
    "        <Contrast>50</Contrast>\n"
    "        <Exposure>\n"
    "          <Mode>AUTO</Mode>\n"
    "          <Priority>FrameRate</Priority>\n"
    "          <MinExposureTime>1</MinExposureTime>\n"
    "          <MaxExposureTime>10000</MaxExposureTime>\n"
    "          <MinGain>0</MinGain>\n"
    "          <MaxGain>100</MaxGain>\n"
    "          <ExposureTime>100</ExposureTime>\n"
    "          <Gain>50</Gain>\n"
    "        </Exposure>\n"
    "        <Focus>\n"
    "          <AutoFocusMode>AUTO</AutoFocusMode>\n"
    "          <DefaultSpeed>0.5</DefaultSpeed>\n"
    "          <NearLimit>0</NearLimit>\n"
    "          <FarLimit>1</FarLimit>\n"
    "        </Focus>\n"
    "        <IrCutFilter>AUTO</IrCutFilter>\n"
    "        <Sharpness>50</Sharpness>\n"
    "        <WideDynamicRange>\n"
    "          <Mode>OFF</Mode>\n"
    "          <Level>0</Level>\n"
    "        </WideDynamicRange>\n"
    "        <WhiteBalance>\n"
    "          <Mode>AUTO</Mode>\n"
    "          <CrGain>128</CrGain>\n"
    "          <CbGain>128</CbGain>\n"
    "        </WhiteBalance>\n"
    "      </ImagingSettings>\n"
    "    </GetImagingSettingsResponse>";

void expectFault(const testing::Reply& reply, const std::string& detail) {
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(testing::faultReason(reply.body), "Handler error");
  EXPECT_EQ(testing::faultDetail(reply.body), detail);
}

void expectSettings(testing::Device& dev, const std::string& content,
                    const std::string& source = "video_source_0") {
  auto reply = dev.post(kPath, getSettings(source));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, testing::responseEnvelope(content));
}

TEST(GetImagingSettings, FreshStateByteForByte) {
  testing::Device dev;
  // Prefixed names, as ONVIF clients send them.
  auto reply = dev.post(
      kPath, testing::soapRequest("<timg:GetImagingSettings xmlns:timg=\"" + std::string(kNs) +
                                  "\"><timg:VideoSourceToken>video_source_2</"
                                  "timg:VideoSourceToken></timg:GetImagingSettings>"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/soap+xml; charset=utf-8");
  EXPECT_EQ(reply.body, testing::responseEnvelope(kFreshSettings));
}

TEST(GetOptions, FixedOptionSetWhateverTheRequest) {
  const std::string expected = testing::responseEnvelope(
      "    <GetOptionsResponse xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">\n"
      "      <ImagingOptions>\n"
      "        <BacklightCompensation>\n"
      "          <Mode>OFF</Mode>\n"
      "          <Mode>ON</Mode>\n"
      "          <Level>\n"
      "            <Min>0</Min>\n"
      "            <Max>100</Max>\n"
      "          </Level>\n"
      "        </BacklightCompensation>\n"
      "        <Brightness>\n"
      "          <Min>0</Min>\n"
      "          <Max>100</Max>\n"
      "        </Brightness>\n"
      "        <ColorSaturation>\n"
      "          <Min>0</Min>\n"
      "          <Max>100</Max>\n"
      "        </ColorSaturation>\n"
      "        <Contrast>\n"
      "          <Min>0</Min>\n"
      "          <Max>100</Max>\n"
      "        </Contrast>\n"
      "        <Exposure>\n"
      "          <Mode>AUTO</Mode>\n"
      "          <Mode>MANUAL</Mode>\n"
      "          <Priority>LowNoise</Priority>\n"
      "          <Priority>FrameRate</Priority>\n"
      "          <MinExposureTime>\n"
      "            <Min>1</Min>\n"
      "            <Max>10000</Max>\n"
      "          </MinExposureTime>\n"
      "          <MaxExposureTime>\n"
      "            <Min>1</Min>\n"
      "            <Max>10000</Max>\n"
      "          </MaxExposureTime>\n"
      "          <MinGain>\n"
      "            <Min>0</Min>\n"
      "            <Max>100</Max>\n"
      "          </MinGain>\n"
      "          <MaxGain>\n"
      "            <Min>0</Min>\n"
      "            <Max>100</Max>\n"
      "          </MaxGain>\n"
      "          <ExposureTime>\n"
      "            <Min>1</Min>\n"
      "            <Max>10000</Max>\n"
      "          </ExposureTime>\n"
      "          <Gain>\n"
      "            <Min>0</Min>\n"
      "            <Max>100</Max>\n"
      "          </Gain>\n"
      "        </Exposure>\n"
      "        <Focus>\n"
      "          <AutoFocusModes>AUTO</AutoFocusModes>\n"
      "          <AutoFocusModes>MANUAL</AutoFocusModes>\n"
      "          <DefaultSpeed>\n"
      "            <Min>0</Min>\n"
      "            <Max>1</Max>\n"
      "          </DefaultSpeed>\n"
      "          <NearLimit>\n"
      "            <Min>0</Min>\n"
      "            <Max>1</Max>\n"
      "          </NearLimit>\n"
      "          <FarLimit>\n"
      "            <Min>0</Min>\n"
      "            <Max>1</Max>\n"
      "          </FarLimit>\n"
      "        </Focus>\n"
      "        <IrCutFilterModes>ON</IrCutFilterModes>\n"
      "        <IrCutFilterModes>OFF</IrCutFilterModes>\n"
      "        <IrCutFilterModes>AUTO</IrCutFilterModes>\n"
      "        <Sharpness>\n"
      "          <Min>0</Min>\n"
      "          <Max>100</Max>\n"
      "        </Sharpness>\n"
      "        <WideDynamicRange>\n"
      "          <Mode>OFF</Mode>\n"
      "          <Mode>ON</Mode>\n"
      "          <Level>\n"
      "            <Min>0</Min>\n"
      "            <Max>100</Max>\n"
      "          </Level>\n"
      "        </WideDynamicRange>\n"
      "        <WhiteBalance>\n"
      "          <Mode>AUTO</Mode>\n"
      "          <Mode>MANUAL</Mode>\n"
      "          <YrGain>\n"
      "            <Min>0</Min>\n"
      "            <Max>255</Max>\n"
      "          </YrGain>\n"
      "          <YbGain>\n"
      "            <Min>0</Min>\n"
      "            <Max>255</Max>\n"
      "          </YbGain>\n"
      "        </WhiteBalance>\n"
      "      </ImagingOptions>\n"
      "    </GetOptionsResponse>");
  const std::vector<std::string> requests = {
      call("GetOptions", token("video_source_0")),
      call("GetOptions", token("no_such_source")),
      call("GetOptions", ""),
      // Not decoded at all: a foreign namespace or unparsable content cannot make it fail.
      testing::soapRequest("<GetOptions xmlns=\"urn:elsewhere\"><x>not a number</x></GetOptions>"),
  };
  testing::Device dev;
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    auto reply = dev.post(kPath, r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
  }
}

// The fresh settings with each `from` (which must occur exactly once) replaced by `to`.
std::string freshWith(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string s = kFreshSettings;
  for (const auto& [from, to] : edits) {
    auto at = s.find(from);
    if (at == std::string::npos || s.find(from, at + 1) != std::string::npos) {
      ADD_FAILURE() << "edit target not unique: " << from;
      continue;
    }
    s.replace(at, from.size(), to);
  }
  return s;
}

struct UpdateCase {
  const char* name;
  std::string request;  // the whole SetImagingSettings envelope
  std::vector<std::pair<std::string, std::string>> edits;
};

TEST(SetImagingSettings, PartialUpdatesAsReportedAfterwards) {
  const std::vector<UpdateCase> cases = {
      {"brightness only",
       setSettings("<ImagingSettings><Brightness>80</Brightness></ImagingSettings>"),
       {{"<Brightness>50<", "<Brightness>80<"}}},
      {"values stored without range or mode checks",
       setSettings("<ImagingSettings><Brightness>500</Brightness>"
                   "<ColorSaturation>-3.25</ColorSaturation><IrCutFilter>on</IrCutFilter>"
                   "<WhiteBalance><Mode>daylight</Mode><CrGain>1e7</CrGain></WhiteBalance>"
                   "</ImagingSettings>"),
       {{"<Brightness>50<", "<Brightness>500<"},
        {"<ColorSaturation>50<", "<ColorSaturation>-3.25<"},
        {"<IrCutFilter>AUTO<", "<IrCutFilter>on<"},
        {"<WhiteBalance>\n          <Mode>AUTO</Mode>\n          <CrGain>128<",
         "<WhiteBalance>\n          <Mode>daylight</Mode>\n          <CrGain>1e+07<"}}},
      {"exposure with only gain empties the exposure mode",
       setSettings("<ImagingSettings><Exposure><Gain>7</Gain></Exposure></ImagingSettings>"),
       {{"<Mode>AUTO</Mode>\n          <Priority>", "<Mode></Mode>\n          <Priority>"},
        {"<Gain>50<", "<Gain>7<"}}},
      {"limits are not taken",
       setSettings("<ImagingSettings><Exposure><Mode>MANUAL</Mode>"
                   "<Window bottom=\"1\" top=\"0\" right=\"1\" left=\"0\"/>"
                   "<MinExposureTime>5</MinExposureTime><MaxExposureTime>6</MaxExposureTime>"
                   "<MinGain>7</MinGain><MaxGain>8</MaxGain><MinIris>1</MinIris>"
                   "<MaxIris>2</MaxIris><Iris>1.5</Iris></Exposure>"
                   "<Focus><AutoFocusMode>MANUAL</AutoFocusMode><DefaultSpeed>0.9</DefaultSpeed>"
                   "<NearLimit>0.2</NearLimit><FarLimit>0.3</FarLimit></Focus>"
                   "</ImagingSettings>"),
       {{"<Mode>AUTO</Mode>\n          <Priority>", "<Mode>MANUAL</Mode>\n          <Priority>"},
        {"<AutoFocusMode>AUTO<", "<AutoFocusMode>MANUAL<"}}},
      {"every changeable value, children in the schema namespace",
       setSettings("<ImagingSettings xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
                   "<tt:BacklightCompensation><tt:Mode>ON</tt:Mode><tt:Level>30</tt:Level>"
                   "</tt:BacklightCompensation><tt:Brightness>1</tt:Brightness>"
                   "<tt:ColorSaturation>2</tt:ColorSaturation><tt:Contrast>3</tt:Contrast>"
                   "<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:Priority>LowNoise</tt:Priority>"
                   "<tt:ExposureTime>250.5</tt:ExposureTime><tt:Gain>12</tt:Gain></tt:Exposure>"
                   "<tt:Focus><tt:AutoFocusMode>MANUAL</tt:AutoFocusMode></tt:Focus>"
                   "<tt:IrCutFilter>ON</tt:IrCutFilter><tt:Sharpness>4</tt:Sharpness>"
                   "<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>40</tt:Level>"
                   "</tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>MANUAL</tt:Mode>"
                   "<tt:CrGain>100</tt:CrGain><tt:CbGain>200</tt:CbGain></tt:WhiteBalance>"
                   "</ImagingSettings><ForcePersistence>true</ForcePersistence>"),
       {{"<Mode>OFF</Mode>\n          <Level>0</Level>\n        </BacklightCompensation>",
         "<Mode>ON</Mode>\n          <Level>30</Level>\n        </BacklightCompensation>"},
        {"<Brightness>50<", "<Brightness>1<"},
        {"<ColorSaturation>50<", "<ColorSaturation>2<"},
        {"<Contrast>50<", "<Contrast>3<"},
        {"<Mode>AUTO</Mode>\n          <Priority>FrameRate<",
         "<Mode>MANUAL</Mode>\n          <Priority>LowNoise<"},
        {"<ExposureTime>100<", "<ExposureTime>250.5<"},
        {"<Gain>50<", "<Gain>12<"},
        {"<AutoFocusMode>AUTO<", "<AutoFocusMode>MANUAL<"},
        {"<IrCutFilter>AUTO<", "<IrCutFilter>ON<"},
        {"<Sharpness>50<", "<Sharpness>4<"},
        {"<Mode>OFF</Mode>\n          <Level>0</Level>\n        </WideDynamicRange>",
         "<Mode>ON</Mode>\n          <Level>40</Level>\n        </WideDynamicRange>"},
        {"<Mode>AUTO</Mode>\n          <CrGain>128</CrGain>\n          <CbGain>128<",
         "<Mode>MANUAL</Mode>\n          <CrGain>100</CrGain>\n          <CbGain>200<"}}},
      {"parts without Mode empty their modes and keep absent levels",
       setSettings("<ImagingSettings><BacklightCompensation><Level>5</Level>"
                   "</BacklightCompensation><Focus/><WideDynamicRange/>"
                   "<WhiteBalance><CbGain>9</CbGain></WhiteBalance></ImagingSettings>"),
       {{"<Mode>OFF</Mode>\n          <Level>0</Level>\n        </BacklightCompensation>",
         "<Mode></Mode>\n          <Level>5</Level>\n        </BacklightCompensation>"},
        {"<AutoFocusMode>AUTO<", "<AutoFocusMode><"},
        {"<Mode>OFF</Mode>\n          <Level>0</Level>\n        </WideDynamicRange>",
         "<Mode></Mode>\n          <Level>0</Level>\n        </WideDynamicRange>"},
        {"<Mode>AUTO</Mode>\n          <CrGain>128</CrGain>\n          <CbGain>128<",
         "<Mode></Mode>\n          <CrGain>128</CrGain>\n          <CbGain>9<"}}},
      {"empty brightness is 0, empty filter mode is empty",
       setSettings("<ImagingSettings><Brightness></Brightness><IrCutFilter/></ImagingSettings>"),
       {{"<Brightness>50<", "<Brightness>0<"}, {"<IrCutFilter>AUTO<", "<IrCutFilter><"}}},
      {"empty settings element", setSettings("<ImagingSettings/>"), {}},
      {"no settings element", setSettings(""), {}},
      {"no settings element, persistence forced",
       setSettings("<ForcePersistence>true</ForcePersistence>"),
       {}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Device dev;
    auto reply = dev.post(kPath, c.request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              testing::responseEnvelope("    <SetImagingSettingsResponse "
                                        "xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
                                        "</SetImagingSettingsResponse>"));
    expectSettings(dev, freshWith(c.edits));
    // The other sources are untouched.
    expectSettings(dev, kFreshSettings, "video_source_1");
  }
}

TEST(SetImagingSettings, UpdatesAccumulate) {
  testing::Device dev;
  dev.post(kPath, setSettings("<ImagingSettings><Brightness>10</Brightness></ImagingSettings>"));
  dev.post(kPath, setSettings("<ImagingSettings><Contrast>20</Contrast></ImagingSettings>"));
  expectSettings(
      dev, freshWith({{"<Brightness>50<", "<Brightness>10<"}, {"<Contrast>50<", "<Contrast>20<"}}));
}

TEST(ImagingService, DecodeErrorChangesNothing) {
  const std::vector<std::string> requests = {
      setSettings("<ImagingSettings><Brightness>80</Brightness><Contrast>high</Contrast>"
                  "</ImagingSettings>"),
      setSettings("<ImagingSettings><Brightness> </Brightness></ImagingSettings>"),
      setSettings("<ImagingSettings><Exposure><Window top=\"x\"/></Exposure></ImagingSettings>"),
      setSettings("<ImagingSettings><Sharpness>1</Sharpness></ImagingSettings>"
                  "<ForcePersistence>maybe</ForcePersistence>"),
      testing::soapRequest("<SetImagingSettings xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" +
                           token("video_source_0") +
                           "<ImagingSettings><Brightness>80</Brightness></ImagingSettings>"
                           "</SetImagingSettings>"),
      call("Move", token("video_source_0") + "<Focus><Absolute><Position>0.1x</Position>"
                                             "</Absolute></Focus>"),
      call("Move", token("video_source_0") + "<Focus><Relative><Distance>0.1</Distance>"
                                             "<Speed>fast</Speed></Relative></Focus>"),
      testing::soapRequest("<GetImagingSettings xmlns=\"urn:elsewhere\">" +
                           token("video_source_0") + "</GetImagingSettings>"),
  };
  testing::Device dev;
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    auto reply = dev.post(kPath, r);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(testing::faultReason(reply.body), "Handler error");
    EXPECT_EQ(testing::faultDetail(reply.body).rfind("invalid request: ", 0), 0u)
        << testing::faultDetail(reply.body);
  }
  expectSettings(dev, kFreshSettings);
  EXPECT_EQ(dev.server().impl().imaging.sources().at("video_source_0").Focus.CurrentPos, 0.5);
}

TEST(ImagingService, LookupIsByExactVideoSourceToken) {
  const std::vector<std::string> tokens = {"profile_0", "VIDEO_SOURCE_0", "video_source_0 ", ""};
  testing::Device dev;
  for (const std::string& t : tokens) {
    SCOPED_TRACE(t);
    const std::string detail = "video source not found: " + t;
    expectFault(dev.post(kPath, getSettings(t)), detail);
    expectFault(
        dev.post(kPath,
                 setSettings("<ImagingSettings><Brightness>1</Brightness></ImagingSettings>", t)),
        detail);
    expectFault(dev.post(kPath, setSettings("", t)), detail);
    expectFault(dev.post(kPath, call("Move", token(t) + "<Focus><Absolute><Position>0.1</Position>"
                                                        "</Absolute></Focus>")),
                detail);
  }
  for (const char* source : {"video_source_0", "video_source_1", "video_source_2"}) {
    expectSettings(dev, kFreshSettings, source);
    EXPECT_EQ(dev.server().impl().imaging.sources().at(source).Focus.CurrentPos, 0.5);
  }
}

TEST(ImagingService, ProfilesSharingAVideoSourceShareItsSettings) {
  Config config = DefaultConfig();
  config.Profiles[0].VideoSource.Token = "shared";
  config.Profiles[1].VideoSource.Token = "shared";
  testing::Device dev(config);
  ASSERT_EQ(dev.server().impl().imaging.sources().size(), 2u);
  // Set through the first profile's source, then read through the second's.
  auto reply =
      dev.post(kPath, setSettings("<ImagingSettings><Brightness>80</Brightness></ImagingSettings>",
                                  config.Profiles[0].VideoSource.Token));
  EXPECT_EQ(reply.status, 200);
  expectSettings(dev, freshWith({{"<Brightness>50<", "<Brightness>80<"}}),
                 config.Profiles[1].VideoSource.Token);
  expectSettings(dev, kFreshSettings, "video_source_2");
  expectFault(dev.post(kPath, getSettings("video_source_0")),
              "video source not found: video_source_0");
}

std::string move(const std::string& focus, const std::string& t = "video_source_0") {
  return call("Move", token(t) + focus);
}

struct MoveCase {
  const char* name;
  std::vector<std::string> focus;  // the Focus parts of successive moves
  double expected;                 // NaN for not-a-number
};

TEST(Move, FocusPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<MoveCase> cases = {
      {"absolute", {"<Focus><Absolute><Position>0.25</Position></Absolute></Focus>"}, 0.25},
      {"absolute is not clamped above",
       {"<Focus><Absolute><Position>3</Position><Speed>0.1</Speed></Absolute></Focus>"},
       3},
      {"absolute is not clamped below",
       {"<Focus><Absolute><Position>-2</Position></Absolute></Focus>"},
       -2},
      {"absolute NaN", {"<Focus><Absolute><Position>NaN</Position></Absolute></Focus>"}, nan},
      {"relative", {"<Focus><Relative><Distance>0.25</Distance></Relative></Focus>"}, 0.75},
      {"relative clamps at 1", {"<Focus><Relative><Distance>0.7</Distance></Relative></Focus>"}, 1},
      {"relative clamps at 0",
       {"<Focus><Relative><Distance>-0.7</Distance></Relative></Focus>"},
       0},
      {"relative infinity clamps",
       {"<Focus><Relative><Distance>+Inf</Distance><Speed>9</Speed></Relative></Focus>"},
       1},
      {"relative NaN stays", {"<Focus><Relative><Distance>nan</Distance></Relative></Focus>"}, nan},
      {"relative from NaN stays",
       {"<Focus><Absolute><Position>NaN</Position></Absolute></Focus>",
        "<Focus><Relative><Distance>0.1</Distance></Relative></Focus>"},
       nan},
      {"relative from out of range clamps",
       {"<Focus><Absolute><Position>3</Position></Absolute></Focus>",
        "<Focus><Relative><Distance>-0.5</Distance></Relative></Focus>"},
       1},
      {"absolute wins over relative",
       {"<Focus><Relative><Distance>0.1</Distance></Relative>"
        "<Absolute><Position>3</Position></Absolute></Focus>"},
       3},
      {"continuous is ignored", {"<Focus><Continuous><Speed>1</Speed></Continuous></Focus>"}, 0.5},
      {"empty focus", {"<Focus/>"}, 0.5},
      {"no focus", {""}, 0.5},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Device dev;
    for (const std::string& focus : c.focus) {
      auto reply = dev.post(kPath, move(focus));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body,
                testing::responseEnvelope(
                    "    <MoveResponse xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
                    "</MoveResponse>"));
    }
    const auto states = dev.server().impl().imaging.sources();
    const double pos = states.at("video_source_0").Focus.CurrentPos;
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(pos)) << pos;
    } else {
      EXPECT_EQ(pos, c.expected);
    }
    EXPECT_EQ(states.at("video_source_1").Focus.CurrentPos, 0.5);
  }
}

TEST(Move, ReportedSettingsDoNotShowThePosition) {
  testing::Device dev;
  dev.post(kPath, move("<Focus><Absolute><Position>0.9</Position></Absolute></Focus>"));
  expectSettings(dev, kFreshSettings);
}

}  // namespace
}  // namespace vcam
