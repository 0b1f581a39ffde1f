// The imaging service: simulated image settings per video source, a fixed set of option ranges and
// a simulated focus position. Nothing is applied to an image; modes are checked against the
// schema's words, levels are stored as sent. A focus move reaches its position at once and is
// reported MOVING until its settle (or, for a continuous move, a Stop).

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "http/types.h"
#include "server/imaging.h"
#include "soap/handler.h"
#include "soap/subcodes.h"

namespace vcam {
namespace imaging {

using soap::kImagingNamespace;
using soap::kTT;

// ---- Settings, read from SetImagingSettings and written by GetImagingSettings ----

struct BacklightCompensationSettings {
  std::string Mode;
  std::optional<double> Level;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &BacklightCompensationSettings::Mode),
      xml::element(kTT, "Level", &BacklightCompensationSettings::Level),
  };
};

struct WideDynamicRangeSettings {
  std::string Mode;
  std::optional<double> Level;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &WideDynamicRangeSettings::Mode),
      xml::element(kTT, "Level", &WideDynamicRangeSettings::Level),
  };
};

// Accepted in requests and dropped; the device never reports a window.
struct Rectangle {
  double Bottom = 0;
  double Top = 0;
  double Right = 0;
  double Left = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("bottom", &Rectangle::Bottom),
      xml::attribute("top", &Rectangle::Top),
      xml::attribute("right", &Rectangle::Right),
      xml::attribute("left", &Rectangle::Left),
  };
};

struct ExposureSettings20 {
  std::string Mode;
  std::optional<std::string> Priority;
  std::optional<Rectangle> Window;
  std::optional<double> MinExposureTime;
  std::optional<double> MaxExposureTime;
  std::optional<double> MinGain;
  std::optional<double> MaxGain;
  std::optional<double> MinIris;
  std::optional<double> MaxIris;
  std::optional<double> ExposureTime;
  std::optional<double> Gain;
  std::optional<double> Iris;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &ExposureSettings20::Mode),
      xml::element(kTT, "Priority", &ExposureSettings20::Priority),
      xml::element(kTT, "Window", &ExposureSettings20::Window),
      xml::element(kTT, "MinExposureTime", &ExposureSettings20::MinExposureTime),
      xml::element(kTT, "MaxExposureTime", &ExposureSettings20::MaxExposureTime),
      xml::element(kTT, "MinGain", &ExposureSettings20::MinGain),
      xml::element(kTT, "MaxGain", &ExposureSettings20::MaxGain),
      xml::element(kTT, "MinIris", &ExposureSettings20::MinIris),
      xml::element(kTT, "MaxIris", &ExposureSettings20::MaxIris),
      xml::element(kTT, "ExposureTime", &ExposureSettings20::ExposureTime),
      xml::element(kTT, "Gain", &ExposureSettings20::Gain),
      xml::element(kTT, "Iris", &ExposureSettings20::Iris),
  };
};

struct FocusConfiguration20 {
  std::string AutoFocusMode;
  std::optional<double> DefaultSpeed;
  std::optional<double> NearLimit;
  std::optional<double> FarLimit;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "AutoFocusMode", &FocusConfiguration20::AutoFocusMode),
      xml::element(kTT, "DefaultSpeed", &FocusConfiguration20::DefaultSpeed),
      xml::element(kTT, "NearLimit", &FocusConfiguration20::NearLimit),
      xml::element(kTT, "FarLimit", &FocusConfiguration20::FarLimit),
  };
};

struct WhiteBalanceSettings20 {
  std::string Mode;
  std::optional<double> CrGain;
  std::optional<double> CbGain;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &WhiteBalanceSettings20::Mode),
      xml::element(kTT, "CrGain", &WhiteBalanceSettings20::CrGain),
      xml::element(kTT, "CbGain", &WhiteBalanceSettings20::CbGain),
  };
};

