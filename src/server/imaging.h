#pragma once
// The imaging service: simulated settings per video source, their fixed options and focus moves
// (imaging.cpp).

#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "server/core.h"
#include "server/service.h"
#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam {

namespace imaging {

// The imaging service's capabilities element, as its GetServiceCapabilities and the device's
// GetServices write it. The schema requires no attribute; these two say what the service lacks.
struct ServiceCapabilities {
  static constexpr xml::Name xmlName{soap::kImagingNamespace, "Capabilities"};
  bool ImageStabilization = false;
  bool Presets = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("ImageStabilization", &ServiceCapabilities::ImageStabilization),
      xml::attribute("Presets", &ServiceCapabilities::Presets),
  };
};

inline ServiceCapabilities serviceCapabilities(const Config&) { return {}; }

}  // namespace imaging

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

// Guards every imaging record; shared by every Server in the process.
extern std::shared_mutex imagingMutex;

class ImagingService {
 public:
  // One record per distinct video source of the profiles.
  explicit ImagingService(const Core& core);
  static std::span<const Row<ImagingService>> rows();

  // A copy of every video source's settings, taken under the lock; for tests.
  std::map<std::string, ImagingState> sources() const;

 private:
  struct Operations;  // the handlers, beside their rows in imaging.cpp
  std::unordered_map<std::string, ImagingState> sources_;  // by video source token
};

}  // namespace vcam
