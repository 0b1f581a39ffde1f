#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/device.h"

namespace vcam::testing {
namespace {

// Every operation error of every service, with the subcodes a client branches on: the text alone
// does not say whether a profile is missing or only has no PTZ head.
TEST(OperationFaults, EachErrorCarriesItsSubcodes) {
  Config config = DefaultConfig();
  config.Profiles[1].Snapshot.Enabled = false;
  Device dev(config);
  const std::string media = "xmlns=\"http://www.onvif.org/ver10/media/wsdl\"";
  const std::string ptz = "xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"";
  const std::string imaging = "xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"";
  const struct {
    std::string path, request, detail;
    std::vector<std::string> subcodes;
  } cases[] = {
      {"/onvif/media_service",
       "<GetStreamUri " + media + "><ProfileToken>profile_9</ProfileToken></GetStreamUri>",
       "profile not found: profile_9",
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"/onvif/media_service",
       "<GetSnapshotUri " + media + "><ProfileToken>profile_9</ProfileToken></GetSnapshotUri>",
       "profile not found: profile_9",
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"/onvif/media_service",
       "<GetSnapshotUri " + media + "><ProfileToken>profile_1</ProfileToken></GetSnapshotUri>",
       "snapshot not supported for profile: profile_1",
       {"ter:InvalidArgVal"}},
      {"/onvif/ptz_service",
       "<GetStatus " + ptz + "><ProfileToken>profile_1</ProfileToken></GetStatus>",
       "PTZ not supported for profile: profile_1",
       {"ter:InvalidArgVal", "ter:NoPTZProfile"}},
      {"/onvif/ptz_service",
       "<Stop " + ptz + "><ProfileToken>profile_9</ProfileToken></Stop>",
       "PTZ not supported for profile: profile_9",
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"/onvif/ptz_service",
       "<GetPresets " + ptz + "><ProfileToken>profile_1</ProfileToken></GetPresets>",
       "PTZ not supported for profile: profile_1",
       {"ter:InvalidArgVal", "ter:NoPTZProfile"}},
      {"/onvif/ptz_service",
       "<GotoPreset " + ptz + "><ProfileToken>profile_9</ProfileToken></GotoPreset>",
       "PTZ not supported for profile: profile_9",
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"/onvif/ptz_service",
       "<GotoPreset " + ptz +
           "><ProfileToken>profile_0</ProfileToken><PresetToken>p</PresetToken></GotoPreset>",
       "preset not found: p",
       {"ter:InvalidArgVal", "ter:NoToken"}},
      {"/onvif/ptz_service",
       "<AbsoluteMove " + ptz +
           "><ProfileToken>profile_0</ProfileToken><Position><Zoom x=\"near\"/></Position>"
           "</AbsoluteMove>",
       "invalid request: invalid number \"near\"",
       {"ter:InvalidArgVal"}},
      {"/onvif/imaging_service",
       "<GetImagingSettings " + imaging +
           "><VideoSourceToken>video_source_9</VideoSourceToken></GetImagingSettings>",
       "video source not found: video_source_9",
       {"ter:InvalidArgVal", "ter:NoSource"}},
      {"/onvif/imaging_service",
       "<Move " + imaging + "><VideoSourceToken>v</VideoSourceToken></Move>",
       "video source not found: v",
       {"ter:InvalidArgVal", "ter:NoSource"}},
      {"/onvif/imaging_service",
       "<SetImagingSettings " + imaging +
           "><VideoSourceToken>video_source_0</VideoSourceToken><ImagingSettings>"
           "<IrCutFilter>DAY</IrCutFilter></ImagingSettings></SetImagingSettings>",
       "invalid IrCutFilter: DAY",
       {"ter:InvalidArgVal", "ter:SettingsInvalid"}},
  };
  for (const auto& c : cases) {
    const Reply reply = dev.post(c.path, soapRequest(c.request));
    const Answer a = read(reply.body);
    EXPECT_EQ(reply.status, 500) << c.request;
    EXPECT_EQ(a.fault(), handlerError(c.detail)) << c.request;
    EXPECT_EQ(a.subcodes(), c.subcodes) << c.request;
  }
}

}  // namespace
}  // namespace vcam::testing