struct ImagingSettings {
  std::optional<BacklightCompensationSettings> BacklightCompensation;
  std::optional<double> Brightness;
  std::optional<double> ColorSaturation;
  std::optional<double> Contrast;
  std::optional<ExposureSettings20> Exposure;
  std::optional<FocusConfiguration20> Focus;
  std::optional<std::string> IrCutFilter;
  std::optional<double> Sharpness;
  std::optional<WideDynamicRangeSettings> WideDynamicRange;
  std::optional<WhiteBalanceSettings20> WhiteBalance;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "BacklightCompensation", &ImagingSettings::BacklightCompensation),
      xml::element(kTT, "Brightness", &ImagingSettings::Brightness),
      xml::element(kTT, "ColorSaturation", &ImagingSettings::ColorSaturation),
      xml::element(kTT, "Contrast", &ImagingSettings::Contrast),
      xml::element(kTT, "Exposure", &ImagingSettings::Exposure),
      xml::element(kTT, "Focus", &ImagingSettings::Focus),
      xml::element(kTT, "IrCutFilter", &ImagingSettings::IrCutFilter),
      xml::element(kTT, "Sharpness", &ImagingSettings::Sharpness),
      xml::element(kTT, "WideDynamicRange", &ImagingSettings::WideDynamicRange),
      xml::element(kTT, "WhiteBalance", &ImagingSettings::WhiteBalance),
  };
};

// ---- Options, written by GetOptions ----

struct FloatRange {
  double Min = 0;
  double Max = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Min", &FloatRange::Min),
      xml::element(kTT, "Max", &FloatRange::Max),
  };
};

struct BacklightCompensationOptions {
  std::vector<std::string> Mode;
  std::optional<FloatRange> Level;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &BacklightCompensationOptions::Mode),
      xml::element(kTT, "Level", &BacklightCompensationOptions::Level),
  };
};

struct WideDynamicRangeOptions {
  std::vector<std::string> Mode;
  std::optional<FloatRange> Level;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &WideDynamicRangeOptions::Mode),
      xml::element(kTT, "Level", &WideDynamicRangeOptions::Level),
  };
};

struct ExposureOptions {
  std::vector<std::string> Mode;
  std::vector<std::string> Priority;
  std::optional<FloatRange> MinExposureTime;
  std::optional<FloatRange> MaxExposureTime;
  std::optional<FloatRange> MinGain;
  std::optional<FloatRange> MaxGain;
  std::optional<FloatRange> MinIris;
  std::optional<FloatRange> MaxIris;
  std::optional<FloatRange> ExposureTime;
  std::optional<FloatRange> Gain;
  std::optional<FloatRange> Iris;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &ExposureOptions::Mode),
      xml::element(kTT, "Priority", &ExposureOptions::Priority),
      xml::element(kTT, "MinExposureTime", &ExposureOptions::MinExposureTime),
      xml::element(kTT, "MaxExposureTime", &ExposureOptions::MaxExposureTime),
      xml::element(kTT, "MinGain", &ExposureOptions::MinGain),
      xml::element(kTT, "MaxGain", &ExposureOptions::MaxGain),
      xml::element(kTT, "MinIris", &ExposureOptions::MinIris),
      xml::element(kTT, "MaxIris", &ExposureOptions::MaxIris),
      xml::element(kTT, "ExposureTime", &ExposureOptions::ExposureTime),
      xml::element(kTT, "Gain", &ExposureOptions::Gain),
      xml::element(kTT, "Iris", &ExposureOptions::Iris),
  };
};

struct FocusOptions {
  std::vector<std::string> AutoFocusModes;
  std::optional<FloatRange> DefaultSpeed;
  std::optional<FloatRange> NearLimit;
  std::optional<FloatRange> FarLimit;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "AutoFocusModes", &FocusOptions::AutoFocusModes),
      xml::element(kTT, "DefaultSpeed", &FocusOptions::DefaultSpeed),
      xml::element(kTT, "NearLimit", &FocusOptions::NearLimit),
      xml::element(kTT, "FarLimit", &FocusOptions::FarLimit),
  };
};

struct WhiteBalanceOptions {
  std::vector<std::string> Mode;
  std::optional<FloatRange> YrGain;
  std::optional<FloatRange> YbGain;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Mode", &WhiteBalanceOptions::Mode),
      xml::element(kTT, "YrGain", &WhiteBalanceOptions::YrGain),
      xml::element(kTT, "YbGain", &WhiteBalanceOptions::YbGain),
  };
};

