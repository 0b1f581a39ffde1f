// Presets that clients set, rename and remove, and the home position: each change read back
// through GetPresets, GotoPreset and GetStatus, and each refusal leaving everything as it was.

#include <gtest/gtest.h>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Where GetStatus reports the head of `profile`.
std::string where(Device& dev, std::string_view profile) {
  const Status s = status(dev, profile);
  return s.pan + " " + s.tilt + " " + s.zoom;
}

void post200(Device& dev, const std::string& request) {
  Reply r = dev.post(kPTZPath, request);
  ASSERT_EQ(r.status, 200) << request << "\n" << r.body;
}

std::string setAt(Device& dev, std::string_view profile, const std::string& position,
                  const char* name, const char* preset = nullptr) {
  EXPECT_EQ(dev.post(kPTZPath, absoluteMove(profile, position)).status, 200);
  Reply r = dev.post(kPTZPath, setPreset(profile, name, preset));
  EXPECT_EQ(r.status, 200) << r.body;
  return presetToken(r.body);
}

// A preset set, listed, gone to, renamed, removed: each step is what the next read sees.
TEST(PtzPresetChanges, SetListGoRenameRemove) {
  Device dev(ptzConfig());
  const std::string door = setAt(dev, "cam", panTilt("30", "-20") + zoom("0.25"), "Door");
  EXPECT_EQ(door, "preset_0_2");
  EXPECT_EQ(presets(dev, "cam"),
            (Lines{"p1|Home|0 0 0", "p2|Beyond|200 -100.5 2", "preset_0_2|Door|30 -20 0.25"}));

  post200(dev, absoluteMove("cam", panTilt("1", "2") + zoom("0")));
  post200(dev, gotoPreset("cam", door));
  EXPECT_EQ(where(dev, "cam"), "30 -20 0.25");

  // A token given: the preset takes the current position, and the new name when one is given.
  EXPECT_EQ(setAt(dev, "cam", panTilt("-5", "5") + zoom("1"), "Gate", door.c_str()), door);
  EXPECT_EQ(presets(dev, "cam").back(), "preset_0_2|Gate|-5 5 1");
  EXPECT_EQ(setAt(dev, "cam", panTilt("7", "8"), nullptr, door.c_str()), door);
  EXPECT_EQ(presets(dev, "cam").back(), "preset_0_2|Gate|7 8 1");

  post200(dev, removePreset("cam", door));
  EXPECT_EQ(presets(dev, "cam"), (Lines{"p1|Home|0 0 0", "p2|Beyond|200 -100.5 2"}));
  Reply r = dev.post(kPTZPath, gotoPreset("cam", door));
  EXPECT_EQ(read(r.body).fault(), handlerError("preset not found: " + door));
  EXPECT_EQ(read(r.body).subcodes(), (Lines{"ter:InvalidArgVal", "ter:NoToken"}));
}

// Configured presets are the client's to change as well; a profile's changes stay its own.
TEST(PtzPresetChanges, ConfiguredPresetsChangeAndHeadsStayApart) {
  Device dev(ptzConfig());
  post200(dev, removePreset("cam", "p1"));
  EXPECT_EQ(setAt(dev, "cam", panTilt("3", "4") + zoom("0.5"), nullptr, "p2"), "p2");
  EXPECT_EQ(presets(dev, "cam"), (Lines{"p2|Beyond|3 4 0.5"}));
  EXPECT_EQ(presets(dev, "dup"), (Lines{"same|First|10 20 0.5", "same|Second|30 40 0.75"}));
  EXPECT_EQ(presets(dev, "empty"), Lines{});

  // Of two presets with one token, the first is the one changed and then removed.
  EXPECT_EQ(setAt(dev, "dup", panTilt("1", "1"), "Renamed", "same"), "same");
  post200(dev, removePreset("dup", "same"));
  EXPECT_EQ(presets(dev, "dup"), (Lines{"same|Second|30 40 0.75"}));
}

// Without a token the device names the preset: a new token each time, never one in use or
// handed out before, and the token as its name when the client gives none.
TEST(PtzPresetChanges, NewTokens) {
  Config c = ptzConfig();
  c.Profiles[2].PTZ->Presets = {{"preset_2_1", "Taken", {0, 0, 0}}};
  Device dev(c);
  Lines tokens;
  for (const char* name : {"A", "B"}) {
    Reply r = dev.post(kPTZPath, setPreset("empty", name));
    tokens.push_back(presetToken(r.body));
  }
  post200(dev, removePreset("empty", tokens[1]));
  tokens.push_back(presetToken(dev.post(kPTZPath, setPreset("empty", nullptr)).body));
  EXPECT_EQ(tokens, (Lines{"preset_2_2", "preset_2_3", "preset_2_4"}));
  EXPECT_EQ(presets(dev, "empty"),
            (Lines{"preset_2_1|Taken|0 0 0", "preset_2_2|A|0 0 0", "preset_2_4|preset_2_4|0 0 0"}));
}

