#pragma once
// The imaging service: simulated settings per video source, their fixed options and focus moves
// (imaging.cpp). A focus move reaches its position at once and reports MOVING until its settle
// timer, or a Stop, ends it.

#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/core.h"
#include "server/service.h"
#include "xml/bind.h"

namespace vcam {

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
  bool Moving = false;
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

// One video source: its settings, and the timer that ends its focus move. A later move, a
// continuous move or a Stop re-arms or cancels it, so a settle ends only the move that started it.
struct ImagingSource {
  explicit ImagingSource(const boost::asio::any_io_executor& executor) : focusSettle(executor) {}
  ImagingState state;
  boost::asio::steady_timer focusSettle;
};

// The imaging service's capabilities element (Capabilities in the imaging namespace), as
// GetServiceCapabilities reports it; for the device service's GetServices to carry.
xml::AnyRecord imagingCapabilities();

class ImagingService {
 public:
  // One record per distinct video source of the profiles; focus settle timers run on
  // `timerExecutor`, whose runtime is stopped before this service goes.
  ImagingService(const Core& core, const boost::asio::any_io_executor& timerExecutor);
  static std::span<const Row<ImagingService>> rows();

  // A copy of every video source's settings, taken under the lock; for tests.
  std::map<std::string, ImagingState> sources() const;
  // Holds every imaging operation of this service off while it lives, as a long change would;
  // for tests.
  std::unique_lock<std::shared_mutex> holdChanges() const { return std::unique_lock(mutex_); }

 private:
  struct Operations;  // the handlers, beside their rows in imaging.cpp
  // With the exclusive lock held.
  void startFocus(ImagingSource& source, bool settles);
  void stopFocus(ImagingSource& source);
  void stopFocusTimer(ImagingSource& source);
  void settleFocus(ImagingSource& source, const boost::system::error_code& ec);

  std::unordered_map<std::string, ImagingSource> sources_;  // by video source token
  // Guards every field of every source: readers copy under the shared side, changes hold the
  // exclusive side until they return. This server's alone, and never held with the PTZ lock.
  mutable std::shared_mutex mutex_;
};

}  // namespace vcam