struct ImagingOptions {
  std::optional<BacklightCompensationOptions> BacklightCompensation;
  std::optional<FloatRange> Brightness;
  std::optional<FloatRange> ColorSaturation;
  std::optional<FloatRange> Contrast;
  std::optional<ExposureOptions> Exposure;
  std::optional<FocusOptions> Focus;
  std::vector<std::string> IrCutFilterModes;
  std::optional<FloatRange> Sharpness;
  std::optional<WideDynamicRangeOptions> WideDynamicRange;
  std::optional<WhiteBalanceOptions> WhiteBalance;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "BacklightCompensation", &ImagingOptions::BacklightCompensation),
      xml::element(kTT, "Brightness", &ImagingOptions::Brightness),
      xml::element(kTT, "ColorSaturation", &ImagingOptions::ColorSaturation),
      xml::element(kTT, "Contrast", &ImagingOptions::Contrast),
      xml::element(kTT, "Exposure", &ImagingOptions::Exposure),
      xml::element(kTT, "Focus", &ImagingOptions::Focus),
      xml::element(kTT, "IrCutFilterModes", &ImagingOptions::IrCutFilterModes),
      xml::element(kTT, "Sharpness", &ImagingOptions::Sharpness),
      xml::element(kTT, "WideDynamicRange", &ImagingOptions::WideDynamicRange),
      xml::element(kTT, "WhiteBalance", &ImagingOptions::WhiteBalance),
  };
};

// ---- Focus moves, read from Move ----

struct AbsoluteFocus {
  double Position = 0;
  std::optional<double> Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Position", &AbsoluteFocus::Position),
      xml::element(kTT, "Speed", &AbsoluteFocus::Speed),
  };
};

struct RelativeFocus {
  double Distance = 0;
  std::optional<double> Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Distance", &RelativeFocus::Distance),
      xml::element(kTT, "Speed", &RelativeFocus::Speed),
  };
};

struct ContinuousFocus {
  double Speed = 0;
  static constexpr auto xmlFields = std::tuple{xml::element(kTT, "Speed", &ContinuousFocus::Speed)};
};

struct FocusMove {
  std::optional<AbsoluteFocus> Absolute;
  std::optional<RelativeFocus> Relative;
  std::optional<ContinuousFocus> Continuous;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Absolute", &FocusMove::Absolute),
      xml::element(kTT, "Relative", &FocusMove::Relative),
      xml::element(kTT, "Continuous", &FocusMove::Continuous),
  };
};

// ---- Requests and responses ----

struct GetImagingSettingsRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetImagingSettings"};
  std::string VideoSourceToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &GetImagingSettingsRequest::VideoSourceToken),
  };
};

struct GetImagingSettingsResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetImagingSettingsResponse"};
  imaging::ImagingSettings ImagingSettings;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ImagingSettings", &GetImagingSettingsResponse::ImagingSettings),
  };
};

struct SetImagingSettingsRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "SetImagingSettings"};
  std::string VideoSourceToken;
  std::optional<imaging::ImagingSettings> ImagingSettings;
  bool ForcePersistence = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &SetImagingSettingsRequest::VideoSourceToken),
      xml::element("ImagingSettings", &SetImagingSettingsRequest::ImagingSettings),
      xml::element("ForcePersistence", &SetImagingSettingsRequest::ForcePersistence),
  };
};

struct SetImagingSettingsResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "SetImagingSettingsResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GetOptionsResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetOptionsResponse"};
  imaging::ImagingOptions ImagingOptions;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ImagingOptions", &GetOptionsResponse::ImagingOptions),
  };
};

struct MoveRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "Move"};
  std::string VideoSourceToken;
  std::optional<FocusMove> Focus;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &MoveRequest::VideoSourceToken),
      xml::element("Focus", &MoveRequest::Focus),
  };
};

struct MoveResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "MoveResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// ---- Capabilities, status, move options and Stop ----

// No image stabilisation and no imaging presets: the simulated sensor has neither.
struct Capabilities {
  bool ImageStabilization = false;
  bool Presets = false;
  bool AdaptablePreset = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("ImageStabilization", &Capabilities::ImageStabilization),
      xml::attribute("Presets", &Capabilities::Presets),
      xml::attribute("AdaptablePreset", &Capabilities::AdaptablePreset),
  };
};

// The same attributes as an element of its own, for answers of other services.
struct NamedCapabilities : Capabilities {
  static constexpr xml::Name xmlName{kImagingNamespace, "Capabilities"};
};

struct GetServiceCapabilitiesResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetServiceCapabilitiesResponse"};
  imaging::Capabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetServiceCapabilitiesResponse::Capabilities),
  };
};

struct FocusStatus20 {
  double Position = 0;
  std::string MoveStatus;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Position", &FocusStatus20::Position),
      xml::element(kTT, "MoveStatus", &FocusStatus20::MoveStatus),
  };
};