// The node's MaximumNumberOfPresets is where SetPreset stops, and a removal makes room again.
TEST(PtzPresetChanges, AtMostMaximumNumberOfPresets) {
  Device dev(ptzConfig());
  const Answer node =
      response(dev.post(kPTZPath, ptzRequest("GetNodes", "")).body, "GetNodesResponse", kPTZNs);
  ASSERT_EQ(node.text("PTZNode/MaximumNumberOfPresets"), std::to_string(kMaxPresets));
  for (int64_t n = 2; n < kMaxPresets; ++n)
    ASSERT_EQ(dev.post(kPTZPath, setPreset("cam", ("P" + std::to_string(n)).c_str())).status, 200)
        << n;
  const Lines full = presets(dev, "cam");
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kMaxPresets));

  Reply r = dev.post(kPTZPath, setPreset("cam", "One more"));
  EXPECT_EQ(read(r.body).fault(), handlerError("too many presets for profile: cam"));
  EXPECT_EQ(read(r.body).subcodes(), (Lines{"ter:InvalidArgVal", "ter:TooManyPresets"}));
  EXPECT_EQ(presets(dev, "cam"), full);
  // Overwriting one at the limit makes none.
  EXPECT_EQ(dev.post(kPTZPath, setPreset("cam", "Renamed", "p1")).status, 200);

  post200(dev, removePreset("cam", "p2"));
  EXPECT_EQ(dev.post(kPTZPath, setPreset("cam", "One more")).status, 200);
}

// A configuration with more presets than the usual limit keeps them all, and says so.
TEST(PtzPresetChanges, ConfiguredBeyondTheLimit) {
  Config c = ptzConfig();
  for (int64_t n = 0; n < kMaxPresets + 3; ++n)
    c.Profiles[2].PTZ->Presets.push_back({"c" + std::to_string(n), "C" + std::to_string(n), {}});
  c.Profiles[2].PTZ->NodeToken = "big";
  Device dev(c);
  EXPECT_EQ(presets(dev, "empty").size(), static_cast<std::size_t>(kMaxPresets + 3));
  const Answer node =
      response(dev.post(kPTZPath, ptzRequest("GetNode", "<NodeToken>big</NodeToken>")).body,
               "GetNodeResponse", kPTZNs);
  EXPECT_EQ(node.text("PTZNode/MaximumNumberOfPresets"), std::to_string(kMaxPresets + 3));
  EXPECT_EQ(read(dev.post(kPTZPath, setPreset("empty", "X")).body).subcodes().back(),
            "ter:TooManyPresets");
}

// Names: 1 to 64 characters (not bytes), no control characters, none another preset has.
TEST(PtzPresetChanges, PresetNames) {
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xc3\xa9";
  const struct {
    const char* label;
    std::string name;
    bool taken;
  } cases[] = {
      {"Plain", "Door", true},
      {"Spaces", " Back door ", true},
      {"SixtyFour", std::string(64, 'x'), true},
      {"SixtyFourTwoByteCharacters", accented, true},
      {"Empty", "", false},
      {"SixtyFive", std::string(65, 'x'), false},
      {"Tab", "a\tb", false},
      {"LineFeed", "a&#10;b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Device dev(ptzConfig());
    const Lines before = presets(dev, "cam");
    Reply r = dev.post(kPTZPath, setPreset("cam", c.name.c_str()));
    if (c.taken) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(presets(dev, "cam").back(), "preset_0_2|" + c.name + "|0 0 0");
    } else {
      EXPECT_EQ(read(r.body).subcodes(), (Lines{"ter:InvalidArgVal", "ter:InvalidPresetName"}));
      EXPECT_EQ(presets(dev, "cam"), before);
    }
  }
}

