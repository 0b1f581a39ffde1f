#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <string>
#include <vector>

#include "imaging/requests.h"
#include "support/device.h"
#include "support/golden.h"

namespace vcam {
namespace {

using testing::imaging::call;
using testing::imaging::kNs;
using testing::imaging::kPath;
using testing::imaging::token;

std::string getSettings(const std::string& t = "video_source_0") {
  return call("GetImagingSettings", token(t));
}

std::string setSettings(const std::string& settings, const std::string& t = "video_source_0") {
  return call("SetImagingSettings", token(t) + settings);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// What GetImagingSettings reports of a fresh source, by path under ImagingSettings.
const Fields kFresh = {
    {"BacklightCompensation/Mode", "OFF"},
    {"BacklightCompensation/Level", "0"},
    {"Brightness", "50"},
    {"ColorSaturation", "50"},
    {"Contrast", "50"},
    {"Exposure/Mode", "AUTO"},
    {"Exposure/Priority", "FrameRate"},
    {"Exposure/MinExposureTime", "1"},
    {"Exposure/MaxExposureTime", "10000"},
    {"Exposure/MinGain", "0"},
    {"Exposure/MaxGain", "100"},
    {"Exposure/ExposureTime", "100"},
    {"Exposure/Gain", "50"},
    {"Focus/AutoFocusMode", "AUTO"},
    {"Focus/DefaultSpeed", "0.5"},
    {"Focus/NearLimit", "0"},
    {"Focus/FarLimit", "1"},
    {"IrCutFilter", "AUTO"},
    {"Sharpness", "50"},
    {"WideDynamicRange/Mode", "OFF"},
    {"WideDynamicRange/Level", "0"},
    {"WhiteBalance/Mode", "AUTO"},
    {"WhiteBalance/CrGain", "128"},
    {"WhiteBalance/CbGain", "128"},
};

void expectFault(const testing::Reply& reply, const std::string& detail) {
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(testing::read(reply.body).fault(), testing::handlerError(detail));
}

void expectSettings(testing::Device& dev, const Fields& want,
                    const std::string& source = "video_source_0") {
  SCOPED_TRACE(source);
  auto reply = dev.post(kPath, getSettings(source));
  EXPECT_EQ(reply.status, 200);
  const testing::Node settings =
      testing::response(reply.body, "GetImagingSettingsResponse", kNs).at("ImagingSettings");
  for (const auto& [path, value] : want) EXPECT_EQ(settings.text(path), value) << path;
  // The exposure window and iris are never reported, whatever a request set.
  for (const char* path :
       {"Exposure/Window", "Exposure/MinIris", "Exposure/MaxIris", "Exposure/Iris"})
    EXPECT_FALSE(settings.has(path)) << path;
}

bool isEmptyAnswer(const std::string& body, std::string_view element) {
  return testing::isEmptyResponse(testing::read(body), element, kNs);
}

// The one full layout of an imaging answer: a fresh source's settings.
TEST(GetImagingSettings, FreshStateGolden) {
  testing::Device dev;
  // Prefixed names, as ONVIF clients send them.
  auto reply = dev.post(
      kPath, testing::soapRequest("<timg:GetImagingSettings xmlns:timg=\"" + std::string(kNs) +
                                  "\"><timg:VideoSourceToken>video_source_2</"
                                  "timg:VideoSourceToken></timg:GetImagingSettings>"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/soap+xml; charset=utf-8");
  EXPECT_EQ(reply.body, testing::goldenDocument("imaging_settings_fresh.xml"));
}

TEST(GetOptions, FixedOptionSetWhateverTheRequest) {
  const std::vector<std::string> requests = {
      call("GetOptions", token("video_source_0")),
      call("GetOptions", token("no_such_source")),
      call("GetOptions", ""),
      // Not decoded at all: a foreign namespace or unparsable content cannot make it fail.
      testing::soapRequest("<GetOptions xmlns=\"urn:elsewhere\"><x>not a number</x></GetOptions>"),
  };
  const struct {
    const char* path;
    const char* min;
    const char* max;
  } ranges[] = {
      {"BacklightCompensation/Level", "0", "100"},
      {"Brightness", "0", "100"},
      {"ColorSaturation", "0", "100"},
      {"Contrast", "0", "100"},
      {"Exposure/MinExposureTime", "1", "10000"},
      {"Exposure/MaxExposureTime", "1", "10000"},
      {"Exposure/MinGain", "0", "100"},
      {"Exposure/MaxGain", "0", "100"},
      {"Exposure/ExposureTime", "1", "10000"},
      {"Exposure/Gain", "0", "100"},
      {"Focus/DefaultSpeed", "0", "1"},
      {"Focus/NearLimit", "0", "1"},
      {"Focus/FarLimit", "0", "1"},
      {"Sharpness", "0", "100"},
      {"WideDynamicRange/Level", "0", "100"},
      {"WhiteBalance/YrGain", "0", "255"},
      {"WhiteBalance/YbGain", "0", "255"},
  };
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"BacklightCompensation/Mode", {"OFF", "ON"}},
      {"Exposure/Mode", {"AUTO", "MANUAL"}},
      {"Exposure/Priority", {"LowNoise", "FrameRate"}},
      {"Focus/AutoFocusModes", {"AUTO", "MANUAL"}},
      {"IrCutFilterModes", {"ON", "OFF", "AUTO"}},
      {"WideDynamicRange/Mode", {"OFF", "ON"}},
      {"WhiteBalance/Mode", {"AUTO", "MANUAL"}},
  };
  testing::Device dev;
  const auto first = dev.post(kPath, requests[0]);
  EXPECT_EQ(first.status, 200);
  const testing::Node options =
      testing::response(first.body, "GetOptionsResponse", kNs).at("ImagingOptions");
  for (const auto& r : ranges) {
    testing::expectFields(options.at(r.path), {{"Min", r.min}, {"Max", r.max}});
  }
  for (const auto& [path, values] : lists) EXPECT_EQ(options.texts(path), values) << path;
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    auto reply = dev.post(kPath, r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, first.body);
  }
}

// The fresh settings with each edit's path (which must be among them) given the edit's value.
Fields freshWith(const Fields& edits) {
  Fields fields = kFresh;
  for (const auto& [path, value] : edits) {
    auto at = std::find_if(fields.begin(), fields.end(),
                           [&path = path](const auto& f) { return f.first == path; });
    if (at == fields.end()) {
      ADD_FAILURE() << "no such setting: " << path;
      continue;
    }
    at->second = value;
  }
  return fields;
}

struct UpdateCase {
  const char* name;
  std::string request;  // the whole SetImagingSettings envelope
  Fields edits;
};

TEST(SetImagingSettings, PartialUpdatesAsReportedAfterwards) {
  const std::vector<UpdateCase> cases = {
      {"brightness only",
       setSettings("<ImagingSettings><Brightness>80</Brightness></ImagingSettings>"),
       {{"Brightness", "80"}}},
      {"levels stored without range checks",
       setSettings("<ImagingSettings><Brightness>500</Brightness>"
                   "<ColorSaturation>-3.25</ColorSaturation><IrCutFilter>OFF</IrCutFilter>"
                   "<WhiteBalance><Mode>AUTO</Mode><CrGain>1e7</CrGain></WhiteBalance>"
                   "</ImagingSettings>"),
       {{"Brightness", "500"},
        {"ColorSaturation", "-3.25"},
        {"IrCutFilter", "OFF"},
        {"WhiteBalance/Mode", "AUTO"},
        {"WhiteBalance/CrGain", "1e+07"}}},
      {"limits are not taken",
       setSettings("<ImagingSettings><Exposure><Mode>MANUAL</Mode>"
                   "<Window bottom=\"1\" top=\"0\" right=\"1\" left=\"0\"/>"
                   "<MinExposureTime>5</MinExposureTime><MaxExposureTime>6</MaxExposureTime>"
                   "<MinGain>7</MinGain><MaxGain>8</MaxGain><MinIris>1</MinIris>"
                   "<MaxIris>2</MaxIris><Iris>1.5</Iris></Exposure>"
                   "<Focus><AutoFocusMode>MANUAL</AutoFocusMode><DefaultSpeed>0.9</DefaultSpeed>"
                   "<NearLimit>0.2</NearLimit><FarLimit>0.3</FarLimit></Focus>"
                   "</ImagingSettings>"),
       {{"Exposure/Mode", "MANUAL"}, {"Focus/AutoFocusMode", "MANUAL"}}},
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
       {{"BacklightCompensation/Mode", "ON"},
        {"BacklightCompensation/Level", "30"},
        {"Brightness", "1"},
        {"ColorSaturation", "2"},
        {"Contrast", "3"},
        {"Exposure/Mode", "MANUAL"},
        {"Exposure/Priority", "LowNoise"},
        {"Exposure/ExposureTime", "250.5"},
        {"Exposure/Gain", "12"},
        {"Focus/AutoFocusMode", "MANUAL"},
        {"IrCutFilter", "ON"},
        {"Sharpness", "4"},
        {"WideDynamicRange/Mode", "ON"},
        {"WideDynamicRange/Level", "40"},
        {"WhiteBalance/Mode", "MANUAL"},
        {"WhiteBalance/CrGain", "100"},
        {"WhiteBalance/CbGain", "200"}}},
      {"parts keep absent levels",
       setSettings("<ImagingSettings><BacklightCompensation><Mode>ON</Mode><Level>5</Level>"
                   "</BacklightCompensation><WideDynamicRange><Mode>ON</Mode></WideDynamicRange>"
                   "<WhiteBalance><Mode>MANUAL</Mode><CbGain>9</CbGain></WhiteBalance>"
                   "</ImagingSettings>"),
       {{"BacklightCompensation/Mode", "ON"},
        {"BacklightCompensation/Level", "5"},
        {"WideDynamicRange/Mode", "ON"},
        {"WhiteBalance/Mode", "MANUAL"},
        {"WhiteBalance/CbGain", "9"}}},
      {"empty brightness is 0",
       setSettings("<ImagingSettings><Brightness></Brightness></ImagingSettings>"),
       {{"Brightness", "0"}}},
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
    EXPECT_TRUE(isEmptyAnswer(reply.body, "SetImagingSettingsResponse")) << reply.body;
    expectSettings(dev, freshWith(c.edits));
    // The other sources are untouched.
    expectSettings(dev, kFresh, "video_source_1");
  }
}

// Modes are the schema's words, in its letter case; a part without its Mode has none. Refused
// before anything changes, also the valid parts of the same request.
TEST(SetImagingSettings, ModesOutsideTheSchemaAreRefused) {
  const std::string huge(3 << 20, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {"<IrCutFilter>on</IrCutFilter>", "invalid IrCutFilter: on"},
      {"<IrCutFilter/>", "invalid IrCutFilter: "},
      {"<IrCutFilter>" + huge + "</IrCutFilter>", "invalid IrCutFilter: 3145728 bytes"},
      {"<WhiteBalance><Mode>daylight</Mode></WhiteBalance>", "invalid WhiteBalance Mode: daylight"},
      {"<WhiteBalance><CbGain>9</CbGain></WhiteBalance>", "invalid WhiteBalance Mode: "},
      {"<BacklightCompensation><Level>5</Level></BacklightCompensation>",
       "invalid BacklightCompensation Mode: "},
      {"<Exposure><Gain>7</Gain></Exposure>", "invalid Exposure Mode: "},
      {"<Exposure><Mode>AUTO</Mode><Priority>Speed</Priority></Exposure>",
       "invalid Exposure Priority: Speed"},
      {"<Focus/>", "invalid AutoFocusMode: "},
      {"<WideDynamicRange><Mode>AUTO</Mode></WideDynamicRange>",
       "invalid WideDynamicRange Mode: AUTO"},
  };
  testing::Device dev;
  for (const auto& [settings, detail] : cases) {
    SCOPED_TRACE(settings.substr(0, 80));
    auto reply = dev.post(kPath, setSettings("<ImagingSettings><Brightness>80</Brightness>" +
                                             settings + "</ImagingSettings>"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(testing::read(reply.body).fault(), testing::handlerError(detail));
  }
  expectSettings(dev, kFresh);
}

TEST(SetImagingSettings, UpdatesAccumulate) {
  testing::Device dev;
  dev.post(kPath, setSettings("<ImagingSettings><Brightness>10</Brightness></ImagingSettings>"));
  dev.post(kPath, setSettings("<ImagingSettings><Contrast>20</Contrast></ImagingSettings>"));
  expectSettings(dev, freshWith({{"Brightness", "10"}, {"Contrast", "20"}}));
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
      // Not finite, in any spelling: never a position or a level.
      call("Move", token("video_source_0") + "<Focus><Absolute><Position>NaN</Position>"
                                             "</Absolute></Focus>"),
      call("Move", token("video_source_0") + "<Focus><Relative><Distance>+Inf</Distance>"
                                             "</Relative></Focus>"),
      setSettings("<ImagingSettings><Brightness>nan</Brightness></ImagingSettings>"),
      setSettings("<ImagingSettings><Exposure><Mode>MANUAL</Mode><Gain>-infinity</Gain>"
                  "</Exposure></ImagingSettings>"),
      testing::soapRequest("<GetImagingSettings xmlns=\"urn:elsewhere\">" +
                           token("video_source_0") + "</GetImagingSettings>"),
  };
  testing::Device dev;
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    auto reply = dev.post(kPath, r);
    EXPECT_EQ(reply.status, 500);
    const testing::Fault f = testing::read(reply.body).fault();
    EXPECT_EQ(f.code, "Receiver");
    EXPECT_EQ(f.reason, "Handler error");
    EXPECT_EQ(f.detail.rfind("invalid request: ", 0), 0u) << f.detail;
  }
  expectSettings(dev, kFresh);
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
    expectSettings(dev, kFresh, source);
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
  expectSettings(dev, freshWith({{"Brightness", "80"}}), config.Profiles[1].VideoSource.Token);
  expectSettings(dev, kFresh, "video_source_2");
  expectFault(dev.post(kPath, getSettings("video_source_0")),
              "video source not found: video_source_0");
}

std::string move(const std::string& focus, const std::string& t = "video_source_0") {
  return call("Move", token(t) + focus);
}

struct MoveCase {
  const char* name;
  std::vector<std::string> focus;  // the Focus parts of successive moves
  double expected;
};

TEST(Move, FocusPosition) {
  const std::vector<MoveCase> cases = {
      {"absolute", {"<Focus><Absolute><Position>0.25</Position></Absolute></Focus>"}, 0.25},
      {"absolute is not clamped above",
       {"<Focus><Absolute><Position>3</Position><Speed>0.1</Speed></Absolute></Focus>"},
       3},
      {"absolute is not clamped below",
       {"<Focus><Absolute><Position>-2</Position></Absolute></Focus>"},
       -2},
      {"relative", {"<Focus><Relative><Distance>0.25</Distance></Relative></Focus>"}, 0.75},
      {"relative clamps at 1", {"<Focus><Relative><Distance>0.7</Distance></Relative></Focus>"}, 1},
      {"relative clamps at 0",
       {"<Focus><Relative><Distance>-0.7</Distance></Relative></Focus>"},
       0},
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
      EXPECT_TRUE(isEmptyAnswer(reply.body, "MoveResponse")) << reply.body;
    }
    const auto states = dev.server().impl().imaging.sources();
    const double pos = states.at("video_source_0").Focus.CurrentPos;
    EXPECT_EQ(pos, c.expected);
    EXPECT_EQ(states.at("video_source_1").Focus.CurrentPos, 0.5);
  }
}

TEST(Move, ReportedSettingsDoNotShowThePosition) {
  testing::Device dev;
  dev.post(kPath, move("<Focus><Absolute><Position>0.9</Position></Absolute></Focus>"));
  expectSettings(dev, kFresh);
}

}  // namespace
}  // namespace vcam