struct ImagingStatus20 {
  std::optional<imaging::FocusStatus20> FocusStatus20;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "FocusStatus20", &ImagingStatus20::FocusStatus20),
  };
};

struct GetStatusRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetStatus"};
  std::string VideoSourceToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &GetStatusRequest::VideoSourceToken),
  };
};

struct GetStatusResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetStatusResponse"};
  ImagingStatus20 Status;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Status", &GetStatusResponse::Status),
  };
};

struct AbsoluteFocusOptions {
  FloatRange Position;
  static constexpr auto xmlFields =
      std::tuple{xml::element(kTT, "Position", &AbsoluteFocusOptions::Position)};
};

struct RelativeFocusOptions20 {
  FloatRange Distance;
  static constexpr auto xmlFields =
      std::tuple{xml::element(kTT, "Distance", &RelativeFocusOptions20::Distance)};
};

struct ContinuousFocusOptions {
  FloatRange Speed;
  static constexpr auto xmlFields =
      std::tuple{xml::element(kTT, "Speed", &ContinuousFocusOptions::Speed)};
};

struct MoveOptions20 {
  std::optional<AbsoluteFocusOptions> Absolute;
  std::optional<RelativeFocusOptions20> Relative;
  std::optional<ContinuousFocusOptions> Continuous;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Absolute", &MoveOptions20::Absolute),
      xml::element(kTT, "Relative", &MoveOptions20::Relative),
      xml::element(kTT, "Continuous", &MoveOptions20::Continuous),
  };
};

struct GetMoveOptionsRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetMoveOptions"};
  std::string VideoSourceToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &GetMoveOptionsRequest::VideoSourceToken),
  };
};

struct GetMoveOptionsResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "GetMoveOptionsResponse"};
  MoveOptions20 MoveOptions;
  static constexpr auto xmlFields = std::tuple{
      xml::element("MoveOptions", &GetMoveOptionsResponse::MoveOptions),
  };
};

struct StopRequest {
  static constexpr xml::Name xmlName{kImagingNamespace, "Stop"};
  std::string VideoSourceToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSourceToken", &StopRequest::VideoSourceToken),
  };
};

