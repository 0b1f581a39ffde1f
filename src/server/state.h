#pragma once
// The live state of the emulated device: stream records, simulated PTZ heads and imaging settings,
// and the two process-wide locks that guard the PTZ and imaging records.

#include <chrono>
#include <shared_mutex>
#include <string>

#include "server/config.h"

namespace vcam {

struct StreamConfig {
  std::string ProfileToken;
  std::string RTSPPath;
  std::string StreamURI;
};

struct PTZState {
  PTZPosition Position;
  bool Moving = false;
  bool PanMoving = false;
  bool TiltMoving = false;
  bool ZoomMoving = false;
  std::chrono::system_clock::time_point LastUpdate;
};

struct BacklightCompensation {
  std::string Mode = "OFF";
  double Level = 0;
};

struct ExposureSettings {
  std::string Mode = "AUTO";
  std::string Priority = "FrameRate";
  double MinExposure = 1;
  double MaxExposure = 10000;
  double MinGain = 0;
  double MaxGain = 100;
  double ExposureTime = 100;
  double Gain = 50;
};

struct FocusSettings {
  std::string AutoFocusMode = "AUTO";
  double DefaultSpeed = 0.5;
  double NearLimit = 0;
  double FarLimit = 1;
  double CurrentPos = 0.5;
};

struct WhiteBalanceSettings {
  std::string Mode = "AUTO";
  double CrGain = 128;
  double CbGain = 128;
};

struct WDRSettings {
  std::string Mode = "OFF";
  double Level = 0;
};

// A default-constructed record holds the initial settings of a new video source.
struct ImagingState {
  double Brightness = 50;
  double Contrast = 50;
  double Saturation = 50;
  double Sharpness = 50;
  BacklightCompensation BacklightComp;
  ExposureSettings Exposure;
  FocusSettings Focus;
  WhiteBalanceSettings WhiteBalance;
  WDRSettings WideDynamicRange;
  std::string IrCutFilter = "AUTO";
};

// Shared by every Server in the process; no operation holds both.
extern std::shared_mutex ptzMutex;
extern std::shared_mutex imagingMutex;

}  // namespace vcam