// Every refusal of a preset or home operation names its cause and changes nothing: not the
// presets of any head, not the position or the flags.
TEST(PtzPresetChanges, RefusalsChangeNothing) {
  const struct {
    const char* label;
    std::string request;
    std::string detail;
    std::string subcode;
  } cases[] = {
      {"SetPresetNoProfile", setPreset("nobody", "A"), "PTZ not supported for profile: nobody",
       "ter:NoProfile"},
      {"SetPresetNoHead", setPreset("bare", "A"), "PTZ not supported for profile: bare",
       "ter:NoPTZProfile"},
      {"SetPresetMissingProfile", ptzRequest("SetPreset", "<PresetName>A</PresetName>"),
       "PTZ not supported for profile: ", "ter:NoProfile"},
      {"SetPresetUnknownToken", setPreset("cam", "A", "p9"), "preset not found: p9", "ter:NoToken"},
      {"SetPresetTokenOfAnotherHead", setPreset("cam", "A", "same"), "preset not found: same",
       "ter:NoToken"},
      {"SetPresetNameInUse", setPreset("cam", "Beyond"), "preset name in use: Beyond",
       "ter:PresetExist"},
      {"RenameToAnotherPresetsName", setPreset("cam", "Home", "p2"), "preset name in use: Home",
       "ter:PresetExist"},
      {"SetPresetBadName", setPreset("cam", "", "p1"),
       "invalid preset name: ", "ter:InvalidPresetName"},
      {"RemoveUnknown", removePreset("cam", "P1"), "preset not found: P1", "ter:NoToken"},
      {"RemoveMissingToken", ptzRequest("RemovePreset", token("cam")),
       "preset not found: ", "ter:NoToken"},
      {"RemoveNoHead", removePreset("bare", "p1"), "PTZ not supported for profile: bare",
       "ter:NoPTZProfile"},
      {"SetHomeNoProfile", setHome("x"), "PTZ not supported for profile: x", "ter:NoProfile"},
      {"SetHomeNoHead", setHome("bare"), "PTZ not supported for profile: bare", "ter:NoPTZProfile"},
      {"GotoHomeNoProfile", gotoHome(""), "PTZ not supported for profile: ", "ter:NoProfile"},
      {"GotoHomeNoHead", gotoHome("bare"), "PTZ not supported for profile: bare",
       "ter:NoPTZProfile"},
  };
  Device dev(ptzConfig());
  dev.server().SetClock([] { return std::chrono::system_clock::time_point(1h); });
  post200(dev, absoluteMove("cam", panTilt("10", "20") + zoom("0.5")));
  // The move's settle has fired once its flags are clear: none is left to change the head.
  ASSERT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  auto everything = [&dev] {
    std::string all = dev.post(kPTZPath, getStatus("cam")).body;
    for (const char* p : {"cam", "dup", "empty"})
      for (const std::string& line : presets(dev, p)) all += line + "\n";
    return all + "Moving=" + (liveState(dev, "cam").Moving ? "1" : "0");
  };
  const std::string before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = dev.post(kPTZPath, c.request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read(r.body).fault(), handlerError(c.detail));
    EXPECT_EQ(read(r.body).subcodes(), (Lines{"ter:InvalidArgVal", c.subcode}));
    EXPECT_EQ(everything(), before);
  }
  // Home was never moved by the refusals: it is still the origin.
  post200(dev, gotoHome("cam"));
  EXPECT_EQ(where(dev, "cam"), "0 0 0");
}

// Home starts at the origin and moves like a preset: there at once, every axis moving until the
// one-second settle. SetHomePosition takes the current position and moves nothing.
TEST(PtzHome, SetThenGoneTo) {
  Device dev(ptzConfig());
  post200(dev, absoluteMove("cam", panTilt("40", "-30") + zoom("0.75")));
  post200(dev, gotoHome("cam"));
  Status s = status(dev, "cam");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom + " " + s.panTilt + " " + s.zoomStatus,
            "0 0 0 MOVING MOVING");
  EXPECT_TRUE(liveState(dev, "cam").Moving);
  EXPECT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  s = status(dev, "cam");
  EXPECT_EQ(s.panTilt + " " + s.zoomStatus, "IDLE IDLE");

  post200(dev, relativeMove("cam", panTilt("15", "5") + zoom("0.5")));
  ASSERT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  post200(dev, setHome("cam"));
  EXPECT_FALSE(liveState(dev, "cam").Moving);
  EXPECT_EQ(where(dev, "cam"), "15 5 0.5");

  post200(dev, absoluteMove("cam", panTilt("-100", "60") + zoom("0")));
  post200(dev, ptzRequest("GotoHomePosition",
                          token("cam") + "<Speed>" + panTilt("1", "1") + zoom("1") + "</Speed>"));
  EXPECT_EQ(where(dev, "cam"), "15 5 0.5");
  // Each head has its own home; a preset list is not where home is kept.
  EXPECT_EQ(presets(dev, "cam"), (Lines{"p1|Home|0 0 0", "p2|Beyond|200 -100.5 2"}));
  post200(dev, gotoHome("dup"));
  EXPECT_EQ(where(dev, "dup"), "0 0 0");
}

}  // namespace
}  // namespace vcam::testing