struct StopResponse {
  static constexpr xml::Name xmlName{kImagingNamespace, "StopResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// The first mode of `in` that is not among the schema's values for its field, described for the
// fault, or nothing. Checking them all first keeps a refused update from changing anything, and a
// stored mode is always one of a few short words.
std::optional<std::string> invalidMode(const ImagingSettings& in) {
  std::optional<std::string> bad;
  auto check = [&bad](std::string_view field, const std::string& value,
                      std::initializer_list<std::string_view> allowed) {
    if (bad) return;
    for (std::string_view a : allowed)
      if (value == a) return;
    // Long values are not echoed: the fault should not carry what the request stuffed in.
    constexpr std::size_t kEchoed = 64;
    bad = "invalid " + std::string(field) + ": " +
          (value.size() <= kEchoed ? value : std::to_string(value.size()) + " bytes");
  };
  if (in.BacklightCompensation)
    check("BacklightCompensation Mode", in.BacklightCompensation->Mode, {"OFF", "ON"});
  if (in.Exposure) {
    check("Exposure Mode", in.Exposure->Mode, {"AUTO", "MANUAL"});
    if (in.Exposure->Priority)
      check("Exposure Priority", *in.Exposure->Priority, {"LowNoise", "FrameRate"});
  }
  if (in.Focus) check("AutoFocusMode", in.Focus->AutoFocusMode, {"AUTO", "MANUAL"});
  if (in.IrCutFilter) check("IrCutFilter", *in.IrCutFilter, {"ON", "OFF", "AUTO"});
  if (in.WideDynamicRange) check("WideDynamicRange Mode", in.WideDynamicRange->Mode, {"OFF", "ON"});
  if (in.WhiteBalance) check("WhiteBalance Mode", in.WhiteBalance->Mode, {"AUTO", "MANUAL"});
  return bad;
}

soap::Outcome videoSourceNotFound(const std::string& token) {
  return soap::Outcome::Failure("video source not found: " + token, soap::ter::kNoSource);
}

// The largest magnitude an xs:float holds. Move takes any finite position, distance and speed up
// to it, so the move options advertise exactly that; a value past it is refused, which also keeps
// every reported position a valid xs:float.
constexpr double kFloatMax = std::numeric_limits<float>::max();

// The first value of `focus` beyond kFloatMax, named for the fault, or nothing.
std::optional<std::string> outOfRange(const FocusMove& focus) {
  auto beyond = [](double v) { return std::fabs(v) > kFloatMax; };
  auto beyondOpt = [&](const std::optional<double>& v) { return v && beyond(*v); };
  if (const auto& a = focus.Absolute) {
    if (beyond(a->Position)) return "Absolute Position";
    if (beyondOpt(a->Speed)) return "Absolute Speed";
  }
  if (const auto& r = focus.Relative) {
    if (beyond(r->Distance)) return "Relative Distance";
    if (beyondOpt(r->Speed)) return "Relative Speed";
  }
  if (focus.Continuous && beyond(focus.Continuous->Speed)) return "Continuous Speed";
  return std::nullopt;
}

MoveOptions20 moveOptions() {
  const FloatRange any{-kFloatMax, kFloatMax};
  return MoveOptions20{AbsoluteFocusOptions{any}, RelativeFocusOptions20{any},
                       ContinuousFocusOptions{any}};
}

ImagingOptions fixedOptions() {
  const FloatRange percent{0, 100};
  const FloatRange exposureTime{1, 10000};
  const FloatRange unit{0, 1};
  const FloatRange colourGain{0, 255};
  ImagingOptions o;
  o.BacklightCompensation = BacklightCompensationOptions{{"OFF", "ON"}, percent};
  o.Brightness = percent;
  o.ColorSaturation = percent;
  o.Contrast = percent;
  ExposureOptions& e = o.Exposure.emplace();
  e.Mode = {"AUTO", "MANUAL"};
  e.Priority = {"LowNoise", "FrameRate"};
  e.MinExposureTime = exposureTime;
  e.MaxExposureTime = exposureTime;
  e.MinGain = percent;
  e.MaxGain = percent;
  e.ExposureTime = exposureTime;
  e.Gain = percent;
  o.Focus = FocusOptions{{"AUTO", "MANUAL"}, unit, unit, unit};
  o.IrCutFilterModes = {"ON", "OFF", "AUTO"};
  o.Sharpness = percent;
  o.WideDynamicRange = WideDynamicRangeOptions{{"OFF", "ON"}, percent};
  o.WhiteBalance = WhiteBalanceOptions{{"AUTO", "MANUAL"}, colourGain, colourGain};
  return o;
}

}  // namespace imaging

struct ImagingService::Operations {
  static soap::Outcome HandleGetImagingSettings(ImagingService& service,
                                                const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::GetImagingSettingsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());

    std::shared_lock lock(service.mutex_);
    auto it = service.sources_.find(req->VideoSourceToken);
    if (it == service.sources_.end()) return imaging::videoSourceNotFound(req->VideoSourceToken);
    const ImagingState& s = it->second.state;

    imaging::GetImagingSettingsResponse response;
    imaging::ImagingSettings& out = response.ImagingSettings;
    out.BacklightCompensation =
        imaging::BacklightCompensationSettings{s.BacklightComp.Mode, s.BacklightComp.Level};
    out.Brightness = s.Brightness;
    out.ColorSaturation = s.Saturation;
    out.Contrast = s.Contrast;
    imaging::ExposureSettings20& exposure = out.Exposure.emplace();
    exposure.Mode = s.Exposure.Mode;
    exposure.Priority = s.Exposure.Priority;
    exposure.MinExposureTime = s.Exposure.MinExposure;
    exposure.MaxExposureTime = s.Exposure.MaxExposure;
    exposure.MinGain = s.Exposure.MinGain;
    exposure.MaxGain = s.Exposure.MaxGain;
    exposure.ExposureTime = s.Exposure.ExposureTime;
    exposure.Gain = s.Exposure.Gain;
    out.Focus = imaging::FocusConfiguration20{s.Focus.AutoFocusMode, s.Focus.DefaultSpeed,
                                              s.Focus.NearLimit, s.Focus.FarLimit};
    out.IrCutFilter = s.IrCutFilter;
    out.Sharpness = s.Sharpness;
    out.WideDynamicRange =
        imaging::WideDynamicRangeSettings{s.WideDynamicRange.Mode, s.WideDynamicRange.Level};
    out.WhiteBalance = imaging::WhiteBalanceSettings20{s.WhiteBalance.Mode, s.WhiteBalance.CrGain,
                                                       s.WhiteBalance.CbGain};
    return response;
  }

  static soap::Outcome HandleSetImagingSettings(ImagingService& service,
                                                const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::SetImagingSettingsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());

    std::unique_lock lock(service.mutex_);
    auto it = service.sources_.find(req->VideoSourceToken);
    if (it == service.sources_.end()) return imaging::videoSourceNotFound(req->VideoSourceToken);
    // A request without settings is answered as a successful update of nothing.
    if (!req->ImagingSettings) return imaging::SetImagingSettingsResponse{};
    ImagingState& s = it->second.state;
    const imaging::ImagingSettings& in = *req->ImagingSettings;
    if (auto bad = imaging::invalidMode(in))
      return soap::Outcome::Failure(*bad, soap::ter::kSettingsInvalid);

    if (in.Brightness) s.Brightness = *in.Brightness;
    if (in.ColorSaturation) s.Saturation = *in.ColorSaturation;
    if (in.Contrast) s.Contrast = *in.Contrast;
    if (in.Sharpness) s.Sharpness = *in.Sharpness;
    if (in.IrCutFilter) s.IrCutFilter = *in.IrCutFilter;
    // A present part always sets its mode, which the check above has made one the schema allows.
    if (const auto& b = in.BacklightCompensation) {
      s.BacklightComp.Mode = b->Mode;
      if (b->Level) s.BacklightComp.Level = *b->Level;
    }
    // The exposure and gain limits and the focus limits are fixed properties of the simulated
    // sensor and lens, so they are not taken from requests.
    if (const auto& e = in.Exposure) {
      s.Exposure.Mode = e->Mode;
      if (e->Priority) s.Exposure.Priority = *e->Priority;
      if (e->ExposureTime) s.Exposure.ExposureTime = *e->ExposureTime;
      if (e->Gain) s.Exposure.Gain = *e->Gain;
    }
    if (const auto& f = in.Focus) s.Focus.AutoFocusMode = f->AutoFocusMode;
    if (const auto& w = in.WideDynamicRange) {
      s.WideDynamicRange.Mode = w->Mode;
      if (w->Level) s.WideDynamicRange.Level = *w->Level;
    }
    if (const auto& w = in.WhiteBalance) {
      s.WhiteBalance.Mode = w->Mode;
      if (w->CrGain) s.WhiteBalance.CrGain = *w->CrGain;
      if (w->CbGain) s.WhiteBalance.CbGain = *w->CbGain;
    }
    return imaging::SetImagingSettingsResponse{};
  }

  static soap::Outcome HandleGetOptions(ImagingService&, const xml::Element&) {
    return imaging::GetOptionsResponse{imaging::fixedOptions()};
  }

  static soap::Outcome HandleMove(ImagingService& service, const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::MoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());

    std::unique_lock lock(service.mutex_);
    auto it = service.sources_.find(req->VideoSourceToken);
    if (it == service.sources_.end()) return imaging::videoSourceNotFound(req->VideoSourceToken);
    if (!req->Focus) return imaging::MoveResponse{};
    const imaging::FocusMove& move = *req->Focus;
    if (auto bad = imaging::outOfRange(move))
      return soap::Outcome::Failure("out of range: " + *bad, soap::ter::kSettingsInvalid);

    ImagingSource& source = it->second;
    double& pos = source.state.Focus.CurrentPos;
    // Speeds are ignored: the simulated lens arrives at once, and only reports MOVING until the
    // settle. A continuous move leaves the position and moves until a Stop.
    if (move.Absolute) {
      pos = move.Absolute->Position;
      service.startFocus(source, true);
    } else if (move.Relative) {
      pos += move.Relative->Distance;
      // Plain comparisons, so that a NaN position is kept rather than turned into a bound.
      if (pos < 0) {
        pos = 0;
      } else if (pos > 1) {
        pos = 1;
      }
      service.startFocus(source, true);
    } else if (move.Continuous) {
      if (move.Continuous->Speed != 0) {
        service.startFocus(source, false);
      } else {
        service.stopFocus(source);
      }
    }
    return imaging::MoveResponse{};
  }

  static soap::Outcome HandleGetServiceCapabilities(ImagingService&, const xml::Element&) {
    return imaging::GetServiceCapabilitiesResponse{};
  }

  static soap::Outcome HandleGetStatus(ImagingService& service, const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::GetStatusRequest>(request);
    if (!req) return soap::invalidRequest(req.error());

    std::shared_lock lock(service.mutex_);
    auto it = service.sources_.find(req->VideoSourceToken);
    if (it == service.sources_.end()) return imaging::videoSourceNotFound(req->VideoSourceToken);
    const FocusSettings& focus = it->second.state.Focus;
    imaging::GetStatusResponse response;
    response.Status.FocusStatus20 =
        imaging::FocusStatus20{focus.CurrentPos, focus.Moving ? "MOVING" : "IDLE"};
    return response;
  }

  static soap::Outcome HandleGetMoveOptions(ImagingService& service, const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::GetMoveOptionsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    // The keys of the table never change after construction, and the options are fixed: no lock.
    if (!service.sources_.contains(req->VideoSourceToken))
      return imaging::videoSourceNotFound(req->VideoSourceToken);
    return imaging::GetMoveOptionsResponse{imaging::moveOptions()};
  }

  static soap::Outcome HandleStop(ImagingService& service, const xml::Element& request) {
    auto req = soap::unmarshalBody<imaging::StopRequest>(request);
    if (!req) return soap::invalidRequest(req.error());

    std::unique_lock lock(service.mutex_);
    auto it = service.sources_.find(req->VideoSourceToken);
    if (it == service.sources_.end()) return imaging::videoSourceNotFound(req->VideoSourceToken);
    // The lens is already where the move put it; stopping ends the move and cancels its settle.
    service.stopFocus(it->second);
    return imaging::StopResponse{};
  }

  static constexpr Row<ImagingService> rows[] = {
      {"GetImagingSettings", HandleGetImagingSettings},
      {"SetImagingSettings", HandleSetImagingSettings},
      {"GetOptions", HandleGetOptions},
      {"Move", HandleMove},
      {"GetServiceCapabilities", HandleGetServiceCapabilities},
      {"GetStatus", HandleGetStatus},
      {"GetMoveOptions", HandleGetMoveOptions},
      {"Stop", HandleStop},
  };
};

std::span<const Row<ImagingService>> ImagingService::rows() { return Operations::rows; }

xml::AnyRecord imagingCapabilities() { return imaging::NamedCapabilities{}; }

ImagingService::ImagingService(const Core& core,
                               const boost::asio::any_io_executor& timerExecutor) {
  // Profiles naming one video source share its record.
  for (const ProfileConfig& profile : core.config().Profiles)
    sources_.try_emplace(profile.VideoSource.Token, timerExecutor);
}

std::map<std::string, ImagingState> ImagingService::sources() const {
  std::shared_lock lock(mutex_);
  std::map<std::string, ImagingState> copy;
  for (const auto& [token, source] : sources_) copy.emplace(token, source.state);
  return copy;
}

namespace {
constexpr std::chrono::milliseconds kFocusSettleDelay{500};
}  // namespace

// A move reaches its position at once and reports MOVING until its settle; arming the timer
// again drops the earlier move's settle.
void ImagingService::startFocus(ImagingSource& source, bool settles) {
  source.state.Focus.Moving = true;
  if (!settles) {
    stopFocusTimer(source);
    return;
  }
  source.focusSettle.expires_after(kFocusSettleDelay);
  source.focusSettle.async_wait(
      [this, &source](const boost::system::error_code& ec) { settleFocus(source, ec); });
}

void ImagingService::stopFocus(ImagingSource& source) {
  source.state.Focus.Moving = false;
  stopFocusTimer(source);
}

// No settle to come: the expiry moves out of reach, which also cancels a pending wait.
void ImagingService::stopFocusTimer(ImagingSource& source) {
  source.focusSettle.expires_at(std::chrono::steady_clock::time_point::max());
}

void ImagingService::settleFocus(ImagingSource& source, const boost::system::error_code& ec) {
  // Re-armed or cancelled by a later move or a Stop, or the service is going: touch nothing.
  if (ec == boost::asio::error::operation_aborted) return;
  std::unique_lock lock(mutex_);
  // A settle that fired as a later move or a Stop re-armed or cancelled the timer finds the
  // expiry moved on, and leaves that move alone.
  if (source.focusSettle.expiry() > std::chrono::steady_clock::now()) return;
  source.state.Focus.Moving = false;
}

}  // namespace vcam
